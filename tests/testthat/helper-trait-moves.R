# A trait's threshold moves and its liabilities' draw alone, each from the
# chain state (the sweep runs them together in ordinal_trait_moves()).
trait_threshold_moves <- function(state, model, t, cond, expand) {
  own <- trait_view(state, model, t, cond)
  trait_view_back(state, model, t, trait_threshold_step(own$state, own$view, model, t, expand))
}

trait_liabilities <- function(state, model, t, cond) {
  own <- trait_view(state, model, t, cond)
  vs <- move_liabilities(own$state, own$view)
  state$z[model$observed[[t]], t] <- vs$z
  state
}

# The mean and sd of h = log g along the orbit of trait 1's expansion
# move from the state `start`, by brute force on a grid: trait 1's
# liabilities and predictor (less its offset `off`) times g, the rows'
# residuals divided by their scale factors `s` normal under R, and the
# Jacobian g^N.
expansion_orbit_moments <- function(start, R, off, N, s = 1, grid = seq(-1, 1, length.out = 4001)) {
  Rinv <- solve(R)
  logp <- vapply(grid, function(hh) {
    z <- start$z
    eta <- start$eta
    z[, 1] <- exp(hh) * z[, 1]
    eta[, 1] <- off + exp(hh) * (eta[, 1] - off)
    e <- (z - eta) / s
    -0.5 * sum((e %*% Rinv) * e) + N * hh
  }, 0)
  w <- exp(logp - max(logp))
  w <- w / sum(w)
  mean <- sum(w * grid)
  c(mean = mean, sd = sqrt(sum(w * (grid - mean)^2)))
}

# `steps` steps of trait 1's expansion move alone from `state`, with h =
# log g of each (the ratio of the second threshold to the start's).
expansion_orbit_chain <- function(state, model, steps = 3000) {
  start <- state
  h <- double(steps)
  for (k in seq_along(h)) {
    state <- ordinal_scale_step(state, model, 1L)
    h[k] <- log(state$tau[2] / start$tau[2])
  }
  list(state = state, h = h)
}
