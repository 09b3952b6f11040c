# Cost of an iteration against n, set-up apart, and the peak of R's heap:
# fits of a few and of more iterations (after burn-in) on the standard data,
# the cost per iteration from their difference (medians of `runs`), the
# set-up (model, checks, assembly) as what remains of the shorter fit.
#   Rscript bench/cost-in-n.R [runs]
suppressPackageStartupMessages(library(Quillomarex))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "simulate.R"))
args <- commandArgs(TRUE)
runs <- if (length(args)) as.integer(args[1]) else 3L
fit_seconds <- function(d, iterations) {
  set.seed(1)
  system.time(ordinal_mcmc(y ~ x1 + x2 + x3 + x4, data = d, iter = iterations, burnin = 0,
                           chains = 1, verbose = FALSE))[["elapsed"]]
}
rows <- lapply(c(1e4, 1e5, 1e6), function(n) {
  d <- simulate_standard(as.integer(n), seed = 3)
  short <- 10L
  long <- if (n >= 1e6) 70L else 210L
  fit_seconds(d, 2L)
  per <- setup <- double(runs)
  for (r in seq_len(runs)) {
    a <- fit_seconds(d, short)
    b <- fit_seconds(d, long)
    per[r] <- (b - a) / (long - short)
    setup[r] <- a - short * per[r]
  }
  gc(reset = TRUE)
  base <- sum(gc()[, 2])
  fit_seconds(d, short)
  peak <- sum(gc()[, 6]) - base
  data_mb <- as.numeric(utils::object.size(d)) / 2^20
  data.frame(n = n, ms_per_iteration = round(1000 * stats::median(per), 2),
             us_per_observation = round(1e6 * stats::median(per) / n, 3),
             setup_s = round(stats::median(setup), 2), peak_mb = round(peak),
             data_mb = round(data_mb, 1), peak_over_data = round(peak / data_mb, 1))
})
cat(sprintf("Standard data, 5 categories, one chain (medians of %d runs)\n", runs))
print(do.call(rbind, rows), row.names = FALSE)
