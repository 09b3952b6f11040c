# The fit in the forms users of mixed-model and Bayesian packages call for.

set.seed(401)
eco_data <- simulate_ordinal(200, groups = 8)
eco_fit <- ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = eco_data, iter = 150, burnin = 100,
                        chains = 2, verbose = FALSE)
eco_t <- ordinal_mcmc(y ~ x1 + (1 | g), data = eco_data, link = "t", df = 6, iter = 100,
                      burnin = 50, chains = 2, verbose = FALSE)

test_that("the coda conversions are exported with the package", {
  expect_true(all(c("as.mcmc", "as.mcmc.list", "fixef", "ranef", "VarCorr") %in%
                    getNamespaceExports("Quillomarex")))
})

test_that("fixef, ranef and VarCorr summarise the draws", {
  m <- as.matrix(eco_fit$draws)
  fe <- fixef(eco_fit, probs = c(0.1, 0.9))
  expect_identical(dimnames(fe), list(c("(Intercept)", "x1", "x2"),
                                      c("Estimate", "Est.Error", "Q10", "Q90")))
  expect_equal(fe[, "Q90"], apply(m[, rownames(fe)], 2, quantile, 0.9, names = FALSE))
  re <- ranef(eco_fit)
  expect_identical(names(re), "g")
  expect_identical(rownames(re$g), levels(eco_data$g))
  u <- do.call(rbind, eco_fit$ranef)
  expect_equal(unname(re$g[, "Estimate"]), unname(colMeans(u)))
  expect_equal(unname(re$g[, "Q2.5"]), unname(apply(u, 2, quantile, 0.025)))
  vc <- VarCorr(eco_fit)
  expect_identical(rownames(vc), c("g", "residual"))
  expect_equal(vc["g", "sd.Estimate"], mean(sqrt(m[, "var(g)"])))
  expect_identical(vc["residual", "var.Estimate"], 1)
  expect_identical(VarCorr(eco_t)["residual", "var.Estimate"], 6 / 4)
  # a fit that kept no draws of the effects still gives their means
  without <- eco_fit
  without$ranef <- NULL
  expect_equal(ranef(without)$g[, 1:2], re$g[, 1:2])
  expect_true(all(is.na(ranef(without)$g[, 3:4])))
})

test_that("variance ratios are formed draw by draw on the latent scale", {
  v <- as.matrix(eco_t$draws)[, "var(g)"]
  expect_equal(variance_ratio(eco_t, "g", draws = TRUE), unname(v / (v + 6 / 4)),
               ignore_attr = TRUE)
  sire <- variance_ratio(eco_fit, "var(g)", multiplier = 4)
  expect_equal(sire[, "Estimate"],
               mean(4 * as.matrix(eco_fit$draws)[, "var(g)"] /
                      (as.matrix(eco_fit$draws)[, "var(g)"] + 1)))
  expect_error(variance_ratio(eco_fit, "h"), "`term` must be one of 'g'")
  heavy <- eco_t
  heavy$link <- t_link(2)
  expect_error(variance_ratio(heavy, "g"), "no finite residual variance")
})

test_that("log_lik recomputes the observed categories' probabilities of every draw", {
  ll <- log_lik(eco_fit)
  expect_identical(dim(ll), c(300L, 200L))
  arr <- predict(eco_fit, summary = FALSE)
  y <- as.integer(eco_fit$y)
  expect_equal(ll[, 5], log(arr[, 5, y[5]]))
  expect_equal(ll[, 77], log(arr[, 77, y[77]]))
  skip_if_not_installed("loo")
  for (fit in list(eco_fit, eco_t)) {
    w <- suppressWarnings(loo::waic(log_lik(fit)))
    expect_equal(unname(fit$waic[["waic"]]), w$estimates["waic", "Estimate"], tolerance = 1e-8)
    expect_equal(unname(fit$waic[["p_waic"]]), w$estimates["p_waic", "Estimate"], tolerance = 1e-8)
  }
  l <- suppressWarnings(loo::loo(eco_fit))
  expect_s3_class(l, "psis_loo")
  expect_equal(l$estimates["elpd_loo", "Estimate"],
               suppressWarnings(loo::loo(ll, r_eff = loo::relative_eff(exp(ll), rep(1:2, each = 150))))$estimates["elpd_loo", "Estimate"])
})

test_that("posterior draws convert for posterior and bayesplot", {
  arr <- as.array(eco_fit)
  expect_identical(dim(arr), c(150L, 2L, 6L))
  expect_identical(arr[, 2, "x1"], unclass(eco_fit$draws[[2]])[, "x1"], ignore_attr = TRUE)
  skip_if_not_installed("posterior")
  s <- posterior::summarise_draws(eco_fit)
  expect_identical(s$variable, coda::varnames(eco_fit$draws))
  expect_equal(as.numeric(s$mean), unname(colMeans(as.matrix(eco_fit$draws))))
  expect_identical(posterior::ndraws(posterior::as_draws_df(eco_fit)), 300L)
  expect_identical(posterior::nchains(posterior::as_draws_array(eco_fit)), 2L)
})

test_that("replicated categories follow the predicted probabilities", {
  set.seed(5)
  pp <- posterior_predict(eco_fit)
  expect_identical(dim(pp), c(300L, 200L))
  expect_true(all(pp %in% 1:4))
  p <- fitted(eco_fit)
  expected <- colMeans(p)
  observed <- tabulate(pp, 4) / length(pp)
  expect_lt(max(abs(observed - expected)), 0.01)
  expect_identical(dim(posterior_predict(eco_fit, eco_data[1:3, ], re_form = NA)), c(300L, 3L))
  skip_if_not_installed("bayesplot")
  expect_s3_class(bayesplot::pp_check(eco_fit, ndraws = 20), "ggplot")
  expect_s3_class(bayesplot::pp_check(eco_fit, group = "g", ndraws = 20), "ggplot")
  expect_s3_class(bayesplot::mcmc_trace(eco_fit, pars = "x1"), "ggplot")
  expect_error(bayesplot::pp_check(eco_fit, group = "nope"), "`group` must be the name")
})
