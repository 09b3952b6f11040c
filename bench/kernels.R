# Cost of the native kernels per observation, beside the cost of the host
# distribution calls they cannot avoid and beside the same computation in
# vectorized R.  Run with: Rscript bench/kernels.R [quick]
# Figures are medians of repeated timings, in nanoseconds per observation.
suppressPackageStartupMessages(library(Quillomarex))
args <- commandArgs(TRUE)
quick <- length(args) && args[1] == "quick"
sizes <- if (quick) c(1e4, 1e5) else c(1e4, 1e5, 1e6)
cats <- c(2L, 5L, 10L)   # integer: the native layer reads ncat as an int

# Median time of one call of f: each sample repeats f `inner` times so that
# it lasts long enough for the clock's resolution.
time_median <- function(f, reps, inner = 1L) {
  f()
  t <- vapply(seq_len(reps), function(i) {
    s <- proc.time()[["elapsed"]]
    for (j in seq_len(inner)) f()
    proc.time()[["elapsed"]] - s
  }, 0)
  stats::median(t) / inner
}
reps_for <- function(n) if (n >= 1e6) 5 else 9
inner_for <- function(n) as.integer(max(1, 2e5 / n))

# Vectorized R versions of the same computations (same numbers, R's speed).
r_liabilities <- function(y, eta, tau, s) {
  u <- runif(length(y))
  lo <- c(-Inf, tau)[y]
  hi <- c(tau, Inf)[y]
  Flo <- pnorm(lo, eta, s)
  Fhi <- pnorm(hi, eta, s)
  z <- qnorm(Flo + u * (Fhi - Flo), eta, s)
  prob <- pnorm((hi - eta) / s) - pnorm((lo - eta) / s)
  list(z = z, prob = prob, loglik = sum(log(prob)))
}
r_two_sets <- function(y, eta, tau, tau_new) {
  one <- function(t) pnorm(c(t, Inf)[y] - eta) - pnorm(c(-Inf, t)[y] - eta)
  list(prob = one(tau), prob_new = one(tau_new))
}

rows <- list()
add <- function(...) rows[[length(rows) + 1L]] <<- data.frame(...)
set.seed(1)
for (n in sizes) {
  for (K in cats) {
    y <- sample.int(K, n, TRUE)
    eta <- rnorm(n, 0, 0.5)
    tau <- seq(0, 2, length.out = K - 1)
    tau_new <- tau + c(0, rnorm(K - 2, 0, 0.01))
    sc <- runif(n, 0.5, 1.5)
    codes <- seq_len(K)
    reps <- reps_for(n)
    inner <- inner_for(n)
    middle <- mean(y > 1 & y < K)
    # host calls the liability draw cannot avoid: one uniform, one quantile,
    # and one distribution value per interval end (1 outer, 2 middle)
    n_cdf <- round(n * (1 + middle))
    x_cdf <- rnorm(n_cdf)
    p_q <- runif(n)
    host <- time_median(function() {
      runif(n); pnorm(x_cdf); qnorm(p_q)
    }, reps, inner)
    kernN <- time_median(function() {
      Quillomarex:::native_liabilities("normal", y, codes, K, 1L, K, eta, tau,
                                       1, double(n), double(n))
    }, reps, inner)
    kernT <- time_median(function() {
      Quillomarex:::native_liabilities("t", y, codes, K, 1L, K, eta, tau, sc,
                                       double(n), double(n))
    }, reps, inner)
    vecR <- time_median(function() r_liabilities(y, eta, tau, 1), reps, inner)
    add(routine = "liabilities (normal)", n = n, K = K,
        kernel_ns = 1e9 * kernN / n, host_ns = 1e9 * host / n, R_ns = 1e9 * vecR / n)
    add(routine = "liabilities (t)", n = n, K = K,
        kernel_ns = 1e9 * kernT / n, host_ns = 1e9 * host / n, R_ns = NA)
    # two sets: two distribution values per set for a middle category, one
    # for an outer one; the lowest category's threshold is shared by both
    n_cdf2 <- round(n * (mean(y == K) * 2 + mean(y == 1) * 1 + middle * 4))
    if (K == 2) n_cdf2 <- round(n * (mean(y == K) * 2 + mean(y == 1)))
    x_cdf2 <- rnorm(n_cdf2)
    host2 <- time_median(function() pnorm(x_cdf2), reps, inner)
    kern2 <- time_median(function() {
      Quillomarex:::native_two_set_probabilities("normal", y, codes, K, 1L, K,
                                                 eta, tau, tau_new, NULL,
                                                 double(n), double(n))
    }, reps, inner)
    vec2 <- time_median(function() r_two_sets(y, eta, tau, tau_new), reps, inner)
    add(routine = "two-set probabilities", n = n, K = K,
        kernel_ns = 1e9 * kern2 / n, host_ns = 1e9 * host2 / n, R_ns = 1e9 * vec2 / n)
  }
}
tab <- do.call(rbind, rows)
tab$kernel_over_host <- tab$kernel_ns / tab$host_ns
tab$R_over_kernel <- tab$R_ns / tab$kernel_ns
cat("Liability draw and two-set probabilities (ns per observation, medians)\n")
num <- c("kernel_ns", "host_ns", "R_ns", "kernel_over_host", "R_over_kernel")
tab[num] <- lapply(tab[num], round, 2)
print(tab, row.names = FALSE)

# Threshold proposal and variance-component draw: cost per call.
cat("\nThreshold proposal and variance draw (microseconds per call, medians)\n")
small <- list()
for (K in c(5L, 10L, 50L)) {
  tt <- c(seq(0, 3, length.out = K - 1), Inf)
  t1 <- time_median(function() {
    for (i in 1:1000) Quillomarex:::native_propose_thresholds("normal", c(0, double(K - 2)), tt, 0.05, K)
  }, 9) / 1000
  small[[length(small) + 1L]] <- data.frame(routine = "threshold proposal", size = K, us = 1e6 * t1)
}
for (q in c(10L, 100L, 1000L)) {
  a <- diag(q)
  u <- rnorm(q)
  calls <- if (q <= 100L) 2000L else 50L
  t2 <- time_median(function() {
    for (i in seq_len(calls)) Quillomarex:::native_variance_components(a, q, u, 0, 1, 1, 1L, 1L, q)
  }, 9) / calls
  small[[length(small) + 1L]] <- data.frame(routine = "variance component", size = q, us = 1e6 * t2)
}
small <- do.call(rbind, small)
small$us <- round(small$us, 2)
print(small, row.names = FALSE)

# Overhead of the checked interface over the bare kernel call.
n <- as.integer(max(sizes))
K <- 5L
y <- sample.int(K, n, TRUE)
eta <- rnorm(n)
tau <- c(0, 0.5, 1, 1.5)
bare <- time_median(function() {
  Quillomarex:::native_liabilities("normal", y, 1:K, K, 1L, K, eta, tau, 1,
                                   double(n), double(n))
}, 5)
checked <- time_median(function() draw_liabilities(y, eta, tau, codes = 1:K), 5)
cat(sprintf("\nChecked interface on n = %g: %.1f ms against %.1f ms for the bare call (overhead %.1f%%)\n",
            n, 1e3 * checked, 1e3 * bare, 100 * (checked / bare - 1)))
