# Comparing fits: LOO and WAIC comparisons of fits, and K-fold
# cross-validation by refitting.

skip_if_not_installed("loo")
set.seed(411)
cmp_data <- simulate_ordinal(120, groups = 6)
cmp_fit <- ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = cmp_data, iter = 150, burnin = 50,
                        chains = 2, verbose = FALSE)
cmp_fit0 <- ordinal_mcmc(y ~ x1 + (1 | g), data = cmp_data, iter = 150, burnin = 50,
                         chains = 2, verbose = FALSE)

test_that("loo_compare and anova take the fits themselves, named as passed", {
  by_hand <- suppressWarnings(loo::loo_compare(list(cmp_fit = loo::loo(cmp_fit),
                                                    cmp_fit0 = loo::loo(cmp_fit0))))
  expect_identical(suppressWarnings(loo::loo_compare(cmp_fit, cmp_fit0)), by_hand)
  expect_identical(suppressWarnings(anova(cmp_fit0, cmp_fit)), by_hand)
  w <- suppressWarnings(loo::loo_compare(cmp_fit, small = cmp_fit0, criterion = "waic"))
  expect_identical(rownames(w)[order(rownames(w))], c("cmp_fit", "small"))
  expect_identical(w, suppressWarnings(loo::loo_compare(list(cmp_fit = loo::waic(cmp_fit),
                                                             small = loo::waic(cmp_fit0)))))
  expect_error(loo::loo_compare(cmp_fit), "compares two or more fits")
  expect_error(anova(cmp_fit), "compares two or more of them")
  expect_error(loo::loo_compare(cmp_fit, 3), "neither a fit from ordinal_mcmc\\(\\) nor a loo")
})

test_that("kfold refits without each fold and scores the left-out categories", {
  folds <- rep(1:2, length.out = nrow(cmp_data))
  set.seed(7)
  cv <- loo::kfold(cmp_fit, folds = folds, chains = 1, iter = 60, burnin = 30)
  # the same refits and predictions by hand, from the same stream
  set.seed(7)
  elpd <- double(nrow(cmp_data))
  for (k in 1:2) {
    out <- which(folds == k)
    refit <- ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = cmp_data[-out, ], iter = 60, burnin = 30,
                          chains = 1, verbose = FALSE, save_ranef = TRUE)
    p <- predict(refit, cmp_data[out, ], summary = FALSE)
    y <- as.integer(cmp_data$y[out])
    elpd[out] <- log(vapply(seq_along(out), function(i) mean(p[, i, y[i]]), 0))
  }
  expect_equal(cv$pointwise[, "elpd_kfold"], elpd)
  expect_equal(cv$estimates["elpd_kfold", ], c(Estimate = sum(elpd), SE = sqrt(120) * sd(elpd)))
  lpd <- log(unname(colMeans(exp(log_lik(cmp_fit)))))
  expect_equal(cv$pointwise[, "p_kfold"], lpd - elpd)
  expect_s3_class(cv, c("kfold", "loo"))
  expect_identical(attr(cv, "K"), 2L)
  # folds grouped by a factor leave each level out whole; loo_compare takes them
  set.seed(8)
  grouped <- loo::kfold(cmp_fit0, K = 2, group = "g", chains = 1, iter = 60, burnin = 30)
  expect_true(all(tapply(grouped$fold, cmp_data$g, function(f) length(unique(f))) == 1L))
  expect_identical(sort(unique(grouped$fold)), 1:2)
  expect_setequal(rownames(loo::loo_compare(list(a = cv, b = grouped))), c("a", "b"))
})

test_that("kfold says what it cannot do", {
  weighted <- cmp_fit
  weighted$args$weights <- rep(2, 120)
  expect_error(loo::kfold(weighted, K = 2), "frequency `weights`")
  expect_error(loo::kfold(cmp_fit, K = 2, folds = rep(1:2, 60), group = "g"),
               "give `folds` or `group`, not both")
  expect_error(loo::kfold(cmp_fit, K = 7, group = "g"), "at most the number of groups \\(6\\)")
  expect_error(loo::kfold(cmp_fit, folds = rep(1, 120)), "the folds 1, ..., K")
  expect_error(loo::kfold(cmp_fit, K = 2, data = cmp_data[1:50, ]), "do not match the fit's observations")
})

# A fit made inside a function: its call names the function's arguments `f`
# and `d`, which the tests below give another model and other data where
# the refits run.
fit_within <- function(f, d, ...) ordinal_mcmc(f, data = d, chains = 1, verbose = FALSE, ...)

test_that("kfold refits the model the fit holds, not what the names of its call mean", {
  fit <- fit_within(y ~ x1 + x2 + (1 | g), cmp_data, iter = 60, burnin = 30)
  top <- ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = cmp_data, iter = 60, burnin = 30,
                      chains = 1, verbose = FALSE)
  f <- y ~ 1
  d <- transform(cmp_data, x1 = rev(x1))
  folds <- rep(1:2, length.out = nrow(cmp_data))
  set.seed(7)
  cv <- loo::kfold(fit, folds = folds)
  set.seed(7)
  expected <- loo::kfold(top, folds = folds)
  expect_identical(cv$pointwise[, "elpd_kfold"], expected$pointwise[, "elpd_kfold"])
  # the data given in place of the fit's own
  set.seed(7)
  expect_identical(loo::kfold(fit, folds = folds, data = cmp_data)$pointwise[, "elpd_kfold"],
                   expected$pointwise[, "elpd_kfold"])
  expect_error(loo::kfold(fit, folds = folds, envir = globalenv()),
               "`envir` is not an argument of ordinal_mcmc\\(\\) \\(the refits are made from")
})

test_that("conditional effects range over the data the fit keeps, not what its call's `data` names", {
  fit <- fit_within(y ~ x1 + x2, cmp_data, iter = 20, burnin = 10)
  d <- transform(cmp_data, x1 = x1 + 10)
  ce <- conditional_effects(fit, "x1", resolution = 3)
  expect_equal(unique(ce$x1$x1), seq(min(cmp_data$x1), max(cmp_data$x1), length.out = 3))
})

test_that("update and extend refit the model the fit holds, from the values it was made with", {
  fit <- fit_within(y ~ x1 + x2 + (1 | g), cmp_data, iter = 40, burnin = 20)
  f <- y ~ 1
  d <- transform(cmp_data, x1 = rev(x1))
  set.seed(9)
  longer <- update(fit, iter = 50)
  set.seed(9)
  direct <- ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = cmp_data, iter = 50, burnin = 20,
                         chains = 1, verbose = FALSE)
  expect_identical(longer$draws, direct$draws)
  expect_identical(longer$call$iter, 50)
  narrower <- update(fit, . ~ . - x2, iter = 20)
  expect_identical(narrower$beta_names, c("(Intercept)", "x1"))
  expect_identical(deparse(narrower$call$formula), "y ~ x1 + (1 | g)")
  # extend() continues the chains of the model the fit holds
  set.seed(10)
  short <- fit_within(y ~ x1 + (1 | g), cmp_data, iter = 20, burnin = 20)
  set.seed(10)
  whole <- fit_within(y ~ x1 + (1 | g), cmp_data, iter = 35, burnin = 20)
  expect_identical(extend(short, iter = 15)$draws, whole$draws)
  expect_error(extend(short, iter = 5, envir = globalenv()), "`iter`, `cores`, `verbose` and `future` only: the model is rebuilt")
  # `subset` and `weights` are kept as the values they had
  cut <- -0.5
  sub <- ordinal_mcmc(y ~ x1, data = cmp_data, subset = x1 > cut, weights = rep(1:2, 60),
                      iter = 20, burnin = 10, chains = 1, verbose = FALSE)
  cut <- 5
  refit <- update(sub, iter = 10)
  expect_identical(refit$nobs, sub$nobs)
  expect_identical(refit$nobs, as.integer(sum(rep(1:2, 60)[cmp_data$x1 > -0.5])))
  expect_error(update(sub, data = cmp_data), "give them again for the new data")
  expect_identical(update(sub, data = cmp_data[1:60, ], subset = NULL, weights = NULL,
                          iter = 10)$nobs, 60L)
  # the fit keeps its data whole: a refit that reads another column takes
  # it from there, not the `x3` found outside the data
  wide <- cbind(cmp_data, x3 = rnorm(120))
  narrow <- ordinal_mcmc(y ~ x1, data = wide, iter = 10, burnin = 10, chains = 1, verbose = FALSE)
  x3 <- rnorm(120)
  set.seed(12)
  wider <- update(narrow, . ~ . + x3, iter = 10)
  set.seed(12)
  direct <- ordinal_mcmc(y ~ x1 + x3, data = wide, iter = 10, burnin = 10, chains = 1,
                         verbose = FALSE)
  expect_identical(wider$beta_names, c("(Intercept)", "x1", "x3"))
  expect_identical(unclass(wider$draws[[1]]), unclass(direct$draws[[1]]))
})

test_that("refits of a fit that keeps no arguments are refused, not made from its call", {
  old <- cmp_fit0
  old$args <- NULL
  refits <- list(kfold = function() loo::kfold(old, K = 2), update = function() update(old),
                 extend = function() extend(old, iter = 5))
  for (what in names(refits)) {
    expect_error(refits[[what]](), "keeps none \\(it was made by an earlier version", label = what)
  }
})

test_that("multi-trait fits refit from the arguments they keep", {
  set.seed(3)
  d <- data.frame(herd = factor(sample(4, 50, TRUE)), w = rnorm(50))
  d$ease <- cut(d$w + rnorm(50), c(-Inf, 0, 1, Inf), ordered_result = TRUE)
  mt <- fit_within(list(ease ~ 1 + (1 |h| herd), w ~ 1 + (1 |h| herd)), d, iter = 20,
                   burnin = 10)
  f <- list(ease ~ 1, w ~ 1)
  d <- d[1:30, ]
  set.seed(4)
  again <- update(mt)
  expect_identical(again$nobs, mt$nobs)
  expect_identical(again$vc_names, mt$vc_names)
  expect_error(loo::kfold(mt, group = "herd"), "kfold\\(\\) of a multi-trait fit does not take `group`")
  expect_error(update(mt, . ~ . + w), "takes its formulas in full")
  expect_identical(update(mt, formula = list(ease ~ 1, w ~ 1 + (1 |h| herd)))$vc_names,
                   setdiff(mt$vc_names, c("var(herd:ease)", "cov(herd:ease,herd:w)")))
})
