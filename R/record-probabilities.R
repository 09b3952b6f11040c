# The probability of each row's records given the linear predictor, the
# residual covariance and the thresholds (the log-likelihood of log_lik(),
# loo() and WAIC): the values' normal density, and given them the box of
# the interval records (R/rectangle.R), integrated over the mixing weights
# where some trait has them.

# Each row's probability (density, for the Gaussian records, on the scale
# of the data) of its records given the linear predictor, the residual
# covariance and the thresholds: the uncensored Gaussian records' normal
# density, and the probability given them of the intervals of the other
# records, the ordinal categories and the censored records': the box of
# their intervals under the conditional normal of their liabilities
# (normal_box_prob(), R/rectangle.R), for any number of them.  `mix`
# (trait_mixing_nodes()), where some ordinal traits have logit or t links:
# the probability of one or two such records is integrated over their
# mixing weights (mixed_ordinal_prob()); NA for a row with three or more
# records of which some have mixing weights.  `extra`: the rows' nominal
# and scale effects (row_extra()), NULL for none.
record_probabilities <- function(model, eta, R, tau, mix = NULL, extra = NULL) {
  log_jacobian <- 0
  if (!is.null(extra)) {
    std <- standardized_records(model, eta, tau, extra)
    model <- std$model
    eta <- std$eta
    log_jacobian <- std$log_jacobian
  }
  n <- model$n
  nt <- length(model$traits)
  kinds <- matrix(record_kind_matrix(model), n)
  unit <- unit_variance_traits(model)
  key <- as.vector(kinds %*% 3^(seq_len(nt) - 1L))
  prob <- double(n)
  for (pattern in unique(key)) {
    rows <- which(key == pattern)
    kind <- kinds[rows[1L], ]
    # the records known by their values, and those known by an interval
    # (ordinal categories, censored values), the unit-variance traits' first
    g <- which(kind == 1L)
    interval <- which(kind == 2L)
    o <- c(intersect(interval, unit), setdiff(interval, unit))
    logp <- double(length(rows))
    mean_o <- eta[rows, o, drop = FALSE]
    cov_o <- R[o, o, drop = FALSE]
    if (length(g)) {
      Y <- vapply(g, function(t) model$y[[t]][rows], double(length(rows)))
      if (length(rows) == 1L) Y <- matrix(Y, 1L)
      D <- Y - eta[rows, g, drop = FALSE]
      Rg <- chol(R[g, g, drop = FALSE])
      W <- D %*% backsolve(Rg, diag(length(g)))
      logp <- -0.5 * rowSums(W * W) - sum(log(diag(Rg))) - length(g) / 2 * log(2 * pi) -
        sum(log(model$y_scale[g]))
      if (length(o)) {
        B <- R[o, g, drop = FALSE] %*% chol2inv(Rg)
        mean_o <- mean_o + D %*% t(B)
        cov_o <- cov_o - B %*% R[g, o, drop = FALSE]
      }
    }
    mixed <- length(o) && any(!vapply(mix[o], is.null, TRUE))
    if (mixed && length(o) <= 2L) {
      logp <- logp + log(mixed_ordinal_prob(model, o, rows, tau, eta, mean_o - eta[rows, o, drop = FALSE],
                                            cov_o, mix, none_gaussian = !length(g)))
    } else if (mixed) {
      logp <- NA_real_
    } else if (length(o)) {
      bounds <- lapply(o, function(t) record_bounds(model, t, rows, tau))
      lo <- matrix(vapply(bounds, `[[`, double(length(rows)), "lo"), length(rows))
      hi <- matrix(vapply(bounds, `[[`, double(length(rows)), "hi"), length(rows))
      logp <- logp + log(normal_box_prob(lo, hi, mean_o, cov_o))
    }
    prob[rows] <- exp(logp)
  }
  prob * exp(-log_jacobian)
}

# The interval (lo, hi] of each row's record of trait t: its observed
# category for an ordinal trait, its censoring interval for a censored
# record (all `rows` censored).
record_bounds <- function(model, t, rows, tau) trait_models_of(model)[[t]]$interval_bounds(model, t, rows, tau)

# The probability of the rows' records of the ordinal (and censored) traits
# `o` (one or two) given the uncensored Gaussian ones, some of `o` with
# mixing weights.  Given the weights the scaled residuals s_o = sqrt(lambda_o) e_o are normal
# with mean `shift` (rows x traits) and covariance `cov_o`, and the
# weights are independent of the Gaussian records (whose own weights are
# 1), so the probability is the integral over the weights' prior of the
# normal probability of the scaled interval: the product rule of each
# trait's quadrature nodes (trait_mixing_nodes(), the coarser ones for
# two ordinal records).  A single ordinal
# record without Gaussian ones has its link's probability exactly.
mixed_ordinal_prob <- function(model, o, rows, tau, eta, shift, cov_o, mix, none_gaussian) {
  b <- lapply(o, function(t) {
    bd <- record_bounds(model, t, rows, tau)
    list(lo = bd$lo - eta[rows, t], hi = bd$hi - eta[rows, t])
  })
  if (length(o) == 1L && none_gaussian) {
    return(symmetric_interval_prob(mix[[o]]$cdf, b[[1L]]$lo, b[[1L]]$hi))
  }
  # the product rule of two traits on the coarser nodes
  nodes <- lapply(o, function(t) {
    if (is.null(mix[[t]])) list(lambda = 1, weight = 1) else if (length(o) == 2L) mix[[t]]$coarse else mix[[t]]
  })
  grid <- expand.grid(lapply(nodes, function(nd) seq_along(nd$lambda)))
  total <- double(length(rows))
  scaled <- function(bd, l) list(lo = sqrt(l) * bd$lo, hi = sqrt(l) * bd$hi)
  for (k in seq_len(nrow(grid))) {
    at <- as.integer(grid[k, ])
    w <- prod(vapply(seq_along(o), function(j) nodes[[j]]$weight[at[j]], 0))
    l <- vapply(seq_along(o), function(j) nodes[[j]]$lambda[at[j]], 0)
    if (length(o) == 1L) {
      s <- sqrt(cov_o[1L, 1L])
      bd <- scaled(b[[1L]], l[1L])
      p <- symmetric_interval_prob(stats::pnorm, (bd$lo - shift[, 1L]) / s, (bd$hi - shift[, 1L]) / s)
    } else {
      p <- rectangle_prob(scaled(b[[1L]], l[1L]), scaled(b[[2L]], l[2L]), shift, cov_o, model$quadrature)
    }
    total <- total + w * p
  }
  total
}

# P(lo1 < X1 <= hi1, lo2 < X2 <= hi2) for X ~ N(mean (rows x 2), S): the
# integral over u = Phi((x1 - m1) / s1) between its bounds of the
# conditional probability of the second interval, by the quadrature `rule`
# (about 1e-4 relative with 20 points): the two-record rectangles of
# mixed_ordinal_prob(), evaluated at every pair of mixing nodes, where the
# finer normal_box_prob() would cost ten times as much.
rectangle_prob <- function(b1, b2, mean, S, rule) {
  s1 <- sqrt(S[1L, 1L])
  beta <- S[1L, 2L] / S[1L, 1L]
  s2 <- sqrt(S[2L, 2L] - beta * S[1L, 2L])
  ua <- stats::pnorm((b1$lo - mean[, 1L]) / s1)
  ub <- stats::pnorm((b1$hi - mean[, 1L]) / s1)
  total <- double(nrow(mean))
  for (k in seq_along(rule$nodes)) {
    u <- ua + (ub - ua) * rule$nodes[k]
    x1 <- mean[, 1L] + s1 * stats::qnorm(u)
    m2 <- mean[, 2L] + beta * (x1 - mean[, 1L])
    total <- total + rule$weights[k] *
      symmetric_interval_prob(stats::pnorm, (b2$lo - m2) / s2, (b2$hi - m2) / s2)
  }
  total * (ub - ua)
}

# Gauss-Legendre nodes and weights on (0, 1) (Golub and Welsch 1969).
gauss_legendre <- function(m) {
  k <- seq_len(m - 1L)
  b <- k / sqrt(4 * k * k - 1)
  J <- matrix(0, m, m)
  J[cbind(k, k + 1L)] <- b
  J[cbind(k + 1L, k)] <- b
  e <- eigen(J, symmetric = TRUE)
  ord <- order(e$values)
  list(nodes = (e$values[ord] + 1) / 2, weights = e$vectors[1L, ord]^2)
}
