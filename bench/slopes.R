# Correlated random slopes against the truth and against brms.
#   Rscript bench/slopes.R [seeds]      (default 3 seeds; brms where installed)
# Data: 40 groups of 15, x ~ N(0, 1), fixed slope 0.5, var(intercept) 0.6,
# var(slope) 0.3, correlation -0.4, probit liabilities cut into 4
# categories. The same prior in both packages: half-t(2, 0, 1) on each sd
# and a uniform correlation (the hierarchical half-t prior with nu = 2 here,
# lkj(1) in brms), flat fixed effects.
# For each seed: posterior means and 95 % intervals (does each cover the
# truth?), ESS per second of the covariance parameters (for brms per second
# of sampling, its compilation left out; `seconds` is the whole call); for
# brms the same
# and the difference of means in units of the Monte Carlo standard error of
# the difference.
suppressPackageStartupMessages({
  library(Quillomarex)
  library(coda)
})
args <- commandArgs(TRUE)
seeds <- if (length(args)) seq_len(as.integer(args[1])) else 1:3
have_brms <- requireNamespace("brms", quietly = TRUE) && requireNamespace("rstan", quietly = TRUE)
if (have_brms) {
  suppressPackageStartupMessages(library(brms))
  rstan::rstan_options(boost_lib = "/usr/include")
}
truth <- c(x = 0.5, sd0 = sqrt(0.6), sd1 = sqrt(0.3), cor = -0.4)

simulate_slopes <- function(seed, m = 40, per = 15) {
  set.seed(seed)
  g <- factor(rep(seq_len(m), each = per))
  x <- rnorm(m * per)
  s <- sqrt(c(0.6, 0.3))
  Sigma <- diag(s) %*% matrix(c(1, -0.4, -0.4, 1), 2) %*% diag(s)
  U <- matrix(rnorm(2 * m), m) %*% chol(Sigma)
  eta <- 0.3 + 0.5 * x + U[g, 1] + U[g, 2] * x
  y <- factor(findInterval(eta + rnorm(m * per), c(0, 0.8, 1.6)) + 1L, levels = 1:4,
              ordered = TRUE)
  data.frame(y, x, g)
}

summarise <- function(draws, time) {
  ess <- coda::effectiveSize(draws)
  est <- colMeans(as.matrix(draws))
  se <- apply(as.matrix(draws), 2, sd) / sqrt(ess)
  ci <- apply(as.matrix(draws), 2, quantile, c(0.025, 0.975))
  data.frame(par = names(truth), mean = est, se = se, lo = ci[1, ], hi = ci[2, ],
             covers = ci[1, ] <= truth & truth <= ci[2, ], ess_per_s = ess / time)
}

rows <- list()
for (seed in seeds) {
  d <- simulate_slopes(seed)
  t0 <- proc.time()[["elapsed"]]
  fit <- ordinal_mcmc(y ~ x + (1 + x | g), data = d, iter = 4000, burnin = 1000, chains = 2,
                      prior = ordinal_prior(sd = half_t(2, 1)), verbose = FALSE)
  tq <- proc.time()[["elapsed"]] - t0
  m <- as.mcmc.list(fit)
  q_draws <- coda::mcmc.list(lapply(m, function(ch) {
    v0 <- ch[, "var(g:(Intercept))"]
    v1 <- ch[, "var(g:x)"]
    coda::mcmc(cbind(x = ch[, "x"], sd0 = sqrt(v0), sd1 = sqrt(v1),
                     cor = ch[, "cov(g:(Intercept),g:x)"] / sqrt(v0 * v1)))
  }))
  sq <- summarise(q_draws, tq)
  sq$package <- "Quillomarex"
  sq$seed <- seed
  sq$seconds <- tq
  rows <- c(rows, list(sq))
  if (have_brms) {
    t0 <- proc.time()[["elapsed"]]
    bf <- suppressMessages(brm(
      y ~ x + (1 + x | g), data = d, family = cumulative("probit"),
      prior = c(set_prior("student_t(2, 0, 1)", class = "sd"),
                set_prior("lkj(1)", class = "cor")),
      chains = 2, iter = 2000, warmup = 1000, seed = seed, refresh = 0, silent = 2))
    tb <- proc.time()[["elapsed"]] - t0
    # the sampling alone, without the model's compilation
    tb_sampling <- sum(rstan::get_elapsed_time(bf$fit))
    a <- as.array(bf)
    b_draws <- coda::mcmc.list(lapply(seq_len(dim(a)[2]), function(ch) {
      coda::mcmc(cbind(x = a[, ch, "b_x"], sd0 = a[, ch, "sd_g__Intercept"],
                       sd1 = a[, ch, "sd_g__x"], cor = a[, ch, "cor_g__Intercept__x"]))
    }))
    sb <- summarise(b_draws, tb_sampling)
    sb$package <- "brms"
    sb$seed <- seed
    sb$seconds <- tb
    sb$z_vs_quillomarex <- (sb$mean - sq$mean) / sqrt(sb$se^2 + sq$se^2)
    rows <- c(rows, list(sb))
  }
}
all <- do.call(rbind, lapply(rows, function(r) {
  if (is.null(r$z_vs_quillomarex)) r$z_vs_quillomarex <- NA
  r
}))
rownames(all) <- NULL
print(format(all, digits = 3), row.names = FALSE)
cat("\nCoverage of the truth by the 95 % intervals:\n")
print(tapply(all$covers, all$package, mean))
cat("\nMedian seconds per fit and median ESS/s of the correlation:\n")
print(aggregate(cbind(seconds, ess_per_s) ~ package, data = all[all$par == "cor", ], median))
