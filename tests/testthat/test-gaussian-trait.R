# One Gaussian response: the one-trait case of the multi-trait model.

test_that("one Gaussian response has the conjugate posterior of its linear model", {
  set.seed(81)
  n <- 60
  d <- data.frame(x = stats::rnorm(n))
  d$y <- 2 + 0.7 * d$x + stats::rnorm(n, 0, 1.5)
  set.seed(82)
  fit <- ordinal_mcmc(y ~ x, data = d, family = "gaussian", iter = 4000, burnin = 200, chains = 1,
                      verbose = FALSE)
  expect_output(print(fit), "Bayesian model of one trait")
  m <- as.matrix(fit)
  # on the records divided by their sd, flat on the effects and
  # inverse-Wishart(2, 1) on the residual variance: given the records,
  # sigma^2 ~ inverse-gamma(1 + (n - p) / 2, (1 + RSS) / 2) and the effects
  # have the least-squares mean and covariance E(sigma^2) (X'X)^-1
  s <- stats::sd(d$y)
  X <- cbind(1, d$x)
  ls <- stats::lm.fit(X, d$y / s)
  rss <- sum(ls$residuals^2)
  shape <- 1 + (n - 2) / 2
  rate <- (1 + rss) / 2
  v_mean <- rate / (shape - 1)
  v_sd <- v_mean / sqrt(shape - 2)
  beta_sd <- sqrt(v_mean * diag(solve(crossprod(X))))
  draws <- cbind(m[, "y:(Intercept)"] / s, m[, "y:x"] / s, m[, "var(residual:y)"] / s^2)
  exact_mean <- c(ls$coefficients, v_mean)
  exact_sd <- c(beta_sd, v_sd)
  se <- apply(draws, 2, stats::sd) / sqrt(coda::effectiveSize(draws))
  expect_lt(max(abs(colMeans(draws) - exact_mean) / se), 4)
  expect_equal(unname(apply(draws, 2, stats::sd)), unname(exact_sd), tolerance = 0.08)
  # a single response is refused as several unless it is Gaussian or censored
  expect_error(ordinal_mcmc(list(y ~ x), data = d, iter = 10, burnin = 5, chains = 1, verbose = FALSE),
               "family = \"gaussian\"", fixed = TRUE)
})
