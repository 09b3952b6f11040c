# Cost per row of the normal box probability (R/rectangle.R) for d = 1..5
# records, on rows like those of a multi-trait fit: three categories per
# trait, correlated liabilities, means spread by covariates; and, with
# mvtnorm installed, its difference from mvtnorm::pmvnorm on the same rows
# (pmvnorm's own error estimate beside it).
#   Rscript bench/rectangle.R [rows] [runs]      (default 2000 rows, 5 runs)
# Times are medians over the runs, in microseconds per row; the first call
# of each d (which builds the rule, for d >= 4 with its lattice search) is
# timed apart.  `points` is the number of points of the rule (for d = 2,
# on each of the three pieces of the first interval).
suppressPackageStartupMessages(library(Quillomarex))
args <- commandArgs(TRUE)
n <- if (length(args)) as.integer(args[1]) else 2000L
runs <- if (length(args) > 1L) as.integer(args[2]) else 5L
box <- Quillomarex:::normal_box_prob

set.seed(1)
cuts <- c(-Inf, -0.4, 0.6, Inf)
cat(sprintf("%d rows, %d runs\n", n, runs))
cat(sprintf("%2s %7s %12s %12s %14s %14s\n", "d", "points", "first (ms)", "us per row",
            "max rel diff", "pmvnorm err"))
for (d in 1:5) {
  S <- 0.5^abs(outer(seq_len(d), seq_len(d), `-`)) * (1 + 0.3 * (seq_len(d) %o% rep(1, d) == 1))
  S <- (S + t(S)) / 2
  y <- matrix(sample(1:3, n * d, TRUE), n)
  lo <- matrix(cuts[y], n)
  hi <- matrix(cuts[y + 1L], n)
  m <- matrix(stats::rnorm(n * d, 0, 0.8), n)
  first <- system.time(p <- box(lo[1, , drop = FALSE], hi[1, , drop = FALSE], m[1, , drop = FALSE], S))[["elapsed"]]
  times <- vapply(seq_len(runs), function(r) system.time(box(lo, hi, m, S))[["elapsed"]], 0)
  p <- box(lo, hi, m, S)
  points <- if (d == 1L) 0L else length(Quillomarex:::box_rule(d)$weight)
  diff <- err <- NA_real_
  if (requireNamespace("mvtnorm", quietly = TRUE) && d >= 2L) {
    k <- seq_len(min(n, 200L))
    ref <- vapply(k, function(i) {
      v <- mvtnorm::pmvnorm(lo[i, ], hi[i, ], m[i, ], sigma = S,
                            algorithm = mvtnorm::GenzBretz(maxpts = 1e6, abseps = 1e-10, releps = 1e-7))
      c(v, attr(v, "error") / v)
    }, double(2))
    diff <- max(abs(p[k] / ref[1, ] - 1))
    err <- max(ref[2, ])
  }
  cat(sprintf("%2d %7d %12.1f %12.1f %14.1e %14.1e\n", d, points, 1000 * first,
              1e6 * stats::median(times) / n, diff, err))
}
