# The methods of the Bayesian ecosystem on a multi-trait fit (an ordinal
# and a Gaussian trait with correlated herd effects), each against the same
# quantity computed by hand from the draws.

set.seed(41)
mtm_n <- 200L
mtm_data <- local({
  d <- data.frame(herd = factor(sample(8, mtm_n, TRUE)), parity = factor(sample(1:3, mtm_n, TRUE)),
                  x = rnorm(mtm_n))
  u <- matrix(rnorm(16, sd = 0.5), 8)
  e <- matrix(rnorm(2 * mtm_n), mtm_n) %*% chol(matrix(c(1, 0.4, 0.4, 1), 2))
  d$ease <- cut(0.3 * (d$parity == "2") + 0.5 * d$x + u[d$herd, 1] + e[, 1], c(-Inf, 0, 0.8, Inf),
                labels = c("a", "b", "c"), ordered_result = TRUE)
  d$weight <- 30 + 2 * (d$parity == "3") + 3 * (u[d$herd, 2] + e[, 2])
  d$weight[1:10] <- NA
  d
})
mtm_fit <- ordinal_mcmc(list(ease ~ parity + x + (1 |h| herd), weight ~ parity + (1 |h| herd)),
                        data = mtm_data, iter = 300, burnin = 100, chains = 2, verbose = FALSE)

# By hand: the designs, the draws of the effects and thresholds, and each
# trait's linear predictor at every draw (draws x rows).
mtm_hand <- local({
  d <- mtm_data
  m <- as.matrix(mtm_fit)
  u <- do.call(rbind, mtm_fit$ranef)
  X <- list(ease = model.matrix(~ parity + x, d), weight = model.matrix(~ parity, d))
  eta <- lapply(c(ease = "ease", weight = "weight"), function(t) {
    m[, paste0(t, ":", colnames(X[[t]]))] %*% t(X[[t]]) + u[, sprintf("herd:%s[%s]", t, d$herd)]
  })
  tau <- cbind(0, m[, "ease:b|c"])
  prob <- function(eta) {
    cdf <- lapply(1:2, function(k) pnorm(tau[, k] - eta))
    list(cdf[[1]], cdf[[2]] - cdf[[1]], 1 - cdf[[2]])
  }
  list(m = m, X = X, eta = eta, tau = tau, prob = prob)
})

test_that("posterior_epred() and posterior_linpred() are each trait's probabilities and predictor from the draws", {
  # every draw kept the herd effects, so every draw is used
  expect_identical(nrow(do.call(rbind, mtm_fit$ranef)), nrow(mtm_hand$m))
  ep <- posterior_epred(mtm_fit)
  expect_named(ep, c("ease", "weight"))
  expect_identical(dim(ep$ease), c(nrow(mtm_hand$m), mtm_n, 3L))
  expect_identical(dimnames(ep$ease)[[3]], c("a", "b", "c"))
  p <- mtm_hand$prob(mtm_hand$eta$ease)
  for (k in 1:3) expect_equal(unname(ep$ease[, , k]), unname(p[[k]]), info = k)
  expect_equal(unname(ep$weight), unname(mtm_hand$eta$weight))
  expect_identical(posterior_epred(mtm_fit, resp = "ease"), ep$ease)
  lp <- posterior_linpred(mtm_fit)
  for (t in c("ease", "weight")) expect_equal(unname(lp[[t]]), unname(mtm_hand$eta[[t]]), info = t)
  expect_identical(posterior_linpred(mtm_fit, transform = TRUE, resp = "weight"), ep$weight)
  # new rows without the random effects need the fixed effects only
  nd <- mtm_data[c(3, 7), ]
  expect_equal(unname(posterior_linpred(mtm_fit, newdata = nd, re_form = NA, resp = "weight")),
               unname(mtm_hand$m[, c("weight:(Intercept)", "weight:parity2", "weight:parity3")] %*%
                        t(mtm_hand$X$weight[c(3, 7), ])))
  # the posterior means are predict()'s
  expect_equal(unname(apply(ep$ease, c(2, 3), mean)), unname(predict(mtm_fit)$ease))
})

test_that("tidy() gives each trait's rows, their means, sds and intervals from the draws", {
  m <- mtm_hand$m
  td <- as.data.frame(generics::tidy(mtm_fit, effects = c("fixed", "ran_pars")))
  fixed <- td[td$effect == "fixed", ]
  cols <- paste0(fixed$response, ":", fixed$term)
  expect_setequal(cols, c(mtm_fit$beta_names, mtm_fit$threshold_names))
  expect_equal(fixed$estimate, unname(colMeans(m[, cols])))
  expect_equal(fixed$std.error, unname(apply(m[, cols], 2, sd)))
  expect_equal(fixed$conf.low, unname(apply(m[, cols], 2, quantile, 0.025)))
  expect_identical(fixed$component[cols == "ease:b|c"], "threshold")
  vp <- td[td$effect == "ran_pars", ]
  row <- function(term, response) {
    vp[vp$term == term & (if (is.na(response)) is.na(vp$response) else vp$response %in% response), ]
  }
  r_cov <- m[, "cov(residual:ease,residual:weight)"]
  cases <- list(
    list(row("sd__(Intercept)", "ease"), sqrt(m[, "var(herd:ease)"])),
    list(row("sd__(Intercept)", "weight"), sqrt(m[, "var(herd:weight)"])),
    list(row("cor__ease:(Intercept).weight:(Intercept)", NA),
         m[, "cov(herd:ease,herd:weight)"] / sqrt(m[, "var(herd:ease)"] * m[, "var(herd:weight)"])),
    list(row("sd__Observation", "weight"), sqrt(m[, "var(residual:weight)"])),
    list(row("cor__ease.weight", NA), r_cov / sqrt(m[, "var(residual:weight)"])))
  for (case in cases) {
    expect_identical(nrow(case[[1]]), 1L)
    expect_equal(case[[1]]$estimate, mean(case[[2]]), info = case[[1]]$term)
  }
  expect_identical(nrow(vp), length(cases))
  vc <- as.data.frame(generics::tidy(mtm_fit, effects = "ran_pars", scale = "vcov"))
  expect_equal(vc$estimate[vc$term == "cov__ease.weight"], mean(r_cov))
  vals <- as.data.frame(generics::tidy(mtm_fit, effects = "ran_vals"))
  expect_identical(nrow(vals), 16L)
  expect_equal(vals$estimate[vals$response == "weight" & vals$level == "3"],
               mean(do.call(rbind, mtm_fit$ranef)[, "herd:weight[3]"]))
})

test_that("sigma() and model.matrix() are the Gaussian trait's residual sd and each trait's design", {
  expect_equal(sigma(mtm_fit), c(weight = mean(sqrt(mtm_hand$m[, "var(residual:weight)"]))))
  mm <- model.matrix(mtm_fit)
  for (t in c("ease", "weight")) {
    expect_equal(unname(mm[[t]]), unname(mtm_hand$X[[t]]), ignore_attr = TRUE, info = t)
    expect_identical(colnames(mm[[t]]), paste0(t, ":", colnames(mtm_hand$X[[t]])))
  }
  expect_identical(rownames(mm$ease), rownames(mtm_data))
})

test_that("pp_check() draws each trait, and a multi-trait fit's one asks for the trait", {
  skip_if_not_installed("bayesplot")
  for (case in list(list(resp = "ease"), list(resp = "weight"), list(resp = "weight", group = "parity"),
                    list(resp = "ease", group = mtm_data$parity))) {
    expect_s3_class(do.call(bayesplot::pp_check, c(list(mtm_fit, ndraws = 5), case)), "ggplot")
  }
})

test_that("pp_check() of a censored trait leaves out its censored records, saying so", {
  skip_if_not_installed("bayesplot")
  d <- mtm_data
  d$days <- pmin(d$weight, 32)
  d$status <- ifelse(!is.na(d$weight) & d$weight > 32, "right", "none")
  set.seed(8)
  fit <- ordinal_mcmc(list(ease ~ x, days | cens(status) ~ parity), data = d, iter = 20, burnin = 0,
                      chains = 1, verbose = FALSE)
  expect_warning(g <- bayesplot::pp_check(fit, resp = "days", ndraws = 3),
                 sprintf("leaves out the %d censored records of trait 'days'", sum(d$status == "right")))
  expect_identical(length(g$data$value[g$data$is_y]), sum(!is.na(d$days) & d$status == "none"))
})

test_that("emmeans gives one trait's cells: the averages of posterior_epred() over the grid", {
  skip_if_not_installed("emmeans")
  draws_of <- function(emm) as.matrix(coda::as.mcmc(emm, sep.chains = FALSE))
  grid <- data.frame(parity = factor(1:3), x = mean(mtm_data$x))
  emm <- emmeans::emmeans(mtm_fit, ~ parity, resp = "weight")
  epred <- posterior_epred(mtm_fit, newdata = grid, re_form = NA, resp = "weight")
  expect_equal(unname(draws_of(emm)), unname(epred))
  emm <- emmeans::emmeans(mtm_fit, ~ ease | parity, resp = "ease", mode = "prob")
  epred <- posterior_epred(mtm_fit, newdata = grid, re_form = NA, resp = "ease")
  g <- emm@grid
  by_hand <- sapply(seq_len(nrow(g)), function(r) epred[, as.integer(g$parity[r]), as.character(g$ease[r])])
  expect_equal(unname(draws_of(emm)), unname(by_hand))
  # the latent mode: the predictor against the centre of the thresholds
  emm <- emmeans::emmeans(mtm_fit, ~ parity, resp = "ease")
  lp <- posterior_linpred(mtm_fit, newdata = grid, re_form = NA, resp = "ease")
  expect_equal(unname(draws_of(emm)), unname(lp - rowMeans(mtm_hand$tau)))
})

test_that("conditional_effects() gives each trait's effects along its own covariates", {
  ce <- conditional_effects(mtm_fit)
  expect_s3_class(ce, "ordinal_conditional_effects_mt")
  expect_identical(lapply(ce, names), list(ease = c("parity", "x"), weight = "parity"))
  m <- mtm_hand$m
  w <- ce$weight$parity
  by_hand <- cbind(m[, "weight:(Intercept)"], m[, "weight:(Intercept)"] + m[, "weight:parity2"],
                   m[, "weight:(Intercept)"] + m[, "weight:parity3"])
  expect_equal(w$estimate, unname(colMeans(by_hand)))
  # ease along x, parity at its first level, over the rows with ease records
  e <- conditional_effects(mtm_fit, "x", resp = "ease", resolution = 4)
  expect_s3_class(e, "ordinal_conditional_effects")
  xs <- seq(min(mtm_data$x), max(mtm_data$x), length.out = 4)
  eta <- m[, "ease:(Intercept)"] + outer(m[, "ease:x"], xs)
  p <- mtm_hand$prob(eta)
  for (k in 1:3) {
    expect_equal(e$x$estimate[e$x$category == c("a", "b", "c")[k]], unname(colMeans(p[[k]])), info = k)
  }
  expect_equal(conditional_effects(mtm_fit, "x", resp = "ease", type = "mean", resolution = 4)$x$estimate,
               unname(colMeans(p[[1]] + 2 * p[[2]] + 3 * p[[3]])))
  skip_if_not_installed("ggplot2")
  pdf(NULL)
  on.exit(dev.off())
  expect_s3_class(plot(ce, ask = FALSE)$weight$parity, "ggplot")
})

test_that("kfold() refits without each fold and scores the left-out rows by their records", {
  skip_if_not_installed("loo")
  seen <- new.env()
  # the refits, as kfold() makes them
  suppressMessages(trace("refit_from_arguments", where = asNamespace("Quillomarex"), print = FALSE,
                         exit = bquote(assign("fits", c(get0("fits", .(seen)), list(returnValue())),
                                              envir = .(seen)))))
  on.exit(suppressMessages(untrace("refit_from_arguments", where = asNamespace("Quillomarex"))))
  folds <- rep(1:2, length.out = mtm_n)
  cv <- suppressWarnings(loo::kfold(mtm_fit, folds = folds, chains = 1, iter = 150, burnin = 50))
  expect_s3_class(cv, "kfold")
  expect_true(all(is.finite(cv$pointwise[, "elpd_kfold"])))
  expect_identical(nrow(cv$pointwise), mtm_n)
  expect_length(seen$fits, 2L)
  for (k in 1:2) {
    refit <- seen$fits[[k]]
    expect_s3_class(refit, "ordinal_mcmc_mt")
    expect_identical(refit$nobs, sum(folds != k))
    ll <- log_lik(refit, newdata = mtm_data[folds == k, ])
    expect_equal(cv$pointwise[folds == k, "elpd_kfold"], log(colMeans(exp(ll))))
  }
})

test_that("the rows of the data a fit has are known through `subset` and `weights`", {
  set.seed(6)
  d <- mtm_data[1:40, ]
  d$n <- rep(1:2, 20)
  f <- list(ease ~ x, weight ~ 1)
  taken <- ordinal_mcmc(f, data = d, subset = herd != "8", iter = 10, burnin = 0, chains = 1,
                        verbose = FALSE)
  expect_identical(rownames(model.matrix(taken)$ease), rownames(d)[d$herd != "8"])
  counted <- ordinal_mcmc(f, data = d, weights = n, iter = 10, burnin = 0, chains = 1,
                          verbose = FALSE)
  expect_identical(counted$data_index, rep(1:40, d$n))
  expect_error(loo::kfold(counted, K = 2), "under frequency `weights`")
})

test_that("what the trait-by-trait methods need is asked for, by name", {
  set.seed(5)
  ordinal_only <- ordinal_mcmc(list(ease ~ 1, e2 ~ 1),
                               data = transform(mtm_data[1:60, ], e2 = rev(ease)),
                               iter = 20, burnin = 0, chains = 1, verbose = FALSE)
  cases <- list(
    list(f = function() bayesplot::pp_check(mtm_fit), msg = "name it by `resp`, one of 'ease', 'weight'"),
    list(f = function() posterior_epred(mtm_fit, resp = "size"), msg = "`resp` must be names of the fit's traits"),
    list(f = function() bayesplot::pp_check(mtm_fit, resp = "weight", type = "bars"),
         msg = "for the gaussian trait 'weight', \"dens_overlay\""),
    list(f = function() sigma(ordinal_only), msg = "has none: the liabilities of its ordinal traits"),
    list(f = function() conditional_effects(mtm_fit, type = "prob"),
         msg = "Gaussian trait 'weight' has no category probabilities"),
    list(f = function() conditional_effects(mtm_fit, conditions = list(z = 1)),
         msg = "got a value for 'z'"),
    list(f = function() emmeans::emmeans(mtm_fit, ~ parity, resp = "weight", mode = "prob"),
         msg = "`mode` and `rescale` are for the ordinal traits"),
    list(f = function() loo::kfold(mtm_fit, group = "herd"), msg = "does not take `group`"),
    list(f = function() loo::kfold(mtm_fit, folds = ifelse(mtm_data$herd == "3", 1L, 2L)),
         msg = "fold 1 leaves out every row of the level '3' of 'herd'"))
  for (case in cases) expect_error(case$f(), case$msg, fixed = TRUE, info = case$msg)
  expect_error(recover_data.ordinal_mcmc_mt(mtm_fit), "name it by `resp`", fixed = TRUE)
})
