# Plain-R models of the native kernels, written step by step in the order
# the kernels promise.  R's runif, rgamma, pnorm and qnorm call the same
# host functions, so the kernels must match these with identical().

ref_Phi <- function(x) pnorm(x, 0, 1)

# Category index (0-based) of code c, or NA when nothing matches.
ref_category <- function(c, codes, top, bottom, ncat) {
  if (c == top) return(ncat - 1)
  if (c == bottom) return(0)
  found <- NA
  if (ncat > 2) for (k in 1:(ncat - 2)) if (codes[k + 1] == c) found <- k
  found
}

ref_acum <- function(y, z, codes, top, bottom, ncat, prob, eta, tau, sd) {
  n <- length(y)
  loglik <- 0
  for (i in seq_len(n)) {
    u <- runif(1)
    s <- sd[if (length(sd) == 1) 1 else i]
    k <- ref_category(y[i], codes, top, bottom, ncat)
    if (!is.na(k)) {
      F <- function(t) pnorm(t, eta[i], s)
      P <- function(t) ref_Phi((t - eta[i]) / s)
      if (k == ncat - 1) {
        t <- tau[ncat - 1]
        p <- F(t) + u * (1 - F(t))
        pr <- 1 - P(t)
      } else if (k == 0) {
        p <- u * F(tau[1])
        pr <- P(tau[1])
      } else {
        lo <- tau[k]; hi <- tau[k + 1]
        p <- F(lo) + u * (F(hi) - F(lo))
        pr <- P(hi) - P(lo)
      }
      z[i] <- qnorm(p, eta[i], s)
      prob[i] <- pr
    }
    loglik <- loglik + log(prob[i])
  }
  list(z = z, prob = prob, loglik = loglik)
}

ref_probtau <- function(y, prob, prob_new, codes, top, bottom, ncat, eta,
                        tau, tau_new, scale = NULL) {
  for (i in seq_along(y)) {
    k <- ref_category(y[i], codes, top, bottom, ncat)
    if (is.na(k)) next
    P <- function(t) {
      if (is.null(scale)) ref_Phi(t - eta[i]) else ref_Phi((t - eta[i]) / scale[i])
    }
    one <- function(th) {
      if (k == ncat - 1) 1 - P(th[ncat - 1])
      else if (k == 0) P(th[1])
      else P(th[k + 1]) - P(th[k])
    }
    prob[i] <- one(tau)
    prob_new[i] <- one(tau_new)
  }
  list(prob = prob, prob_new = prob_new)
}

ref_calcp <- function(tau, tau_new, sd, nthr) {
  if (nthr <= 0) return(double(0))
  j <- seq_len(nthr)   # 1-based row j is inner entry k = j, at R index j + 1
  c(ref_Phi((tau[j + 2] - tau[j + 1]) / sd),
    ref_Phi((tau_new[j] - tau[j + 1]) / sd),
    ref_Phi((tau_new[j + 2] - tau_new[j + 1]) / sd),
    ref_Phi((tau[j] - tau_new[j + 1]) / sd))
}

ref_taun <- function(tau_new, tau, sd, moved) {
  for (k in seq_len(max(moved, 0))) {
    lo <- tau_new[k]           # entry k - 1, 0-based
    hi <- tau[k + 2]           # entry k + 1
    a <- pnorm(lo, tau[k + 1], sd)
    b <- pnorm(hi, tau[k + 1], sd)
    u <- runif(1)
    p <- (b - a) * u + a
    tau_new[k + 1] <- qnorm(p, tau[k + 1], sd)
  }
  tau_new
}

ref_gslambda <- function(lambda, nu, z, x, beta, n, p) {
  a <- (nu + 1) * 0.5
  for (i in seq_len(max(n, 0))) {
    s <- 0
    for (j in seq_len(max(p, 0))) s <- s + x[i + (j - 1) * n] * beta[j]
    e <- z[i] - s
    c <- 1 / ((e * e + nu) * 0.5)
    lambda[i] <- rgamma(1, shape = a, scale = c)
  }
  lambda
}

ref_part <- function(ainv, q, u, varcomp, a0, b0, nblock, first, last) {
  for (b in seq_len(max(nblock, 0))) {
    f <- first[b]; l <- last[b]
    s <- 0
    K <- 0
    if (f <= l) {
      for (r in f:l) {
        t <- 0
        for (c in f:l) t <- t + ainv[(r - 1) + (c - 1) * q + 1] * u[c]
        s <- s + t * u[r]
      }
      K <- l - f + 1
    }
    a <- ((a0 + a0) + K) * 0.5
    sc <- 1 / ((s + (b0 + b0)) * 0.5)
    varcomp[b] <- 1 / rgamma(1, shape = a, scale = sc)
  }
  varcomp
}

ref_vua <- function(factor, mat, last, first, nrow, nblock) {
  if (nrow <= 0) return(mat)
  for (b in seq_len(max(nblock, 0))) {
    if (first[b] > last[b]) next
    for (j in first[b]:last[b]) {
      idx <- (j - 1) * nrow + seq_len(nrow)
      mat[idx] <- mat[idx] * factor[b]
    }
  }
  mat
}

# Run `kernel` and `reference` from the same seed; return both results and
# both streams' next state so a test can compare them with identical().
with_same_seed <- function(kernel, reference, seed = 1) {
  set.seed(seed)
  got <- kernel()
  got_seed <- .Random.seed
  set.seed(seed)
  want <- suppressWarnings(reference())  # R warns where NaN is produced
  want_seed <- .Random.seed
  list(got = got, want = want, got_seed = got_seed, want_seed = want_seed)
}

expect_same_draws <- function(kernel, reference, seed = 1) {
  r <- with_same_seed(kernel, reference, seed)
  expect_identical(r$got, r$want)
  expect_identical(r$got_seed, r$want_seed)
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

# The observed-category probabilities under the logistic residual in plain R.
logistic_category_prob_reference <- function(y, cut, eta) {
  symmetric_interval_prob(stats::plogis, cut[y] - eta, cut[y + 1L] - eta)
}
