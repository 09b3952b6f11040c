# Cost per row of the normal box probability (R/rectangle.R) for d = 1..5
# records, on rows like those of a multi-trait fit: three categories per
# trait, correlated liabilities (neighbours at 0.5, and at 0.97, which
# takes the finer rule), means spread by covariates; and, with
# mvtnorm installed, its largest relative difference from mvtnorm::pmvnorm
# over the first 200 rows that pmvnorm gives to 1e-5 relative by its own
# error estimate (their number beside it).
#   Rscript bench/rectangle.R [rows] [runs]      (default 2000 rows, 5 runs)
# Times are medians over the runs, in microseconds per row; the first call
# of each d (which builds the rule, for d >= 4 with its lattice search) is
# timed apart.  `points` is the number of points of the rule (for d = 2,
# the nodes of each orthant's rule: boxes of two records are sums of four
# orthants, the lattice rule left for boxes below 1e-5).
suppressPackageStartupMessages(library(Quillomarex))
args <- commandArgs(TRUE)
n <- if (length(args)) as.integer(args[1]) else 2000L
runs <- if (length(args) > 1L) as.integer(args[2]) else 5L
box <- Quillomarex:::normal_box_prob

set.seed(1)
cuts <- c(-Inf, -0.4, 0.6, Inf)
cat(sprintf("%d rows, %d runs\n", n, runs))
cat(sprintf("%2s %5s %7s %12s %12s %14s %14s\n", "d", "r", "points", "first (ms)", "us per row",
            "max rel diff", "rows compared"))
for (d in 1:5) for (r in c(0.5, 0.97)) {
  # correlation r between neighbours, r^k k apart, the first variance 1.3
  S <- r^abs(outer(seq_len(d), seq_len(d), `-`))
  S[1, 1] <- 1.3
  y <- matrix(sample(1:3, n * d, TRUE), n)
  lo <- matrix(cuts[y], n)
  hi <- matrix(cuts[y + 1L], n)
  m <- matrix(stats::rnorm(n * d, 0, 0.8), n)
  first <- system.time(p <- box(lo[1, , drop = FALSE], hi[1, , drop = FALSE], m[1, , drop = FALSE], S))[["elapsed"]]
  times <- vapply(seq_len(runs), function(r) system.time(box(lo, hi, m, S))[["elapsed"]], 0)
  p <- box(lo, hi, m, S)
  points <- if (d == 1L) 0L else if (d == 2L) length(Quillomarex:::bivariate_rule(r)$weights) else
    length(Quillomarex:::box_rule(d, Quillomarex:::needs_fine_rule(S))$weight)
  diff <- err <- NA_real_
  if (requireNamespace("mvtnorm", quietly = TRUE) && d >= 2L) {
    k <- seq_len(min(n, 200L))
    ref <- vapply(k, function(i) {
      v <- mvtnorm::pmvnorm(lo[i, ], hi[i, ], m[i, ], sigma = S,
                            algorithm = mvtnorm::GenzBretz(maxpts = 1e6, abseps = 1e-10, releps = 1e-7))
      c(v, attr(v, "error") / v)
    }, double(2))
    # the rows that pmvnorm itself gives to 1e-5 relative
    good <- is.finite(ref[2, ]) & ref[2, ] < 1e-5
    diff <- if (any(good)) max(abs(p[k][good] / ref[1, good] - 1)) else NA_real_
    err <- sum(good)
  }
  cat(sprintf("%2d %5.2f %7d %12.1f %12.1f %14.1e %14.0f\n", d, r, points, 1000 * first,
              1e6 * stats::median(times) / n, diff, err))
}
