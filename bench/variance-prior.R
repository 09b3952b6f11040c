# Variance components under the default half-t prior and inverse-gamma
# priors: posterior mean, ESS and ESS per second of the variance.
#   Rscript bench/variance-prior.R [iterations]     (default 4000, one chain)
# Data: the standard data (n = 2000, 5 categories) with a random intercept
# over 50 groups of SD 0.15 (a small component) and 0.7, and the bundled
# tasting data (var(judge)). Each fit is repeated over 3 seeds; the figures
# are medians.
suppressPackageStartupMessages({
  library(Quillomarex)
  library(coda)
})
args <- commandArgs(TRUE)
iter <- if (length(args)) as.integer(args[1]) else 4000L

simulate_sd <- function(sd, seed, n = 2000, groups = 50) {
  set.seed(seed)
  x <- rnorm(n)
  g <- factor(sample(sprintf("g%02d", seq_len(groups)), n, TRUE))
  eta <- 0.3 + 0.5 * x + rnorm(groups, 0, sd)[as.integer(g)]
  y <- factor(findInterval(eta + rnorm(n), c(0, 0.6, 1.3, 2.1)) + 1L, levels = 1:5,
              ordered = TRUE)
  data.frame(y, x, g)
}

data_sets <- list(
  "sd 0.15" = list(formula = y ~ x + (1 | g), data = function(s) simulate_sd(0.15, s),
                   var = "var(g)"),
  "sd 0.7" = list(formula = y ~ x + (1 | g), data = function(s) simulate_sd(0.7, s),
                  var = "var(g)"),
  tasting = list(formula = rating ~ temp + contact + (1 | judge), data = function(s) tasting,
                 var = "var(judge)")
)
priors <- list("half-t(3, 1)" = half_t(3, 1), "IG(1, 1)" = inverse_gamma(1, 1),
               "IG(0.001, 0.001)" = inverse_gamma(0.001, 0.001))

rows <- list()
for (dn in names(data_sets)) {
  ds <- data_sets[[dn]]
  for (pn in names(priors)) {
    res <- t(vapply(1:3, function(seed) {
      d <- ds$data(seed)
      set.seed(100 + seed)
      t0 <- proc.time()[["elapsed"]]
      fit <- ordinal_mcmc(ds$formula, data = d, iter = iter, burnin = 1000, chains = 1,
                          prior = ordinal_prior(sd = priors[[pn]]), verbose = FALSE)
      secs <- proc.time()[["elapsed"]] - t0
      v <- as.matrix(fit$draws)[, ds$var]
      ess <- coda::effectiveSize(v)
      c(mean = mean(v), ess = ess, seconds = secs, ess_per_s = ess / secs)
    }, double(4)))
    rows <- c(rows, list(data.frame(data = dn, prior = pn, t(apply(res, 2, stats::median)))))
  }
}
out <- do.call(rbind, rows)
print(format(out, digits = 3), row.names = FALSE)
