# Minimum ESS per second of two installs side by side: the data sets of
# bench/peers.R (standard, the 7-category layout skewed to the top, the
# random intercept, and the standard data at 10^5), one chain of 4000
# kept draws after 1000 burn-in each, the two libraries in alternation,
# each fit in a fresh process.  Medians over `runs` runs of each (the same
# seed: the same draws, so only the time varies between runs).
#   Rscript bench/ess-compare.R LIB_BEFORE LIB_AFTER [runs] [cases]
# cases: a comma-separated subset of standard,layout,random,large (all by
# default; large runs once whatever `runs` says).
args <- commandArgs(TRUE)
if (length(args) < 2L) stop("usage: Rscript bench/ess-compare.R LIB_BEFORE LIB_AFTER [runs] [cases]")
runs <- if (length(args) >= 3L) as.integer(args[3]) else 3L
cases <- if (length(args) >= 4L) strsplit(args[4], ",")[[1]] else c("standard", "layout", "random", "large")
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
simulate <- normalizePath(file.path(bench_dir, "simulate.R"))

child <- function(lib, case) {
  code <- sprintf('
    .libPaths(c("%s", .libPaths()))
    suppressPackageStartupMessages({ library(Quillomarex); library(coda) })
    source("%s")
    d <- switch("%s",
      standard = simulate_standard(10000L),
      layout = simulate_standard(10000L, seed = 5, cuts = c(0, 0.65, 1.25, 1.95, 2.9, 4.1),
                                 intercept = 3.3),
      random = simulate_standard(10000L, groups = 50, seed = 2),
      large = simulate_standard(100000L, seed = 4))
    f <- if ("%s" == "random") y ~ x1 + x2 + x3 + x4 + (1 | g) else y ~ x1 + x2 + x3 + x4
    set.seed(12)
    t <- system.time(fit <- ordinal_mcmc(f, data = d, iter = 4000, burnin = 1000, chains = 1,
                                         verbose = FALSE))[["elapsed"]]
    e <- effectiveSize(as.matrix(fit$draws[[1]]))
    cat(t, min(e), names(which.min(e)), "\\n")', lib, simulate, case, case)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE,
                 stderr = FALSE)
  v <- strsplit(utils::tail(out, 1L), " ")[[1]]
  list(seconds = as.numeric(v[1]), ess = as.numeric(v[2]), slowest = v[3])
}

rows <- list()
for (case in cases) {
  res <- list(before = list(), after = list())
  for (r in seq_len(if (case == "large") 1L else runs)) {
    res$before[[r]] <- child(args[1], case)
    res$after[[r]] <- child(args[2], case)
  }
  summary_of <- function(runs_of) {
    seconds <- stats::median(vapply(runs_of, `[[`, 0, "seconds"))
    ess <- runs_of[[1]]$ess
    c(seconds = seconds, ess = ess, ess_per_sec = ess / seconds)
  }
  b <- summary_of(res$before)
  a <- summary_of(res$after)
  rows[[case]] <- data.frame(case = case, before_s = b[["seconds"]], after_s = a[["seconds"]],
                             before_min_ess = round(b[["ess"]]), after_min_ess = round(a[["ess"]]),
                             before_slowest = res$before[[1]]$slowest,
                             after_slowest = res$after[[1]]$slowest,
                             before_ess_per_s = round(b[["ess_per_sec"]], 1),
                             after_ess_per_s = round(a[["ess_per_sec"]], 1),
                             after_over_before = round(a[["ess_per_sec"]] / b[["ess_per_sec"]], 2))
}
cat("Minimum ESS per second, one chain, 4000 kept after 1000 burn-in (seconds: median of",
    runs, "runs; large once)\n")
print(do.call(rbind, rows), row.names = FALSE)
