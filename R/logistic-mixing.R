# Mixing variances of the logistic link.  The logistic distribution is a
# scale mixture of normals, e ~ N(0, lambda) with lambda = (2 psi)^2 and psi
# Kolmogorov-Smirnov distributed; given the residual r = z - eta, lambda is
# drawn exactly from its full conditional by rejection (see
# src/logistic_mixing.cpp), and the sampler uses the residual precision
# 1 / lambda as the observation's weight.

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
    repeat {
      x <- stats::rnorm(1)
      y <- x * x
      u <- stats::runif(1)
      if (y == 0) {
        lambda <- R
      } else {
        s <- sqrt(y * (4 * R + y))
        d <- s + y
        d2 <- d * d
        ratio <- 4 * R * y / d2
        lambda <- if (u <= 1 / (1 + ratio)) d2 / (4 * y) else R * ratio
      }
      U <- stats::runif(1)
      taken <- if (lambda > 4 / 3) accept_right(lambda, U) else
        accept_left(lambda, U)
      if (taken) break
    }
    weight[i] <- 1 / lambda
  }
  weight
}
