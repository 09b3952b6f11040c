# The logistic link's compiled helpers, each with its plain-R twin.
#
# Mixing variances.  The logistic distribution is a
# scale mixture of normals, e ~ N(0, lambda) with lambda = (2 psi)^2 and psi
# Kolmogorov-Smirnov distributed; given the residual r = z - eta, lambda is
# drawn exactly from its full conditional by rejection (see
# src/logistic_mixing.cpp), and the sampler uses the residual precision
# 1 / lambda as the observation's weight.

# The proposal's shift by band of |r| and its bound (as the native routine
# has them): residuals below `upper` (and not below an earlier band) take
# `shift`; `bound` is at least the supremum over lambda of
# a(lambda) exp(shift / (2 lambda)).  Residuals beyond the bands take no
# shift (bound 1).
logistic_shift_bands <- data.frame(
  upper = c(1.25, 1.75, 2.25, 2.75, 3.25, 4.5),
  shift = c(3.0, 2.5, 2.0, 1.5, 1.0, 0.5),
  bound = c(1.70286630, 1.50715680, 1.35229631, 1.22891650, 1.13071595, 1.05395378))

# One weight per observation, drawn natively inside R's stream.
native_logistic_weights <- function(z, eta) {
  stopifnot(length(eta) == length(z))
  .C("logistic_mixing_", weight = double(length(z)), z = as.double(z),
     eta = as.double(eta), n = length(z), NAOK = TRUE,
     PACKAGE = "Quillomarex")$weight
}

# The same draws in plain R, step by step in the native routine's order and
# with its arithmetic: rnorm(1) and runif(1) are the generator's norm_rand()
# and unif_rand(), exp() and log() are the C library's, every power is one
# exp() and every series bound is accumulated one term at a time (never with
# sum(), which adds in long double).  The two give identical doubles and
# leave the stream in the same state.
logistic_weights_reference <- function(z, eta) {
  stopifnot(length(eta) == length(z))
  left_log_constant <- 3.208398304903473  # 0.5 log 2 + 2.5 log pi
  pi_squared <- pi * pi
  max_terms <- 1000
  accept_right <- function(lambda, u) {
    half <- lambda * 0.5
    Z <- 1
    j <- 1
    while (j < max_terms) {
      k <- j + 1
      k2 <- k * k
      Z <- Z - k2 * exp(-((k2 - 1) * half))
      if (Z > u) return(TRUE)
      j <- j + 1
      k <- j + 1
      k2 <- k * k
      Z <- Z + k2 * exp(-((k2 - 1) * half))
      if (Z < u) return(FALSE)
      j <- j + 1
    }
    Z > u
  }
  accept_left <- function(lambda, u) {
    cc <- pi_squared / (2 * lambda)
    h <- left_log_constant - 2.5 * log(lambda) - cc + 0.5 * lambda
    if (is.na(h) || h == -Inf) return(FALSE)
    log_u <- log(u)
    kappa <- lambda / pi_squared
    Z <- 1
    j <- 1
    while (j < max_terms) {
      Z <- Z - kappa * exp(-((j * j - 1) * cc))
      if (h + log(Z) > log_u) return(TRUE)
      j <- j + 1
      k <- j + 1
      k2 <- k * k
      Z <- Z + k2 * exp(-((k2 - 1) * cc))
      if (h + log(Z) < log_u) return(FALSE)
      j <- j + 1
    }
    h + log(Z) > log_u
  }
  n <- length(z)
  weight <- double(n)
  for (i in seq_len(n)) {
    R <- abs(as.double(z[i]) - as.double(eta[i]))
    if (is.na(R) || R > 1e300) {
      weight[i] <- 1 / R
      next
    }
    band <- match(TRUE, R < logistic_shift_bands$upper)
    shifted <- !is.na(band)
    if (shifted) {
      shift <- logistic_shift_bands$shift[band]
      bound <- logistic_shift_bands$bound[band]
    }
    B <- if (shifted) sqrt(R * R + shift) else R
    repeat {
      x <- stats::rnorm(1)
      y <- x * x
      u <- stats::runif(1)
      if (y == 0) {
        lambda <- B
      } else {
        s <- sqrt(y * (4 * B + y))
        d <- s + y
        d2 <- d * d
        ratio <- 4 * B * y / d2
        lambda <- if (u <= 1 / (1 + ratio)) d2 / (4 * y) else B * ratio
      }
      U <- stats::runif(1)
      if (shifted) U <- U * bound * exp(-shift / (2 * lambda))
      taken <- if (lambda > 4 / 3) accept_right(lambda, U) else
        accept_left(lambda, U)
      if (taken) break
    }
    weight[i] <- 1 / lambda
  }
  weight
}

# Probability of each observation's category (codes y in 1..K) under the
# logistic residual given the linear predictor eta, with cut = (-Inf, tau,
# Inf): the observed-category probabilities of WAIC, natively.  Its twin is
# logistic_category_prob_reference().
native_logistic_category_prob <- function(y, cut, eta) {
  stopifnot(length(eta) == length(y))
  .C("logistic_category_prob_", prob = double(length(y)), y = as.integer(y),
     cut = as.double(cut), eta = as.double(eta), n = length(y),
     k = length(cut) - 1L, NAOK = TRUE, PACKAGE = "Quillomarex")$prob
}

logistic_category_prob_reference <- function(y, cut, eta) {
  symmetric_interval_prob(stats::plogis, cut[y] - eta, cut[y + 1L] - eta)
}
