# Cost of the logistic link's exact mixing-variance draw, beside the gamma
# mixing weights of the t link (one rgamma per observation), and the number
# of proposals the rejection sampler needs per draw.
#   Rscript bench/logistic-mixing.R [runs]       (default 9 timed runs)
# Residuals are logistic draws, the spread the sampler sees when the link
# fits.  Times are medians over the runs, in nanoseconds per draw.
suppressPackageStartupMessages(library(Quillomarex))
args <- commandArgs(TRUE)
runs <- if (length(args)) as.integer(args[1]) else 9L

logistic_weights <- Quillomarex:::native_logistic_weights
reference_weights <- Quillomarex:::logistic_weights_reference

# The t link's weights: predictor x beta with one column x = eta, beta = 1.
gamma_weights <- function(z, eta, nu = 7) {
  n <- length(z)
  .C("gslambda_", lambda = double(n), nu = nu, z = z, x = eta, beta = 1,
     n = n, p = 1L, NAOK = TRUE, PACKAGE = "Quillomarex")$lambda
}

# Median time of one call of f; each sample repeats f so that it lasts well
# beyond the clock's resolution.
time_median <- function(f, n) {
  inner <- as.integer(max(1, 1e6 / n))
  f()
  t <- vapply(seq_len(runs), function(i) {
    s <- proc.time()[["elapsed"]]
    for (j in seq_len(inner)) f()
    proc.time()[["elapsed"]] - s
  }, 0)
  stats::median(t) / inner
}

set.seed(1)
rows <- list()
for (n in c(1e4, 1e5)) {
  r <- rlogis(n)
  eta <- rnorm(n, 0, 0.5)
  z <- eta + r
  t_logis <- time_median(function() logistic_weights(z, eta), n)
  t_gamma <- time_median(function() gamma_weights(z, eta), n)
  rows[[length(rows) + 1L]] <- data.frame(
    n = n,
    logistic_ms = round(1e3 * t_logis, 3),
    gamma_ms = round(1e3 * t_gamma, 3),
    logistic_ns_per_draw = round(1e9 * t_logis / n, 1),
    gamma_ns_per_draw = round(1e9 * t_gamma / n, 1),
    ratio = round(t_logis / t_gamma, 2))
}
cat("Mixing weights per call (medians of", runs, "runs)\n")
print(do.call(rbind, rows), row.names = FALSE)

# Proposals per draw, counted: the plain-R model draws the same stream as the
# native routine, one rnorm() per proposal, so counting its rnorm() calls
# counts the native routine's proposals.
count <- 0
counting <- function(e) {
  if (is.call(e)) {
    if (identical(e, quote(stats::rnorm(1))))
      return(quote({ count <<- count + 1; stats::rnorm(1) }))
    for (i in seq_along(e)[-1L]) if (!is.null(e[[i]])) e[[i]] <- counting(e[[i]])
  }
  e
}
counted_reference <- reference_weights
body(counted_reference) <- counting(body(reference_weights))
n_count <- 1e4
set.seed(2)
r <- rlogis(n_count)
set.seed(3)
w_counted <- counted_reference(r, double(n_count))
set.seed(3)
stopifnot(identical(w_counted, logistic_weights(r, double(n_count))))

# ... and expected: given r the acceptance probability is the ratio of the
# target's normalizing constant to the proposal's, and the number of
# proposals is geometric with that success probability.  The target's
# constant is sqrt(2 pi) times the logistic density at r (the normal
# mixture integrated over lambda), the proposal's sqrt(2 pi) exp(-|r|), so
# the mean number of proposals is (1 + exp(-|r|))^2: 4 at r = 0, and 2 on
# average over logistic residuals.  The table checks the closed form
# against numerical integration of the target.
prior_density <- function(l) {
  k <- 1:60
  vapply(l, function(x) {
    if (x <= 0) return(0)
    if (x < 2) {
      j <- 2 * (1:20) - 1
      sqrt(2 * pi) * x^(-2.5) *
        sum((j^2 * pi^2 - x) * exp(-j^2 * pi^2 / (2 * x)))
    } else sum((-1)^(k + 1) * k^2 * exp(-k^2 * x / 2))
  }, 0)
}
# the target integrated on either side of its peak near lambda = |r|,
# relative to the proposal's scale exp(-|r|)
acceptance <- function(r) {
  R <- abs(r)
  f <- function(l) exp(-0.5 * log(l) - R * R / (2 * l) + R) * prior_density(l)
  mid <- max(R, 1)
  target <- integrate(f, 0, mid, rel.tol = 1e-9)$value +
    integrate(f, mid, Inf, rel.tol = 1e-9)$value
  target / sqrt(2 * pi)
}
expected <- 2 * integrate(function(r) (1 + exp(-r))^2 * dlogis(r), 0, Inf)$value
cat(sprintf(paste("\nProposals per draw, r ~ logistic: %.4f counted over %d",
                  "draws, %.4f expected\n"), count / n_count, n_count, expected))
cat("Proposals per draw at fixed r:\n")
fixed <- c(0, 0.5, 1, 2, 5, 20)
print(data.frame(r = fixed,
                 integrated = round(1 / vapply(fixed, acceptance, 0), 4),
                 closed_form = round((1 + exp(-fixed))^2, 4)),
      row.names = FALSE)
