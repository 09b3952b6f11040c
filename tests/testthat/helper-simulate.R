# Simulated threshold-model data with known parameters.
simulate_ordinal <- function(n, beta = c(0.6, -0.8), tau = c(0, 0.8, 1.7),
                             intercept = 0.4, groups = 0, group_sd = 0.7,
                             errors = function(n) rnorm(n)) {
  x1 <- rnorm(n)
  x2 <- rbinom(n, 1, 0.5)
  eta <- intercept + beta[1] * x1 + beta[2] * x2
  g <- NULL
  if (groups > 0) {
    g <- factor(sample(sprintf("g%03d", seq_len(groups)), n, TRUE))
    eta <- eta + rnorm(groups, 0, group_sd)[as.integer(g)]
  }
  z <- eta + errors(n)
  y <- findInterval(z, tau) + 1L
  d <- data.frame(y = factor(y, levels = seq_len(length(tau) + 1L), ordered = TRUE),
                  x1 = x1, x2 = x2)
  if (!is.null(g)) d$g <- g
  d
}

# Posterior means within `k` posterior sd of the truth.
expect_recovers <- function(fit, truth, k = 4) {
  s <- summary(fit)$coefficients
  for (name in names(truth)) {
    z <- abs(s[name, "mean"] - truth[[name]]) / s[name, "sd"]
    expect_lt(z, k, label = sprintf("%s: |mean - truth| / sd", name))
  }
}
