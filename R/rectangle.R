# The probability that a normal vector falls in a box: X ~ N(mean, S) with
# one row of `mean` per row of records and one covariance S (d x d), the
# box (lo, hi] of each row given per dimension (bounds may be -Inf or Inf).
# An ordinal record is the interval of its category on its liability, a
# censored record the interval on one side of its bound; the records of a
# row of several traits are the box.
#
# d = 1 is exact: one normal interval, measured on its side of 0
# (symmetric_interval_prob()).  d = 2 is the sum of the box's four
# orthants of the bivariate normal distribution function
# (R/bivariate-box.R), accurate to about 1e-15 absolute, with boxes below
# 1e-5 left to the lattice rule below.  For d >= 2 the variables are taken in turn,
# the most constrained first (box_order()), and the box is the integral
# over the unit cube [0, 1]^(d - 1) of
#   e_1 e_2(w_1) ... e_d(w_1, ..., w_(d-1)),
# e_i the probability of the i-th interval given the first i - 1
# variables, each placed at the fraction w_j of its own interval's
# probability (the separation of the variables by the Cholesky factor of
# S).  The cube is integrated by a fixed lattice rule (box_rule()).  The
# rules are deterministic and draw nothing: the probabilities of a chain's
# kept draws must leave R's random-number stream as it is.
#
# Relative error of the probability (what the log-likelihood of a row
# sees), as tests/testthat/test-multi-trait-rectangle.R checks against
# independent references, for boxes of probability down to 1e-100: with
# correlations of at most 0.95 in size, below 1e-7 for d = 2 (1e-9 from
# 0.95 to 0.99, by the finer rule), 1e-5 for d = 3, 5e-5 for d = 4; for
# near-singular covariances
# (correlations up to 0.999) below 1e-6 for d = 2 (exact for two variables
# that are one) and 1e-3 for d = 3 and 4.  For d >= 5 the rule is of the
# same kind with more points, its error not checked.  A probability below
# about 1e-300 is 0.
normal_box_prob <- function(lo, hi, mean, S, integral = native_separated_box_prob) {
  mean <- as.matrix(mean)
  d <- ncol(mean)
  lo <- matrix(lo, nrow(mean), d)
  hi <- matrix(hi, nrow(mean), d)
  S <- as.matrix(S)
  if (!identical(dim(S), c(d, d))) {
    stop(sprintf("The covariance of a box probability must be %d x %d (one row and column per dimension); got %s.",
                 d, d, paste(dim(S), collapse = " x ")), call. = FALSE)
  }
  n <- nrow(mean)
  if (n == 0L) return(double(0))
  if (d == 1L) {
    s <- sqrt(S[1L, 1L])
    return(pmax(symmetric_interval_prob(stats::pnorm, (lo[, 1L] - mean[, 1L]) / s,
                                        (hi[, 1L] - mean[, 1L]) / s), 0))
  }
  if (d == 2L) return(two_record_box_prob(lo, hi, mean, S, integral))
  lattice_box_prob(lo, hi, mean, S, integral)
}

# normal_box_prob() for d >= 2 by the lattice rule.
lattice_box_prob <- function(lo, hi, mean, S, integral = native_separated_box_prob) {
  n <- nrow(mean)
  d <- ncol(mean)
  rule <- box_rule(d, needs_fine_rule(S))
  ord <- box_order(lo, hi, mean, S)
  key <- as.vector((ord - 1L) %*% d^(seq_len(d) - 1L))
  prob <- double(n)
  # rows in blocks, so that the working matrices (rows x points) stay small
  block <- max(1L, 2^18 %/% length(rule$weight))
  for (k in unique(key)) {
    rows <- which(key == k)
    o <- ord[rows[1L], ]
    L <- lower_cholesky(S[o, o, drop = FALSE])
    for (start in seq(1L, length(rows), by = block)) {
      r <- rows[start:min(length(rows), start + block - 1L)]
      b <- list(lo = lo[r, o, drop = FALSE], hi = hi[r, o, drop = FALSE], piece = seq_along(r))
      if (d == 2L) b <- split_first_interval(b$lo, b$hi, mean[r, o, drop = FALSE], L)
      p <- integral(b$lo, b$hi, mean[r[b$piece], o, drop = FALSE], L, rule)
      prob[r] <- as.vector(rowsum(p, b$piece, reorder = TRUE))
    }
  }
  prob
}

# Each row's first interval cut in three where the conditional mean of the
# second variable crosses that variable's bounds: the integrand in the
# first variable steps there when the second is nearly determined by it (a
# correlation near 1), and each piece's rule then has its ends, where its
# points crowd, at the step.  `piece` is the row of each piece.
split_first_interval <- function(lo, hi, mean, L) {
  n <- nrow(lo)
  if (L[2L, 1L] == 0) return(list(lo = lo, hi = hi, piece = seq_len(n)))
  # where mean_2 + L21 y = bound, y = (x_1 - mean_1) / L11
  at <- mean[, 1L] + L[1L, 1L] * (cbind(lo[, 2L], hi[, 2L]) - mean[, 2L]) / L[2L, 1L]
  at <- pmin(pmax(at, lo[, 1L]), hi[, 1L])
  cut1 <- pmin(at[, 1L], at[, 2L])
  cut2 <- pmax(at[, 1L], at[, 2L])
  first_lo <- c(lo[, 1L], cut1, cut2)
  first_hi <- c(cut1, cut2, hi[, 1L])
  list(lo = cbind(first_lo, rbind(lo, lo, lo)[, 2L]), hi = cbind(first_hi, rbind(hi, hi, hi)[, 2L]),
       piece = rep(seq_len(n), 3L))
}

# The integral above for rows whose variables are in the order of L's
# (lower triangular, L L' = S): at each point of the rule, the standardised
# values y_1, ..., y_(d-1) of the variables and the product of the
# conditional interval probabilities.  The first variable's interval is
# the row's own (vectors); the others' depend on the point (rows x points).
separated_box_prob <- function(lo, hi, mean, L, rule) {
  n <- nrow(mean)
  d <- ncol(mean)
  N <- length(rule$weight)
  Y <- vector("list", d - 1L)
  f <- NULL
  for (i in seq_len(d)) {
    shift <- if (i == 1L) mean[, 1L] else {
      s <- matrix(mean[, i], n, N)
      for (j in seq_len(i - 1L)) if (L[i, j] != 0) s <- s + L[i, j] * Y[[j]]
      s
    }
    e <- conditional_interval(lo[, i], hi[, i], shift, L[i, i], point = i < d)
    f <- if (is.null(f)) e$p else f * e$p
    if (i < d) {
      Y[[i]] <- interval_point(e, matrix(rule$w[, i], n, N, byrow = TRUE),
                               matrix(rule$c[, i], n, N, byrow = TRUE))
    }
  }
  rowSums(f * rep(rule$weight, each = n))
}

# separated_box_prob() compiled (src/box_probability.cpp): the same
# doubles, without the rows x points temporaries.
native_separated_box_prob <- function(lo, hi, mean, L, rule) {
  .Call("separated_box_prob_call", as.double(lo), as.double(hi), as.double(mean), as.double(L),
        as.double(rule$w), as.double(rule$c), as.double(rule$weight), PACKAGE = "Quillomarex")
}

# The interval (lo, hi] of N(shift, l^2) standardised, (a, b], and its
# probability p, measured where it is accurate: in the tail it lies in, or
# as the two halves' differences for an interval over 0.  With `point`,
# also Phi(a) and 1 - Phi(b), which interval_point() needs.  A variable
# that its predecessors determine (l = 0) has probability 1 inside, 0
# outside.
conditional_interval <- function(lo, hi, shift, l, point) {
  if (l > 0) {
    a <- (lo - shift) / l
    b <- (hi - shift) / l
  } else {
    a <- b <- shift
    a[] <- Inf
    a[which(lo < shift & shift <= hi)] <- -Inf
    b[] <- Inf
  }
  if (!point) return(list(p = pmax(symmetric_interval_prob(stats::pnorm, a, b), 0)))
  pa <- stats::pnorm(a)
  qb <- stats::pnorm(b, lower.tail = FALSE)
  p <- (0.5 - pa) + (0.5 - qb)
  up <- which(a > 0)
  p[up] <- stats::pnorm(a[up], lower.tail = FALSE) - qb[up]
  down <- which(b <= 0)
  p[down] <- stats::pnorm(b[down]) - pa[down]
  list(p = pmax(p, 0), pa = pa, qb = qb)
}

# The standardised value at fraction w of an interval's probability (c =
# 1 - w, given apart so that points close to 1 keep their precision):
# Phi(y) = Phi(a) + w p below the middle, 1 - Phi(y) = 1 - Phi(b) + c p
# above, each a sum of non-negative terms.  Values beyond +-38.5, where
# the normal tail is below the smallest double, are held there, so that a
# point of an empty interval gives finite shifts to the next variables.
interval_point <- function(e, w, c) {
  if (!is.matrix(e$p)) e <- lapply(e, function(v) matrix(v, nrow(w), ncol(w)))
  lower <- e$pa + w * e$p
  y <- lower
  below <- which(lower <= 0.5)
  y[below] <- stats::qnorm(lower[below])
  above <- which(!(lower <= 0.5))
  y[above] <- stats::qnorm(e$qb[above] + c[above] * e$p[above], lower.tail = FALSE)
  y[is.nan(y)] <- 0
  pmin(pmax(y, -38.5), 38.5)
}

# L lower triangular with L L' = S, S positive semi-definite: a pivot that
# vanishes (below 1e-12 of its variance) leaves its column 0, so that the
# variable is the value its predecessors give it.
lower_cholesky <- function(S) {
  d <- nrow(S)
  L <- matrix(0, d, d)
  for (j in seq_len(d)) {
    prev <- seq_len(j - 1L)
    v <- S[j, j] - sum(L[j, prev]^2)
    if (!(v > 1e-12 * S[j, j])) next
    L[j, j] <- sqrt(v)
    below <- seq_len(d)[-seq_len(j)]
    for (k in below) L[k, j] <- (S[k, j] - sum(L[k, prev] * L[j, prev])) / L[j, j]
  }
  L
}

# The order of each row's variables (rows x d): at each step the variable
# whose interval is the least probable given those taken before, each of
# them set at its mean truncated to its interval.  The first variables
# then carry the smallness of a small probability, where the rule is
# exact (e_1 is outside the integral), and the integrand varies least.
box_order <- function(lo, hi, mean, S) {
  n <- nrow(mean)
  d <- ncol(mean)
  ord <- matrix(0L, n, d)
  take <- function(rows, chosen, values) {
    rest <- setdiff(seq_len(d), chosen)
    if (length(rest) == 1L) {
      ord[rows, ] <<- matrix(c(chosen, rest), length(rows), d, byrow = TRUE)
      return(invisible())
    }
    m <- mean[rows, rest, drop = FALSE]
    v <- diag(S)[rest]
    if (length(chosen)) {
      B <- S[rest, chosen, drop = FALSE] %*% ordering_inverse(S[chosen, chosen, drop = FALSE])
      m <- m + (values - mean[rows, chosen, drop = FALSE]) %*% t(B)
      v <- v - rowSums(B * S[rest, chosen, drop = FALSE])
    }
    s <- matrix(sqrt(pmax(v, 0)), length(rows), length(rest), byrow = TRUE)
    a <- (lo[rows, rest, drop = FALSE] - m) / s
    b <- (hi[rows, rest, drop = FALSE] - m) / s
    p <- matrix(symmetric_interval_prob(stats::pnorm, a, b), length(rows))
    p[is.na(p)] <- 1
    pick <- max.col(-p, ties.method = "first")
    for (j in unique(pick)) {
      r <- which(pick == j)
      at <- cbind(r, j)
      x <- m[at] + s[at] * truncated_normal_mean(a[at], b[at])
      take(rows[r], c(chosen, rest[j]), cbind(values[r, , drop = FALSE], x))
    }
  }
  take(seq_len(n), integer(0), matrix(0, n, 0L))
  ord
}

# The inverse of the covariance of the variables taken, with a ridge of
# 1e-10 of the largest variance where it is singular (variables that
# others determine): it only orders the variables.
ordering_inverse <- function(S) {
  inv <- tryCatch(solve(S), error = function(e) NULL)
  if (is.null(inv)) inv <- solve(S + diag(1e-10 * max(diag(S)), nrow(S)))
  inv
}

# E(Z | a < Z <= b) for a standard normal Z; where the interval's
# probability underflows, its bound nearest 0 (0 for an empty or
# undefined interval).
truncated_normal_mean <- function(a, b) {
  out <- (stats::dnorm(a) - stats::dnorm(b)) / symmetric_interval_prob(stats::pnorm, a, b)
  bad <- which(!is.finite(out))
  near <- ifelse(abs(a[bad]) < abs(b[bad]), a[bad], b[bad])
  out[bad] <- ifelse(is.finite(near), near, 0)
  out
}

# The rule of the box integral of d variables: points of [0, 1]^(d - 1)
# (w, with c = 1 - w) and weights, built once a session, finer for a
# covariance with a correlation above 0.95 (needs_fine_rule()).  d = 2:
# the 32-point (64 finer) trapezoidal rule after the double-exponential
# map w = (1 +
# tanh(pi / 2 sinh(x))) / 2, whose derivatives vanish at both ends, so an
# unbounded interval's end (where the value of a variable goes as
# sqrt(log(1 / w))) costs no accuracy, on each of the three pieces of the
# first interval (split_first_interval()); d = 3: the Fibonacci lattice of
# 233 points (377 finer) after the same map per coordinate; d >= 4: a
# Korobov lattice (509 points for d = 4, 1021 beyond; twice as many finer)
# after the map w = t - sin(2 pi t) / (2 pi), milder, which serves the
# lattice better in three or more coordinates.
box_rules <- new.env(parent = emptyenv())

box_rule <- function(d, fine = FALSE) {
  key <- paste0(d, if (fine) "f")
  if (is.null(box_rules[[key]])) {
    box_rules[[key]] <- switch(as.character(min(d, 5L)),
      "2" = if (fine) lattice_rule(matrix(seq(0.5, 63.5) / 64, ncol = 1L), de_map(3.3))
            else lattice_rule(matrix(seq(0.5, 31.5) / 32, ncol = 1L), de_map(3.3)),
      "3" = if (fine) lattice_rule(rank1_lattice(377L, c(1L, 233L)), de_map(3))
            else lattice_rule(rank1_lattice(233L, c(1L, 144L)), de_map(3)),
      "4" = korobov_rule(if (fine) 1021L else 509L, 3L),
      "5" = korobov_rule(if (fine) 2039L else 1021L, d - 1L))
  }
  box_rules[[key]]
}

korobov_rule <- function(N, s) lattice_rule(rank1_lattice(N, korobov_generator(N, s)), sine_map)

# Whether a covariance needs the finer rule: a correlation above 0.95 in
# size, where the integrand steps more sharply.
needs_fine_rule <- function(S) {
  R <- suppressWarnings(stats::cov2cor(S))
  r <- abs(R[lower.tri(R)])
  any(!is.finite(r)) || any(r > 0.95)
}

# The points k z / N mod 1 (k = 0, ..., N - 1), shifted by 1 / (2N).
rank1_lattice <- function(N, z) {
  ((outer(0:(N - 1L), z) %% N) + 0.5) / N
}

# The generator (1, a, a^2, ...) mod N of s coordinates with the least
# P_2 (the worst-case error of the lattice for periodic integrands with
# square-integrable second mixed derivatives), over a in 2..N/2.
korobov_generator <- function(N, s) {
  k <- 0:(N - 1L)
  best <- Inf
  pick <- 1L
  for (a in 2:(N %/% 2L)) {
    z <- rep(1, s)
    for (j in seq_len(s)[-1L]) z[j] <- (z[j - 1L] * a) %% N
    v <- rep(1, N)
    for (zj in z) {
      x <- ((k * zj) %% N) / N
      v <- v * (1 + 2 * pi^2 * (x * x - x + 1 / 6))
    }
    crit <- sum(v)
    if (crit < best) {
      best <- crit
      pick <- a
    }
  }
  z <- rep(1L, s)
  for (j in seq_len(s)[-1L]) z[j] <- as.integer((z[j - 1L] * pick) %% N)
  z
}

# A rule from points t of the unit cube and a map of each coordinate:
# the mapped points w, their complements c and the weights (the product of
# the map's derivatives over the number of points).
lattice_rule <- function(t, map) {
  m <- map(t)
  weight <- apply(matrix(m$dw, nrow(t)), 1L, prod) / nrow(t)
  keep <- weight > 0
  list(w = m$w[keep, , drop = FALSE], c = m$c[keep, , drop = FALSE], weight = weight[keep])
}

# w = (1 + tanh(pi / 2 sinh(x))) / 2 for x = T (2 t - 1).
de_map <- function(T) {
  function(t) {
    x <- T * (2 * t - 1)
    s <- pi / 2 * sinh(x)
    list(w = 1 / (1 + exp(-2 * s)), c = 1 / (1 + exp(2 * s)),
         dw = T * pi / 2 * cosh(x) / cosh(s)^2)
  }
}

sine_map <- function(t) {
  list(w = t - sin(2 * pi * t) / (2 * pi), c = (1 - t) - sin(2 * pi * (1 - t)) / (2 * pi),
       dw = 1 - cos(2 * pi * t))
}

# The interval (lo, hi] of each row's observed category of ordinal trait t.
category_bounds <- function(model, t, rows, tau) {
  y <- model$y[[t]][rows]
  # thresholds of each row's own (R/trait-nominal-scale.R)
  cut <- model$row_cuts[[t]]
  if (!is.null(cut)) return(list(lo = cut[cbind(y, rows)], hi = cut[cbind(y + 1L, rows)]))
  cut <- c(-Inf, tau[model$tau_cols[[model$traits[t]]]], Inf)
  list(lo = cut[y], hi = cut[y + 1L])
}
