# Checked R interface to every native kernel.  Each function validates its
# arguments completely before the first native call, so a refusal draws
# nothing and leaves the random-number stream where it was.

#' Draw liabilities of an ordinal threshold model
#'
#' Draws, for every observation, a latent liability from the normal
#' distribution with mean `eta` truncated to the interval of its observed
#' category, by inversion with one uniform draw per observation from R's
#' stream, and returns the probability of each observed category and the
#' log-likelihood.
#'
#' @param y Observed categories: a factor (its levels in order) or integer
#'   category codes.
#' @param eta Linear predictor (liability mean), one value per observation.
#' @param tau Thresholds, `ncat - 1` increasing values; `-Inf`/`Inf` allowed.
#' @param codes Category codes, lowest category first (`ncat` values). Taken
#'   as `seq_len(nlevels(y))` when `y` is a factor.
#' @param link `"normal"` (one residual variance `sigma2`) or `"t"` (one
#'   standard deviation per observation in `scale`).
#' @param sigma2 Residual variance under the normal link.
#' @param scale Per-observation standard deviations under the t link.
#' @return A list with `z` (liabilities), `prob` (probability of each observed
#'   category) and `loglik` (sum of `log(prob)`). A code of `y` that is none
#'   of `codes` is refused.
#' @examples
#' set.seed(1)
#' y <- factor(c("lo", "mid", "hi", "mid"), levels = c("lo", "mid", "hi"))
#' draw_liabilities(y, eta = c(0, 0.5, 1, 0), tau = c(0, 1))
#' @family kernel wrappers
#' @concept kernel wrappers
#' @export
draw_liabilities <- function(y, eta, tau, codes = NULL,
                             link = c("normal", "t"), sigma2 = 1,
                             scale = NULL) {
  link <- match.arg(link)
  rc <- ordinal_inputs(y, codes, eta, tau)
  n <- length(rc$y)
  ncat <- length(rc$codes)
  sd <- if (link == "normal") {
    as_positive_real(sigma2, "sigma2")
  } else {
    positive_scales(scale, n)
  }
  native_liabilities(kernel_of(link), rc$y, rc$codes, rc$codes[ncat], rc$codes[1],
                     ncat, rc$eta, rc$tau, sd, z = rep(NA_real_, n),
                     prob = rep(NA_real_, n))
}

# Codes, linear predictor and thresholds (model layout) of the liability
# and probability kernels, checked against each other.
ordinal_inputs <- function(y, codes, eta, tau) {
  rc <- response_codes(y, codes)
  n <- length(rc$y)
  rc$eta <- as_real_vector(eta, "eta", len = n, what = "one per observation")
  rc$tau <- as_real_vector(tau, "tau", len = length(rc$codes) - 1L,
                           what = "ncat - 1 thresholds", finite = "no_na")
  check_increasing(rc$tau, "tau")
  rc
}

# The kernel of a link name of these functions: one variance for all, or a
# standard deviation per observation.
kernel_of <- function(link) if (link == "normal") "common" else "per_observation"

positive_scales <- function(scale, n) {
  scale <- as_real_vector(scale, "scale", len = n, what = "one per observation")
  if (any(scale <= 0)) {
    stop_arg("scale", "a vector of positive standard deviations",
             given = sprintf("%s at position %d", format(scale[scale <= 0][1]),
                             which(scale <= 0)[1]))
  }
  scale
}

#' Category probabilities under two sets of thresholds
#'
#' For every observation, the probability of its observed category under the
#' thresholds `tau` and under `tau_new`, with unit standard deviation
#' (normal link) or the standard deviation `scale` (t link). Draws nothing.
#'
#' @inheritParams draw_liabilities
#' @param tau_new Second threshold set, same length as `tau`.
#' @return A list with `prob` (under `tau`) and `prob_new` (under `tau_new`).
#'   A code of `y` that is none of `codes` is refused.
#' @examples
#' category_probabilities(1:3, eta = c(0, 0, 0), tau = c(0, 1),
#'                        tau_new = c(0, 1.2), codes = 1:3)
#' @family kernel wrappers
#' @concept kernel wrappers
#' @export
category_probabilities <- function(y, eta, tau, tau_new = tau, codes = NULL,
                                   link = c("normal", "t"), scale = NULL) {
  link <- match.arg(link)
  rc <- ordinal_inputs(y, codes, eta, tau)
  n <- length(rc$y)
  ncat <- length(rc$codes)
  tau_new <- as_real_vector(tau_new, "tau_new", len = ncat - 1L,
                            what = "ncat - 1 thresholds", finite = "no_na")
  check_increasing(tau_new, "tau_new")
  if (link == "t") scale <- positive_scales(scale, n)
  native_two_set_probabilities(kernel_of(link), rc$y, rc$codes, rc$codes[ncat],
                               rc$codes[1], ncat, rc$eta, rc$tau, tau_new, scale,
                               prob = rep(NA_real_, n),
                               prob_new = rep(NA_real_, n))
}

#' Propose new thresholds from truncated normals
#'
#' Moves the inner entries `2, ..., length(tau) - 1` of `tau` one at a time,
#' in increasing order: entry k is drawn from the normal with mean `tau[k]`
#' and standard deviation `sd_prop`, truncated between the entry proposed
#' just before (or `lower` for the first) and the current entry above, by
#' inversion with one uniform draw. The first and last entries of `tau` are
#' neighbours only; they are never moved.
#'
#' @param tau Current thresholds with one neighbour entry at each end:
#'   the model's thresholds followed by an upper limit (use `Inf` for none).
#' @param sd_prop Standard deviation of the proposal.
#' @param lower Lower limit of the first moved entry, normally the fixed first
#'   threshold.
#' @param link Which of the twin kernels to use; both give the same proposal.
#' @return The proposed vector, same length as `tau`: `lower`, the proposed
#'   entries, and the unchanged upper limit (so it can be passed on to
#'   [proposal_bounds()]).
#' @examples
#' set.seed(2)
#' propose_thresholds(c(0, 0.6, 1.4, Inf), sd_prop = 0.1)
#' @family kernel wrappers
#' @concept kernel wrappers
#' @export
propose_thresholds <- function(tau, sd_prop, lower = tau[1],
                               link = c("normal", "t")) {
  link <- match.arg(link)
  tau <- as_real_vector(tau, "tau", finite = "no_na", min_len = 2L)
  sd_prop <- as_positive_real(sd_prop, "sd_prop")
  check_increasing(tau, "tau")
  lower <- as_real_vector(lower, "lower", len = 1L, what = "one number",
                          finite = "no_na")
  # The first moved entry is drawn around tau[2] between `lower` and tau[3];
  # a centre below that interval makes the draw degenerate.  When nothing
  # moves, tau[2] is the upper limit, which `lower` must not exceed either.
  if (!(lower <= tau[2]) || lower == Inf) {
    stop_arg("lower", "a number at most `tau[2]` and below Inf",
             given = sprintf("%s with `tau[2]` = %s", format(lower), format(tau[2])))
  }
  moved <- length(tau) - 2L
  ncat <- if (link == "normal") moved + 2L else moved + 1L
  tau_new <- native_propose_thresholds(kernel_of(link), c(lower, double(moved)), tau,
                                       sd_prop, ncat)
  c(tau_new, tau[moved + 2L])
}

#' Truncation terms of a threshold proposal
#'
#' The four normal distribution values that bound the truncation interval of
#' each moved threshold under the proposal of [propose_thresholds()] and under
#' the reverse move. Draws nothing.
#'
#' @param tau,tau_new Current and proposed thresholds, same length, with one
#'   neighbour entry at each end.
#' @inheritParams propose_thresholds
#' @return A matrix with one row per moved entry and the columns
#'   `upper_forward`, `lower_forward` (their difference is the mass of the
#'   forward interval), `upper_reverse`, `lower_reverse`.
#' @examples
#' proposal_bounds(c(0, 0.6, 1.4, Inf), c(0, 0.65, 1.3, Inf), sd_prop = 0.1)
#' @family kernel wrappers
#' @concept kernel wrappers
#' @export
proposal_bounds <- function(tau, tau_new, sd_prop, link = c("normal", "t")) {
  link <- match.arg(link)
  tau <- as_real_vector(tau, "tau", finite = "no_na", min_len = 2L)
  tau_new <- as_real_vector(tau_new, "tau_new", len = length(tau),
                            what = "as long as `tau`", finite = "no_na")
  check_increasing(tau, "tau")
  check_increasing(tau_new, "tau_new")
  sd_prop <- as_positive_real(sd_prop, "sd_prop")
  nthr <- length(tau) - 2L
  # two entries (the neighbours alone) move nothing: a table of no rows
  matrix(native_truncation_terms(kernel_of(link), tau, tau_new, sd_prop, nthr),
         nrow = nthr, ncol = 4L,
         dimnames = list(NULL, c("upper_forward", "lower_forward",
                                 "upper_reverse", "lower_reverse")))
}

#' Draw the mixing weights of the t link
#'
#' One weight per observation from its gamma full conditional, shape
#' `(df + 1) / 2` and rate `(df + e^2) / 2`, where `e = z - x %*% beta`.
#'
#' @param z Liabilities, one per observation.
#' @param df Degrees of freedom of the t link.
#' @param x Design matrix with one row per observation, or `NULL` for none.
#' @param beta Coefficients, one per column of `x`.
#' @return A numeric vector of weights.
#' @examples
#' set.seed(3)
#' draw_mixing_weights(z = c(0.2, -1, 2), df = 4)
#' @family kernel wrappers
#' @concept kernel wrappers
#' @export
draw_mixing_weights <- function(z, df, x = NULL, beta = NULL) {
  z <- as_real_vector(z, "z")
  n <- length(z)
  check_n_fits(n, "z")
  df <- as_positive_real(df, "df")
  if (is.null(x)) {
    if (!is.null(beta) && length(beta) > 0) {
      stop_arg("beta", "NULL or empty when `x` is NULL", beta)
    }
    x <- 0
    beta <- 0
    p <- 0L
  } else {
    x <- as_numeric_matrix(x, "x", nrow = n)
    p <- ncol(x)
    beta <- as_real_vector(beta, "beta", len = p, what = "one per column of `x`")
    if (p == 0L) { x <- 0; beta <- 0 }
  }
  native_mixing_weights(double(n), df, z, x, beta, n, p)
}

#' Draw variance components by blocks
#'
#' For every block of effects, one variance from its inverse-gamma full
#' conditional: shape `prior_shape + K/2` and scale
#' `prior_scale + u' A u / 2`, with `K` effects in the block and `A` the
#' block's diagonal sub-matrix of `ainv`.
#'
#' @param u Current effects of all blocks.
#' @param first,last 1-based first and last position of each block in `u`; a
#'   block whose last position is below its first is empty (prior draw).
#' @param prior_shape,prior_scale Shape and scale of the inverse-gamma prior.
#' @param ainv Precision structure, a `length(u)` square matrix; identity when
#'   `NULL`. Only the blocks' diagonal sub-matrices are used.
#' @return A numeric vector with one variance per block.
#' @examples
#' set.seed(4)
#' draw_variance_components(u = rnorm(6), first = c(1, 4), last = c(3, 6))
#' @family kernel wrappers
#' @concept kernel wrappers
#' @export
draw_variance_components <- function(u, first, last, prior_shape = 1,
                                     prior_scale = 1, ainv = NULL) {
  u <- as_real_vector(u, "u")
  q <- length(u)
  check_n_fits(q, "u")
  blocks <- as_block_ranges(first, last, q, "positions of `u`")
  prior_shape <- as_real_vector(prior_shape, "prior_shape", len = 1L,
                                what = "one number")
  prior_scale <- as_real_vector(prior_scale, "prior_scale", len = 1L,
                                what = "one number")
  sizes <- pmax(blocks$last - blocks$first + 1L, 0L)
  if (length(sizes) && prior_shape + min(sizes) / 2 <= 0) {
    stop_arg("prior_shape", "large enough that every block's shape is positive",
             given = format(prior_shape))
  }
  if (prior_scale < 0) {
    stop_arg("prior_scale", "a non-negative number", given = format(prior_scale))
  }
  if (is.null(ainv)) {
    ainv <- diag(q)
  } else {
    ainv <- as_numeric_matrix(ainv, "ainv", q, q)
    check_block_precision(ainv, blocks$first, blocks$last, "ainv")
  }
  native_variance_components(ainv, q, u, double(length(sizes)), prior_shape,
                             prior_scale, length(sizes), blocks$first,
                             blocks$last)
}

#' Scale column blocks of a matrix
#'
#' Multiplies columns `first[b]` to `last[b]` of `mat` by `factor[b]`, block
#' by block in order (a column in two blocks gets both factors).
#'
#' @param mat A numeric matrix.
#' @param factor One multiplier per block.
#' @param first,last 1-based first and last column of each block.
#' @return The scaled matrix.
#' @examples
#' scale_column_blocks(matrix(1, 2, 4), factor = c(2, 10), first = c(1, 3),
#'                     last = c(2, 4))
#' @family kernel wrappers
#' @concept kernel wrappers
#' @export
scale_column_blocks <- function(mat, factor, first, last) {
  if (!is.matrix(mat) || !is.numeric(mat)) stop_arg("mat", "a numeric matrix", mat)
  check_n_fits(length(mat), "mat")
  blocks <- as_block_ranges(first, last, ncol(mat), "columns of `mat`")
  factor <- as_real_vector(factor, "factor", len = length(blocks$first),
                           what = "one per block")
  out <- mat
  storage.mode(out) <- "double"
  out[] <- native_scale_column_blocks(factor, out, blocks$last, blocks$first,
                                      nrow(out), length(factor))
  out
}

#' Uniform and gamma draws through the package's generator bracket
#'
#' `kernel_runif(n)` makes `n` uniform draws and `kernel_rgamma(n, shape,
#' scale)` `n` gamma draws (shape and scale, mean `shape * scale`) through the
#' native address-based draw routines, inside one bracket around R's
#' generator. They give exactly `runif(n)` and `rgamma(n, shape, scale =
#' scale)` and exist to check the native layer against R.
#'
#' The draws are held in memory, 8 bytes each, so `n` is refused (before
#' anything is drawn) when they would take more than half the memory
#' available: `options(quillomarex.memory_available =)` in bytes where set,
#' otherwise on Linux the `MemAvailable` of `/proc/meminfo`; elsewhere (or
#' where it cannot be read) 8 GiB is taken as available. Whatever the
#' memory, at most 2^30 draws (8 GiB) are made in one call: a check of the
#' native layer needs far fewer, and `n = 2^31 - 1` (17 GB) is always
#' refused. A long call can be interrupted; the generator then stands after
#' the last draw made.
#'
#' @param n Number of draws, a whole number from 0 to the limit above.
#' @param shape,scale Gamma shape and scale (not rate), positive.
#' @return A numeric vector of `n` draws.
#' @examples
#' set.seed(5); kernel_runif(2)
#' set.seed(5); runif(2)
#' @family kernel wrappers
#' @concept kernel wrappers
#' @export
kernel_runif <- function(n) {
  n <- kernel_draw_count(n)
  native_open_stream()
  on.exit(native_close_stream())
  native_draws(0L, n, 0, 0)
}

#' @rdname kernel_runif
#' @export
kernel_rgamma <- function(n, shape, scale = 1) {
  n <- kernel_draw_count(n)
  shape <- as_positive_real(shape, "shape")
  scale <- as_positive_real(scale, "scale")
  native_open_stream()
  on.exit(native_close_stream())
  native_draws(1L, n, shape, scale)
}

# The most draws of one kernel_runif() or kernel_rgamma() call, and the
# memory taken as available when /proc/meminfo cannot be read.
kernel_draws_cap <- 2^30
fallback_available_memory <- 8 * 2^30

# n of kernel_runif() and kernel_rgamma(): a whole number of draws whose
# result fits in half the memory available and within the cap.
kernel_draw_count <- function(n, available = memory_available()) {
  n <- as_count(n, "n", min = 0)
  if (is.na(available)) available <- fallback_available_memory
  limit <- min(kernel_draws_cap, floor(available / 2 / 8))
  if (n > limit) {
    stop_arg("n", sprintf(paste(
      "a number of draws whose result fits in memory: at most %.0f here (8 bytes a draw, in",
      "half of the %s available, and never more than 2^30); make fewer draws per call"),
      limit, format_bytes(available)),
      given = sprintf("%.0f, whose draws would take %s", n, format_bytes(8 * n)))
  }
  n
}
