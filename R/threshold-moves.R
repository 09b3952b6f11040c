# The moves of the thresholds: the Metropolis-Hastings step with the
# liabilities integrated out, and the stretch moves of the intercept and
# the thresholds with the liabilities held at their relative places.

# Next to the stretch moves, the Metropolis-Hastings step of the thresholds
# adds nothing measurable to their mixing (the effective sample sizes of
# 4000 draws were the same with it, every 5th or 20th time, or never, at
# n = 600 and 10^4) and costs a quarter of an iteration.  With them it runs
# in every `threshold_step_every`-th iteration (its proposal adapting over
# the steps of the burn-in).
threshold_step_every <- 10L

move_thresholds_now_and_then <- function(state, model) {
  if (state$iteration %% threshold_step_every != 0L) return(state)
  move_thresholds(state, model)
}

# Metropolis-Hastings move of the free thresholds (liabilities integrated
# out), with the proposal deviation adapted during burn-in.
move_thresholds <- function(state, model) {
  mh <- update_thresholds(model, state$tau, state$eta, state$lambda, state$sd_prop,
                          scale_sd = state$scale_sd)
  state$tau <- mh$tau
  adapt_threshold_proposal(state, mh$accepted)
}

# Metropolis-Hastings step of the free thresholds: proposal from truncated
# normals, likelihood ratio from the category probabilities under both
# sets, and the proposal's truncation masses for the forward and the
# reverse move.  Each threshold is proposed between its proposed lower and
# its current upper neighbour, so the reverse move draws tau[k] below the
# proposed tau_new[k + 1]: where some current tau[k] is at or above it, the
# reverse move cannot return to the current thresholds, the Hastings ratio
# is 0 and the proposal is rejected.
update_thresholds <- function(model, tau, eta, lambda, sd_prop, scale_sd = NULL) {
  sp <- model$sampler
  K <- model$K
  link <- model$link
  tau_ext <- c(tau, Inf)
  proposal <- native_propose_thresholds(link$kernel, c(0, double(K - 2L)), tau_ext,
                                        sd_prop, link$threshold_count(K))
  nt <- K - 2L
  reachable <- nt < 2L || all(tau[2:nt] < proposal[3:(nt + 1L)])
  if (!reachable) return(list(tau = tau, accepted = FALSE))
  # scale effects give every observation a scale of its own
  scale <- link$probability_scale(lambda, model$n)
  kernel <- link$probability_kernel
  if (!is.null(scale_sd)) {
    scale <- if (is.null(scale)) scale_sd else scale * scale_sd
    kernel <- "per_observation"
  }
  pr <- sampler_two_set_probabilities(kernel, sp$ystore, sp$codes, K, 1L, K,
                                      eta, tau, proposal, scale, prob = eta, prob_new = eta)
  bounds <- native_truncation_terms(link$kernel, tau_ext, c(proposal, Inf), sd_prop, nt)
  forward <- bounds[seq_len(nt)] - bounds[nt + seq_len(nt)]
  reverse <- bounds[2L * nt + seq_len(nt)] - bounds[3L * nt + seq_len(nt)]
  # a truncation mass that rounds to 0 or below (far in a tail) leaves no
  # usable Hastings ratio: reject rather than take logarithms of it
  if (any(!(forward > 0)) || any(!(reverse > 0))) return(list(tau = tau, accepted = FALSE))
  log_ratio <- native_log_ratio_sum(pr$prob_new, pr$prob) +
    sum(log(forward)) - sum(log(reverse))
  accept <- is.finite(log_ratio) && log(stats::runif(1)) < log_ratio
  list(tau = if (accept) proposal else tau, accepted = accept)
}

# The stretch moves: of the intercept (when the model has one) and of the
# thresholds, the sweep running both, one after the other, with the
# liabilities formed once at the end.  Both hold the liabilities at their
# relative positions under the thresholds the move starts from (the
# relative positions in their categories' intervals), which the intercept
# stretch leaves as they are, so the threshold stretch starts from the same
# ones.
move_stretch <- function(state, model, intercept = TRUE, thresholds = TRUE) {
  from <- state$tau
  icpt <- model$intercept
  w <- residual_precision(model, state)
  if (intercept && !is.na(icpt)) {
    delta <- intercept_shift(model, state$z, from, state$eta, state$theta[icpt], w)
    state$tau[-1L] <- state$tau[-1L] + delta
    state$eta <- state$eta + delta
    state$theta[icpt] <- state$theta[icpt] + delta
  }
  if (thresholds) state$tau <- stretched_thresholds(model, state$z, from, state$tau, state$eta, w)
  state$z <- native_stretch_write_back(model$sampler, model$K, state$z, from, state$tau)
  state
}

# Stretch move of each free threshold together with the liabilities of its
# two adjacent categories.  The liabilities of the category below are held
# at their relative position f in (t[k-1], t[k]], those of the category above
# at their relative position in (t[k], t[k+1]] (or at their distance above
# t[k] for the highest category), and t[k] is updated in these coordinates.
# Its conditional density there is
#   exp(-Q(t) / 2) (t - t[k-1])^n_below (t[k+1] - t)^n_above,
# the second factor being the Jacobian of the map from relative positions
# back to liabilities, with Q quadratic in t because every liability is
# linear in t.  A few random-walk Metropolis steps on that density (each
# O(1) once Q's coefficients are summed) move the threshold by about its
# posterior spread, which a threshold pinned between liabilities cannot.
#
# The thresholds 2..K-1 are moved one after the other, given the
# liabilities' relative positions under `from`,
# `tau` being the thresholds they start from (`from` after an intercept
# stretch).
stretched_thresholds <- function(model, z, from, tau, eta, w, steps = 6L) {
  K <- model$K
  sums <- stretch_sums(model, z, from, eta, w)
  top_w <- sums$top_w
  top_b <- sums$top_b
  sums <- sums$sums
  sp <- model$sampler
  n_cat <- sp$n_by_category
  for (k in 2:(K - 1L)) {
    lo <- tau[k - 1L]
    hi <- if (k < K - 1L) tau[k + 1L] else Inf
    # residuals of category k are lo (1 - r) + t r - eta, those of k + 1 are
    # t (1 - r) + hi r - eta (or t + d - eta at the top): Q(t) = A t^2 + 2 B t + C
    A <- sums[k, 1L]
    B <- lo * sums[k, 2L] - sums[k, 4L]
    if (is.finite(hi)) {
      A <- A + sums[k + 1L, 3L]
      B <- B + hi * sums[k + 1L, 2L] - sums[k + 1L, 5L]
    } else {
      A <- A + top_w
      B <- B + top_b
    }
    n_lo <- n_cat[k]
    n_hi <- if (is.finite(hi)) n_cat[k + 1L] else 0
    log_density <- function(t) {
      -0.5 * (A * t * t + 2 * B * t) + n_lo * log(t - lo) +
        (if (n_hi > 0) n_hi * log(hi - t) else 0)
    }
    tau[k] <- random_walk_1d(tau[k], log_density, 2 / sqrt(A), steps,
                             function(t) t > lo && t < hi)
  }
  tau
}

# The sums that make the threshold stretch's quadratic forms, from the
# liabilities z at their relative positions under the thresholds `from`
# and the predictor eta: row c of `sums` (category c, row 1 unused) holds
# sum w r^2, sum w r (1 - r), sum w (1 - r)^2, sum w r eta and
# sum w (1 - r) eta over the middle category's observations; top_w and
# top_b are sum w and sum w (d - eta) over the top category's.  The sums by
# category are differences of running sums at the category ends (the
# middle observations are stored by category), and with one weight for
# all its sums are its multiples.
stretch_sums <- function(model, z, from, eta, w) {
  sp <- model$sampler
  K <- model$K
  out <- native_stretch_sums(sp, K, z, eta, from, w)
  s <- out$sums
  if (length(w) == 1L) {
    s[, 1L] <- w * sp$n_by_category[-c(1L, K)]
    s[, 5L] <- w * s[, 5L]
  }
  list(sums = rbind(0, cbind(s[, 3L], s[, 2L] - s[, 3L], s[, 1L] - 2 * s[, 2L] + s[, 3L],
                             s[, 4L], s[, 5L] - s[, 4L])),
       top_w = out$top[1L], top_b = out$top[2L])
}

# Stretch move of the intercept.  The intercept and every threshold above
# the first move together by delta; the liabilities of the lowest category
# stay where they are, those of the second category keep their relative
# position in (0, t[2]] and all higher ones move by delta.  (This is the
# stretch move of the first threshold in the equivalent model without an
# intercept whose first threshold is free.)  In these coordinates delta has
# the density exp(-Q(delta) / 2) (t[2] + delta)^n_2, Q quadratic in delta
# through the residuals of the two lowest categories, since the others do
# not change; a few random-walk Metropolis steps draw from it.
#
# intercept_shift() draws delta; the second category's relative positions
# are those of its liabilities z under the thresholds `tau`.
intercept_shift <- function(model, z, tau, eta, intercept, w, steps = 6L) {
  sp <- model$sampler
  second <- sp$second_index
  sums <- native_intercept_stretch_sums(sp, z, eta, tau, w)
  # residuals: e1 - delta (lowest), e2 - delta (1 - r) (second)
  A <- (if (length(w) == 1L) w * length(sp$first_index) else sums[1L]) + sums[2L] + sp$beta_prec
  B <- -sums[3L] - sums[4L] + sp$beta_prec * intercept
  n2 <- length(second)
  log_density <- function(delta) {
    -0.5 * (A * delta * delta + 2 * B * delta) + n2 * log(tau[2L] + delta)
  }
  random_walk_1d(0, log_density, 2 / sqrt(A), steps, function(d) tau[2L] + d > 0)
}

# A few random-walk Metropolis steps on a one-dimensional density known up
# to a constant, restricted to where `inside` holds.
random_walk_1d <- function(x, log_density, step, steps, inside) {
  moves <- step * stats::rnorm(steps)
  log_u <- log(stats::runif(steps))
  current <- log_density(x)
  for (j in seq_len(steps)) {
    cand <- x + moves[j]
    if (inside(cand)) {
      proposed <- log_density(cand)
      if (log_u[j] < proposed - current) {
        x <- cand
        current <- proposed
      }
    }
  }
  x
}
