# The mixing moves (scale, intercept shift, threshold stretch) must leave the
# posterior unchanged: with and without them the chains agree within Monte
# Carlo error, and both agree with the maximum-likelihood fit.

mc_agree <- function(a, b, names, k = 4.5) {
  sa <- summary(a)$coefficients
  sb <- summary(b)$coefficients
  for (nm in names) {
    se <- sqrt(sa[nm, "sd"]^2 / sa[nm, "ess_bulk"] + sb[nm, "sd"]^2 / sb[nm, "ess_bulk"])
    expect_lt(abs(sa[nm, "mean"] - sb[nm, "mean"]) / se, k, label = paste("mean of", nm))
    expect_lt(abs(log(sa[nm, "sd"] / sb[nm, "sd"])), 0.25, label = paste("sd of", nm))
  }
}

test_that("mixing moves leave the probit posterior unchanged", {
  set.seed(301)
  d <- simulate_ordinal(2000, tau = c(0, 0.6, 1.3, 2.1))
  set.seed(1)
  fast <- ordinal_mcmc(y ~ x1 + x2, data = d, iter = 3000, burnin = 500,
                       chains = 1, verbose = FALSE)
  set.seed(2)
  plain <- ordinal_mcmc(y ~ x1 + x2, data = d, iter = 6000, burnin = 1000,
                        chains = 1, verbose = FALSE, expand = FALSE)
  params <- c("(Intercept)", "x1", "x2", "2|3", "3|4", "4|5")
  mc_agree(fast, plain, params)
  ml <- MASS::polr(y ~ x1 + x2, data = d, method = "probit", Hess = TRUE)
  s <- summary(fast)$coefficients
  ours <- c(s[c("x1", "x2"), "mean"],
            c(0, s[c("2|3", "3|4", "4|5"), "mean"]) - s["(Intercept)", "mean"])
  expect_lt(max(abs(ours - c(coef(ml), ml$zeta)) / sqrt(diag(vcov(ml)))), 0.3)
  # and the moves do what they are for: the slowest parameter mixes faster
  expect_gt(min(s[params, "ess_bulk"]) / 3000,
            2 * min(summary(plain)$coefficients[params, "ess_bulk"]) / 6000)
})

test_that("mixing moves leave t-link and random-effect posteriors unchanged", {
  set.seed(302)
  d <- simulate_ordinal(1200, groups = 15, errors = function(n) rt(n, 5))
  set.seed(3)
  fast <- ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = d, link = "t", df = 5,
                       iter = 3000, burnin = 500, chains = 1, verbose = FALSE)
  set.seed(4)
  plain <- ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = d, link = "t", df = 5,
                        iter = 6000, burnin = 1000, chains = 1, verbose = FALSE,
                        expand = FALSE)
  mc_agree(fast, plain, c("(Intercept)", "x1", "x2", "2|3", "3|4", "var(g)"))
})

test_that("the stretch moves keep every liability in its category", {
  set.seed(303)
  d <- simulate_ordinal(500)
  model <- prepare_sampler(ordinal_model(y ~ x1, d))
  tau <- c(0, 0.8, 1.7)
  eta <- rep(0.3, 500)
  liab <- move_liabilities(list(chain = 1L, iteration = 1L, tau = tau, eta = eta,
                                theta = c(0.3, 0), lambda = rep(1, 500)), model)
  moved <- move_stretch_thresholds(liab, model)
  expect_false(isTRUE(all.equal(moved$tau, tau)))
  expect_identical(moved$tau[1], 0)
  cut <- c(-Inf, moved$tau, Inf)
  yi <- as.integer(d$y)
  expect_true(all(moved$z > cut[yi] & moved$z <= cut[yi + 1L]))
  expect_identical(moved$z[yi == 1L], liab$z[yi == 1L])
  up <- move_stretch_intercept(liab, model)
  delta <- up$theta[1] - 0.3
  expect_equal(up$eta, eta + delta)
  cut <- c(-Inf, up$tau, Inf)
  expect_true(all(up$z > cut[yi] & up$z <= cut[yi + 1L]))
  expect_identical(up$tau[1], 0)
  # the highest liabilities keep their residuals: they move with the intercept
  expect_equal(up$z[yi > 2L] - (eta[yi > 2L] + delta), liab$z[yi > 2L] - eta[yi > 2L])
  expect_identical(up$z[yi == 1L], liab$z[yi == 1L])
})
