# The benchmarks' standard data: n observations, 5 categories (thresholds
# 0, 0.6, 1.3, 2.1), an intercept of 0.3 and 4 covariates, and optionally a
# random intercept over `groups` groups with SD 0.5.
simulate_standard <- function(n, groups = 0, seed = 1) {
  set.seed(seed)
  X <- matrix(rnorm(n * 4), n, dimnames = list(NULL, paste0("x", 1:4)))
  eta <- 0.3 + X %*% c(0.5, -0.5, 0.25, 1)
  d <- data.frame(X)
  if (groups > 0) {
    d$g <- factor(sample(sprintf("g%03d", seq_len(groups)), n, TRUE))
    eta <- eta + rnorm(groups, 0, 0.5)[as.integer(d$g)]
  }
  d$y <- factor(findInterval(eta + rnorm(n), c(0, 0.6, 1.3, 2.1)) + 1L,
                levels = 1:5, ordered = TRUE)
  d
}
