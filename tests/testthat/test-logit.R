# The logit link: whole fits against exact posteriors of small models, and
# against the maximum-likelihood fit of MASS::polr().

# Posterior means and sds of the columns of `values` at the points of a
# grid, weighted by exp(logp).  The grid must hold the posterior: next to no
# mass on the faces where it cuts the posterior off (all but `natural`, the
# columns of `grid` whose lower end is a bound of the parameter).
grid_moments <- function(values, logp, grid, natural = character()) {
  p <- exp(logp - max(logp))
  p <- p / sum(p)
  mean <- colSums(values * p)
  sd <- sqrt(colSums(sweep(values, 2, mean)^2 * p))
  face <- Reduce(`|`, lapply(colnames(grid), function(j) {
    (!(j %in% natural) & grid[, j] <= min(grid[, j])) | grid[, j] >= max(grid[, j])
  }))
  stopifnot(sum(p[face]) < 1e-4)
  list(mean = mean, sd = sd)
}

# The fit's posterior mean and sd of each column of `draws` against the
# exact ones, within Monte Carlo error.
expect_exact_moments <- function(draws, exact, label, k = 4.5) {
  ess <- coda::effectiveSize(draws)
  m <- as.matrix(draws)
  for (j in seq_len(ncol(m))) {
    se <- exact$sd[j] / sqrt(ess[j])
    expect_lt(abs(mean(m[, j]) - exact$mean[j]) / se, k,
              label = sprintf("%s, %s: |mean error| / se", label, colnames(m)[j]))
    expect_lt(abs(log(stats::sd(m[, j]) / exact$sd[j])), 0.12,
              label = sprintf("%s, %s: log sd ratio", label, colnames(m)[j]))
  }
}

test_that("logit fits agree with the exact posterior of a fixed-effects model", {
  set.seed(61)
  n <- 120
  x <- round(rnorm(n), 2)
  y <- findInterval(0.3 + 0.8 * x + rlogis(n), c(0, 1.2)) + 1L
  d <- data.frame(y = factor(y), x = x)
  # flat priors on (intercept, slope, threshold): a grid around the
  # maximum-likelihood fit, whose cutpoints are -intercept and t - intercept
  ml <- MASS::polr(y ~ x, data = d, Hess = TRUE)
  se <- sqrt(diag(vcov(ml)))
  axis <- function(centre, s) centre + seq(-6.5, 6.5, length.out = 45) * s
  pts <- as.matrix(expand.grid(b = axis(coef(ml), se[1]), z1 = axis(ml$zeta[1], se[2]),
                               z2 = axis(ml$zeta[2], se[3])))
  cut <- cbind(-Inf, pts[, "z1"], pts[, "z2"], Inf)
  logp <- double(nrow(pts))
  for (i in seq_len(n)) {
    lp <- pts[, "b"] * x[i]
    logp <- logp + log(pmax(plogis(cut[, y[i] + 1L] - lp) - plogis(cut[, y[i]] - lp), 0))
  }
  ours <- cbind(-pts[, "z1"], pts[, "b"], pts[, "z2"] - pts[, "z1"])
  exact <- grid_moments(ours, logp, pts)
  set.seed(62)
  fit <- ordinal_mcmc(y ~ x, data = d, link = "logit", iter = 4000, burnin = 500,
                      chains = 2, verbose = FALSE)
  expect_exact_moments(fit$draws[, c("(Intercept)", "x", "2|3")], exact, "fixed effects")
})

test_that("logit fits agree with the exact posterior of a random-intercept model", {
  set.seed(63)
  groups <- 6
  per <- 25
  g <- rep(seq_len(groups), each = per)
  u <- rnorm(groups, 0, 0.8)
  y <- as.integer(-0.2 + u[g] + rlogis(groups * per) > 0) + 1L
  d <- data.frame(y = factor(y), g = factor(g))
  # (intercept, sd) on a grid, the effects integrated out by quadrature; the
  # default half-t(3, 1) prior on the sd, flat on the intercept
  v <- seq(-8, 8, length.out = 321)
  wv <- dnorm(v) * (v[2] - v[1])
  n2 <- tabulate(g[y == 2L], groups)
  n1 <- per - n2
  pts <- as.matrix(expand.grid(mu = seq(-8, 7, length.out = 150),
                               s = seq(0.005, 16, length.out = 200)))
  logp <- log(2 * dt(pts[, "s"], 3))
  for (j in seq_len(groups)) {
    e <- outer(pts[, "mu"], rep(1, length(v))) + outer(pts[, "s"], v)
    logp <- logp + log(as.vector((plogis(-e)^n1[j] * plogis(e)^n2[j]) %*% wv))
  }
  exact <- grid_moments(pts, logp, pts, natural = "s")
  set.seed(64)
  fit <- ordinal_mcmc(y ~ 1 + (1 | g), data = d, link = "logit", iter = 6000, burnin = 1000,
                      chains = 2, verbose = FALSE)
  draws <- coda::mcmc.list(lapply(fit$draws, function(ch) {
    coda::mcmc(cbind(mu = ch[, "(Intercept)"], s = sqrt(ch[, "var(g)"])))
  }))
  expect_exact_moments(draws, exact, "random intercept")
  # the intra-class correlation on the logit scale, residual variance pi^2 / 3
  v <- as.matrix(fit$draws)[, "var(g)"]
  expect_equal(variance_ratio(fit, "g", draws = TRUE), unname(v / (v + pi^2 / 3)))
})

test_that("logit fits recover the maximum-likelihood fit on large data", {
  set.seed(65)
  n <- 4000
  X <- matrix(rnorm(n * 3), n, dimnames = list(NULL, c("x1", "x2", "x3")))
  y <- findInterval(X %*% c(0.5, -0.7, 0.2) + rlogis(n), c(-1, 0, 0.8, 2)) + 1L
  d <- data.frame(y = factor(y), X)
  set.seed(66)
  fit <- ordinal_mcmc(y ~ x1 + x2 + x3, data = d, link = "logit", iter = 2000, burnin = 500,
                      chains = 1, verbose = FALSE)
  ml <- MASS::polr(y ~ x1 + x2 + x3, data = d, Hess = TRUE)
  s <- summary(fit)$coefficients
  ours <- c(s[c("x1", "x2", "x3"), "mean"],
            c(0, s[c("2|3", "3|4", "4|5"), "mean"]) - s["(Intercept)", "mean"])
  expect_lt(max(abs(ours - c(coef(ml), ml$zeta)) / sqrt(diag(vcov(ml)))), 0.3)
  # the posterior sds are the likelihood's at this size
  expect_lt(max(abs(log(s[c("x1", "x2", "x3"), "sd"] / sqrt(diag(vcov(ml)))[1:3]))), 0.15)
})
