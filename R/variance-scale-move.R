# The variance of a random term together with its effects, with the
# liabilities integrated out: (u, v) -> (c u, c^2 v), l = log c drawn by
# slice sampling from its conditional given everything else.
#
# The other moves draw a variance with a known precision matrix (an animal
# model's pedigree) given the liabilities: its effects given them, then
# the variance given the effects or, under the half-t prior, the
# expansion's multiplier given the liabilities.  With few records per
# level the liabilities hold far more about the effects' spread than the
# categories do, and pin the variance.  Rescaling the effects with their
# variance leaves the effects' prior density unchanged up to the Jacobian
# (N(c u; 0, c^2 v A) c^q = N(u; 0, v A)), so along this direction only the
# categories' likelihood and the variance's prior remain: on the animal
# models of bench/pedigree.R the variance's effective draws per iteration
# were 1.26 (3000 animals) and 1.37 (30 000) times as many with it, at
# 7-9 % more time per iteration.  Identity terms and the sire models' small
# known-precision terms have their variance drawn with the effects
# integrated out given the liabilities (collapsed_variance_step()); the
# move is not run for them.
# It runs right before the liabilities are drawn anew, as the threshold
# and marginal steps do, which leave the liabilities behind.
#
# The log density of l (the group's invariant measure is dl), given the
# term's part d = Z u of the linear predictor:
#   loglik(eta + (c - 1) d) + log prior + log Jacobian, the last two
#   * under the half-t prior by parameter expansion (u = alpha xi, v =
#     alpha^2 t2, alpha ~ N(0, s^2)): alpha -> c alpha with xi and t2 as
#     they are, -c^2 alpha^2 / (2 s^2) + l;
#   * under the half-t prior on v itself: -(df + 1) / 2 log(1 + c^2 v /
#     (df s^2)) + l (the half-t density of sqrt(v) as a density of v, times
#     the Jacobian 2 c^2 v of v);
#   * under the inverse-gamma(a, b) prior: -2 a l - b / (c^2 v).
# The slice's interval is not stepped out (each evaluation is a pass over
# the observations): one of a fixed width placed at random about 0, then
# shrunk.  The width is adapted during the burn-in to eight times the mean
# |l| and fixed after it: about 9 sd of l's conditional, wide enough that
# the interval seldom cuts the slice, at 3.3 passes per draw (on a 3000-
# animal model; stepping out from a width of 3.4 sd took 6 for draws of
# the same spread).

# The blocks the move rescales: those with a variance of their own and a
# known precision matrix whose variance is drawn given the liabilities;
# none with nominal or scale effects, whose thresholds are not the common
# ones of the likelihood pass.
variance_scale_blocks <- function(model) {
  if (!length(model$re) || !common_thresholds(model)) return(integer(0))
  own <- own_variance_blocks(model)
  own[vapply(own, function(b) variance_given_liabilities(model, b), TRUE)]
}

move_variance_scales <- function(state, model) {
  # (a chain state from before the move has no widths yet)
  if (is.null(state$scale_width)) state$scale_width <- rep(1, length(model$re))
  for (b in variance_scale_blocks(model)) state <- variance_scale_step(state, model, b)
  state
}

# One draw of l for block b; `expanded` whether the block's variance is
# drawn by parameter expansion, so that its multiplier alpha moves with it.
variance_scale_step <- function(state, model, b, expanded = expanded_variance_block(model, b)) {
  term <- model$re[[b]]
  idx <- model$p + (term$first:term$last)
  u <- state$theta[idx]
  d <- u[term$index]
  if (!is.null(term$x)) d <- d * term$x
  sd <- model$link$probability_scale(state$lambda, model$n)
  v <- state$varcomp[b]
  log_prior <- variance_scale_prior(model, expanded, state$alpha[b], v)
  ystore <- model$sampler$ystore
  log_density <- function(l) {
    native_category_loglik(ystore, state$tau, state$eta, (exp(l) - 1) * d, sd) + log_prior(l)
  }
  width <- state$scale_width[b]
  l <- slice_1d(0, log_density, width = width, max_steps = 0L)
  c <- exp(l)
  state$theta[idx] <- c * u
  state$eta <- state$eta + (c - 1) * d
  state$varcomp[b] <- c * c * v
  if (expanded) state$alpha[b] <- c * state$alpha[b]
  if (state$iteration <= state$adapt$until) state$scale_width[b] <- 0.9 * width + 0.8 * abs(l)
  state
}

# The log prior and Jacobian of l = log c, up to a constant.
variance_scale_prior <- function(model, expanded, alpha, v) {
  prior <- model$priors$sd
  if (prior$type == "inverse_gamma") {
    a <- model$priors$shape
    b <- model$priors$scale
    return(function(l) -2 * a * l - b / (exp(2 * l) * v))
  }
  s2 <- sd_prior_scale2(model)
  if (expanded) return(function(l) -0.5 * exp(2 * l) * alpha * alpha / s2 + l)
  nu <- prior$df
  function(l) -0.5 * (nu + 1) * log1p(exp(2 * l) * v / (nu * s2)) + l
}
