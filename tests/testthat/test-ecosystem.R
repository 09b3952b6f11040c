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

test_that("posterior_epred and posterior_linpred give every draw's probabilities and predictor", {
  ep <- posterior_epred(eco_fit)
  expect_identical(ep, predict(eco_fit, type = "prob", summary = FALSE))
  expect_identical(dim(ep), c(300L, 200L, 4L))
  expect_equal(apply(ep, c(1, 2), sum), matrix(1, 300, 200), ignore_attr = TRUE)
  lp <- posterior_linpred(eco_fit, newdata = eco_data[1:4, ])
  m <- as.matrix(eco_fit$draws)
  u <- do.call(rbind, eco_fit$ranef)
  X <- cbind(1, eco_data$x1, eco_data$x2)[1:4, ]
  by_hand <- m[, c("(Intercept)", "x1", "x2")] %*% t(X) +
    u[, paste0("g[", as.character(eco_data$g[1:4]), "]")]
  expect_equal(unname(lp), unname(by_hand))
  # brms's spelling of re_form; transform = TRUE gives the probabilities
  expect_identical(posterior_linpred(eco_fit, re_formula = NA),
                   predict(eco_fit, type = "link", summary = FALSE, re_form = NA))
  expect_identical(predict(eco_fit, eco_data[1:3, ], re_formula = NA),
                   predict(eco_fit, eco_data[1:3, ], re_form = NA))
  expect_identical(posterior_linpred(eco_fit, transform = TRUE, newdata = eco_data[1:3, ]),
                   ep[, 1:3, , drop = FALSE], ignore_attr = TRUE)
  skip_if_not_installed("rstantools")
  expect_identical(rstantools::posterior_epred(eco_fit, newdata = eco_data[1:3, ], re_form = NA),
                   posterior_epred(eco_fit, newdata = eco_data[1:3, ], re_form = NA))
  # this package's generics hand other classes on to rstantools' methods
  registerS3method("posterior_epred", "other_model", function(object, ...) "theirs",
                   envir = asNamespace("rstantools"))
  expect_identical(posterior_epred(structure(list(), class = "other_model")), "theirs")
})

test_that("draws convert to matrices and data frames, and the log-likelihood is their mean", {
  m <- as.matrix(eco_fit$draws)
  expect_identical(as.matrix(eco_fit), m)
  expect_identical(as.matrix(eco_fit, variable = c("x2", "var(g)")), m[, c("x2", "var(g)")])
  df <- as.data.frame(eco_fit)
  expect_identical(names(df), colnames(m))
  expect_identical(df[["var(g)"]], unname(m[, "var(g)"]))
  expect_error(as.matrix(eco_fit, variable = "x3"), "parameters the fit does not have: 'x3'")
  ll <- logLik(eco_fit)
  expect_equal(as.numeric(ll), mean(rowSums(log_lik(eco_fit))))
  expect_identical(attr(ll, "df"), 6L)
  expect_identical(attr(ll, "nobs"), 200L)
  expect_identical(nobs(eco_fit), 200L)
})

test_that("tidy gives broom.mixed's table of posterior summaries", {
  skip_if_not_installed("generics")
  set.seed(402)
  d <- eco_data
  d$z <- rnorm(nrow(d))
  slopes <- ordinal_mcmc(y ~ x1 + (1 + z | g), data = d, iter = 100, burnin = 50, chains = 1,
                         verbose = FALSE)
  m <- as.matrix(slopes$draws)
  tab <- as.data.frame(generics::tidy(slopes, conf.level = 0.9))
  expect_identical(tab$term, c("(Intercept)", "x1", "2|3", "3|4", "sd__(Intercept)", "sd__z",
                               "cor__(Intercept).z"))
  expect_identical(tab$effect, rep(c("fixed", "ran_pars"), c(4, 3)))
  expect_identical(tab$component, rep(c("location", "threshold", "location"), c(2, 2, 3)))
  expect_identical(tab$group, rep(c(NA, "g"), c(4, 3)))
  r <- m[, "cov(g:(Intercept),g:z)"] / sqrt(m[, "var(g:(Intercept))"] * m[, "var(g:z)"])
  by_hand <- cbind(m[, c("(Intercept)", "x1", "2|3", "3|4")], sqrt(m[, "var(g:(Intercept))"]),
                   sqrt(m[, "var(g:z)"]), r)
  expect_equal(tab$estimate, unname(colMeans(by_hand)))
  expect_equal(tab$std.error, unname(apply(by_hand, 2, sd)))
  expect_equal(tab$conf.low, unname(apply(by_hand, 2, quantile, 0.05)))
  expect_equal(tab$conf.high, unname(apply(by_hand, 2, quantile, 0.95)))
  v <- as.data.frame(generics::tidy(slopes, effects = "ran_pars", scale = "vcov", conf.int = FALSE))
  expect_identical(v$term, c("var__(Intercept)", "var__z", "cov__(Intercept).z"))
  expect_equal(v$estimate[3], mean(m[, "cov(g:(Intercept),g:z)"]))
  expect_false("conf.low" %in% names(v))
  vals <- as.data.frame(generics::tidy(eco_fit, effects = "ran_vals"))
  expect_identical(vals$level, levels(eco_data$g))
  expect_equal(vals$estimate, unname(ranef(eco_fit)$g[, "Estimate"]))
  expect_error(generics::tidy(eco_fit, effects = "random"), "should be one of")
})

test_that("conditional effects hold the other covariates at their reference values", {
  ce <- conditional_effects(eco_fit, c("x1", "x2"), resolution = 5, probs = c(0.1, 0.9))
  expect_s3_class(ce, "ordinal_conditional_effects")
  grid <- data.frame(x1 = seq(min(eco_data$x1), max(eco_data$x1), length.out = 5),
                     x2 = mean(eco_data$x2))
  p <- predict(eco_fit, grid, type = "prob", re_form = NA, probs = c(0.1, 0.9))
  x1 <- ce$x1
  expect_identical(nrow(x1), 20L)
  expect_equal(x1$x2, rep(mean(eco_data$x2), 20))
  expect_equal(x1$estimate, as.vector(p), ignore_attr = TRUE)
  expect_equal(x1$lower, as.vector(attr(p, "lower")), ignore_attr = TRUE)
  expect_identical(levels(x1$category), levels(eco_fit$y))
  # the expected category, and the latent mean with a value held fixed
  arr <- predict(eco_fit, grid, type = "prob", re_form = NA, summary = FALSE)
  ce_mean <- conditional_effects(eco_fit, "x1", type = "mean", resolution = 5)
  expect_equal(ce_mean$x1$estimate, colMeans(arr[, , 1] + 2 * arr[, , 2] + 3 * arr[, , 3] +
                                               4 * arr[, , 4]), ignore_attr = TRUE)
  at <- conditional_effects(eco_fit, "x2", type = "link", conditions = list(x1 = 1),
                            resolution = 2)
  expect_equal(at$x2$estimate, predict(eco_fit, data.frame(x1 = 1, x2 = c(0, 1)), type = "link",
                                       re_form = NA)[, "mean"], ignore_attr = TRUE)
  expect_error(conditional_effects(eco_fit, "g"), "`effects` must be names among")
  expect_error(conditional_effects(eco_fit, conditions = list(w = 1)), "`conditions` must be")
  skip_if_not_installed("ggplot2")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  plots <- plot(ce)
  expect_identical(names(plots), c("x1", "x2"))
  expect_true(all(vapply(plots, inherits, TRUE, "ggplot")))
  skip_if_not_installed("bayesplot")
  pages <- plot(eco_fit, N = 4)
  expect_length(pages, 2L)
  expect_error(plot(eco_fit, variable = "x9"), "does not have: 'x9'")
})
