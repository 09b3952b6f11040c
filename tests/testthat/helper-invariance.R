# Exact posteriors of small threshold models on a grid, and exact draws
# from them, for testing each move of the sampler on its own: a move that
# leaves the posterior invariant, applied to exact draws, gives draws of the
# same distribution.
#
# The model: y_i in 1..K, liability z_i ~ N(eta_i + mu, 1 / w_i), first
# threshold 0, flat priors on mu (when `intercept`) and on the ordered free
# thresholds t_2 < ... < t_{K-1}.

grid_posterior <- function(y, eta, w, ranges, size, intercept = FALSE) {
  edges <- lapply(ranges, function(r) seq(r[1], r[2], length.out = size + 1L))
  mids <- lapply(edges, function(e) (e[-1L] + e[-length(e)]) / 2)
  pts <- as.matrix(expand.grid(mids))
  mu <- if (intercept) pts[, 1L] else 0
  free <- pts[, (1L + intercept):ncol(pts), drop = FALSE]
  cut <- cbind(-Inf, 0, free, Inf)
  ordered <- is_ordered(free)
  logp <- double(nrow(pts))
  for (i in seq_along(y)) {
    s <- sqrt(w[i])
    hi <- stats::pnorm((cut[, y[i] + 1L] - eta[i] - mu) * s)
    lo <- stats::pnorm((cut[, y[i]] - eta[i] - mu) * s)
    logp <- logp + log(pmax(hi - lo, 0))
  }
  logp[!ordered] <- -Inf
  prob <- exp(logp - max(logp))
  prob <- prob / sum(prob)
  # the grid must hold the posterior: next to no mass on the faces where it
  # cuts the posterior off (not at a threshold's natural bound 0)
  face <- Reduce(`|`, lapply(seq_len(ncol(pts)), function(j) {
    pts[, j] >= max(pts[, j]) | (intercept && j == 1L & pts[, j] <= min(pts[, j]))
  }))
  stopifnot(sum(prob[face]) < 1e-4)
  list(points = pts, prob = prob, width = vapply(edges, function(e) e[2] - e[1], 0),
       mean = colSums(pts * prob), intercept = intercept)
}

# Independent draws: a grid cell by its mass, then a uniform point in it.
exact_draws <- function(grid, N) {
  idx <- sample.int(nrow(grid$points), N, replace = TRUE, prob = grid$prob)
  jitter <- matrix(stats::runif(N * ncol(grid$points)) - 0.5, N) %*% diag(grid$width, ncol(grid$points))
  par <- grid$points[idx, , drop = FALSE] + jitter
  free <- par[, (1L + grid$intercept):ncol(par), drop = FALSE]
  par[is_ordered(free), , drop = FALSE]
}

# Rows of free thresholds that are positive and increasing.
is_ordered <- function(free) {
  ok <- free[, 1L] > 0
  if (ncol(free) > 1L) {
    ok <- ok & rowSums(free[, -1L, drop = FALSE] <= free[, -ncol(free), drop = FALSE]) == 0
  }
  ok
}

# Liabilities given the parameters, from their truncated normals.
exact_liabilities <- function(y, eta, w, tau, mu = 0) {
  cut <- c(-Inf, tau, Inf)
  s <- 1 / sqrt(w)
  m <- eta + mu
  lo <- stats::pnorm((cut[y] - m) / s)
  hi <- stats::pnorm((cut[y + 1L] - m) / s)
  m + s * stats::qnorm(lo + stats::runif(length(y)) * (hi - lo))
}

# Applies `move(par, z)` (returning list(par, z)) `rounds` times to every
# exact draw, with an exact liability draw after each, and checks that every
# parameter and `z_stat(z)` keep their means and second moments (paired
# differences against the exact draws, within `k` standard errors), and that
# the move does move the parameters.
expect_invariant <- function(grid, draws, move, y, eta, w, z_stat, rounds = 3L, k = 4.5) {
  mu_of <- function(par) if (grid$intercept) par[1L] else 0
  tau_of <- function(par) c(0, if (grid$intercept) par[-1L] else par)
  d <- ncol(draws)
  before <- after <- matrix(NA_real_, nrow(draws), d + 1L)
  for (r in seq_len(nrow(draws))) {
    par <- draws[r, ]
    z <- exact_liabilities(y, eta, w, tau_of(par), mu_of(par))
    before[r, ] <- c(par, z_stat(z))
    for (j in seq_len(rounds)) {
      out <- move(par, z)
      par <- out$par
      z <- exact_liabilities(y, eta, w, tau_of(par), mu_of(par))
    }
    after[r, ] <- c(par, z_stat(out$z))
  }
  for (j in seq_len(d + 1L)) {
    for (power in 1:2) {
      diff <- after[, j]^power - before[, j]^power
      expect_lt(abs(mean(diff)) / (stats::sd(diff) / sqrt(length(diff))), k,
                label = sprintf("moment %d of column %d", power, j))
    }
  }
  moved <- colMeans(abs(after - before))[seq_len(d)]
  spread <- apply(before[, seq_len(d), drop = FALSE], 2, stats::sd)
  expect_true(all(moved > 0.1 * spread), label = "the move moves every parameter")
}

# Exact posterior of the sd s of a random intercept given fixed liabilities
# z = mu + u[g] + e, e ~ N(0, 1), u ~ N(0, s^2), flat prior on mu (integrated
# out), on a grid of s; `log_prior(s)` is the log prior density of s.
sd_posterior <- function(z, g, log_prior, upper = 15, size = 6000) {
  s <- (seq_len(size) - 0.5) * upper / size
  Z <- outer(as.integer(g), seq_len(nlevels(g)), `==`) * 1
  one <- rep(1, length(z))
  logp <- vapply(s, function(si) {
    S <- diag(length(z)) + si^2 * tcrossprod(Z)
    R <- chol(S)
    a <- backsolve(R, z, transpose = TRUE)
    b <- backsolve(R, one, transpose = TRUE)
    -sum(log(diag(R))) - 0.5 * log(sum(b * b)) -
      0.5 * (sum(a * a) - sum(a * b)^2 / sum(b * b))
  }, 0) + log_prior(s)
  prob <- exp(logp - max(logp))
  prob <- prob / sum(prob)
  stopifnot(sum(prob[s > 0.9 * upper]) < 1e-4)
  list(mean_sd = sum(s * prob), mean_var = sum(s^2 * prob))
}

# N location moves from `state`, checked against the exact conditional of
# the effects N(C^-1 M'Wz, C^-1), C = M'WM + pen, built by the caller from
# scratch: the largest error of a mean in standard errors, and the mean of
# (theta - centre)' C (theta - centre), chi-square with k degrees of
# freedom.  Moves that draw the effects in blocks give correlated draws;
# with `independent = FALSE` the standard errors use effective sizes.
expect_location_conditional <- function(state, model, M, pen, N, label, independent = TRUE) {
  w <- state$lambda
  C <- crossprod(M * sqrt(w)) + pen
  centre <- solve(C, crossprod(M, w * state$z))[, 1]
  k <- length(centre)
  theta <- matrix(NA_real_, N, k)
  for (i in seq_len(N)) {
    state <- move_location(state, model)
    theta[i, ] <- state$theta
  }
  dev <- sweep(theta, 2, centre)
  q <- rowSums((dev %*% C) * dev)
  n_theta <- if (independent) N else coda::effectiveSize(theta)
  n_q <- if (independent) N else coda::effectiveSize(q)
  se <- sqrt(diag(solve(C)) / n_theta)
  expect_lt(max(abs(colMeans(dev)) / se), 5, label = paste(label, ": largest |mean error| / se"))
  expect_lt(abs(mean(q) - k) / sqrt(2 * k / n_q), 4.5, label = paste(label, ": chi-square mean"))
  state
}

# Either stretch move alone.
move_stretch_intercept <- function(state, model) move_stretch(state, model, thresholds = FALSE)

move_stretch_thresholds <- function(state, model) move_stretch(state, model, intercept = FALSE)
