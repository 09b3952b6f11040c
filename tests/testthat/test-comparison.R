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
  weighted$call$weights <- quote(w)
  expect_error(loo::kfold(weighted, K = 2), "frequency `weights`")
  expect_error(loo::kfold(cmp_fit, K = 2, folds = rep(1:2, 60), group = "g"),
               "give `folds` or `group`, not both")
  expect_error(loo::kfold(cmp_fit, K = 7, group = "g"), "at most the number of groups \\(6\\)")
  expect_error(loo::kfold(cmp_fit, folds = rep(1, 120)), "the folds 1, ..., K")
  expect_error(loo::kfold(cmp_fit, K = 2, data = cmp_data[1:50, ]), "do not match the fit's observations")
})
