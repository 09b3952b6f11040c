# The moves of each trait of a multi-trait model given the other traits:
# its missing and censored records, its threshold moves and liabilities
# (the single-trait moves run on the trait's view, with the conditional
# mean and variance given the others and the trait's own link), and the
# expansion step of a trait whose residual variance is fixed.

# Trait t's single-trait link given the others, and the weights its moves
# take (lambda_t / v): its own link for a trait with mixing weights, the
# normal link of the conditional variance v otherwise (the priors of the
# random terms keep the model's unit, `sd_prior_unit`).
conditional_trait_link <- function(model, t, state, v, rows = seq_len(model$n)) {
  link <- model$trait_links[[t]]
  if (!is.null(link$mixing) && !is.null(state$lambda)) {
    return(list(link = link, lambda = state$lambda[rows, t] / v))
  }
  list(link = normal_link(v), lambda = NULL)
}

# Every trait's missing records and liabilities in turn, each given the
# others; for an ordinal trait first its thresholds (with `expand` the
# stretch of each threshold with its neighbouring liabilities, and the
# Metropolis-Hastings step in every threshold_step_every-th iteration;
# otherwise that step every iteration), then its liabilities.
mt_move_liabilities <- function(state, model, expand = TRUE) {
  cond <- residual_conditionals(state$R)
  if (is.null(state$z)) {
    state$z <- vapply(seq_along(model$traits), function(t) {
      model$trait_models[[t]]$latent_start(model, t, state$eta)
    }, double(model$n))
    if (model$n == 1L) state$z <- matrix(state$z, 1L)
  }
  for (t in seq_along(model$traits)) state <- model$trait_models[[t]]$moves(state, model, t, cond[[t]], expand)
  state
}

# Trait t's missing records and censored records from their conditional
# given the other traits.
# `m`: the trait's conditional mean, if the caller has it.
draw_unordered_records <- function(state, model, t, cond, m = NULL) {
  missing <- model$missing[[t]]
  codes <- trait_censoring(model, t)
  if (!length(missing) && is.null(codes)) return(state)
  if (is.null(m)) m <- conditional_mean(state, t, cond)
  sd <- sqrt(cond$var)
  D <- residual_row_weights(state)
  if (!is.null(D)) sd <- sd / sqrt(D[, t])
  if (length(missing)) {
    state$z[missing, t] <- m[missing] + (if (length(sd) > 1L) sd[missing] else sd) * stats::rnorm(length(missing))
  }
  if (!is.null(codes)) {
    state$z[, t] <- censored_liabilities(state$z[, t], m, sd, codes, model$y[[t]])
  }
  state
}

# Ordinal trait t's view state given the other traits: its observed rows'
# liabilities, conditional means and weights, thresholds and proposals
# (and nominal and scale effects), with its single-trait link.
trait_view_state <- function(state, model, t, cond, m = conditional_mean(state, t, cond)) {
  j <- match(t, model$ordinal)
  obs <- model$observed[[t]]
  own <- conditional_trait_link(model, t, state, cond$var, obs)
  cols <- model$tau_cols[[model$traits[t]]]
  vs <- list(chain = state$chain, iteration = state$iteration, z = state$z[obs, t], eta = m[obs],
             tau = state$tau[cols], lambda = own$lambda, sd_prop = state$sd_prop[j],
             adapt = state$adapt[[j]])
  if (!is.null(state$scale_sd) && !is.null(model$trait_scale[[t]])) vs$scale_sd <- state$scale_sd[obs, t]
  if (!is.null(model$trait_nominal[[t]])) {
    vs$nominal <- state$nominal[[t]]
    vs$ns_prop <- state$ns_prop[[t]]
    icpt <- model$intercept[[t]]
    vs$theta <- if (!is.na(icpt)) state$theta[icpt] else double(0)
  }
  list(state = vs, link = own$link)
}

# The view state's liabilities, thresholds and proposals back in the
# chain state.
trait_view_back <- function(state, model, t, vs) {
  j <- match(t, model$ordinal)
  state$z[model$observed[[t]], t] <- vs$z
  state$tau[model$tau_cols[[model$traits[t]]]] <- vs$tau
  state$sd_prop[j] <- vs$sd_prop
  state$adapt[[j]] <- vs$adapt
  if (!is.null(model$trait_nominal[[t]])) {
    state$nominal[[t]] <- vs$nominal
    state$ns_prop[[t]][names(vs$ns_prop)] <- vs$ns_prop
    icpt <- model$intercept[[t]]
    # the first block's moves of the intercept carry the trait's whole
    # linear predictor with them
    if (!is.na(icpt) && vs$theta != state$theta[icpt]) {
      state$eta[, t] <- state$eta[, t] + (vs$theta - state$theta[icpt])
      state$theta[icpt] <- vs$theta
    }
  }
  state
}

# Ordinal trait t's moves given the other traits: with `expand` the
# stretch of each threshold with its neighbouring liabilities and the
# Metropolis-Hastings step in every threshold_step_every-th iteration
# (otherwise that step every iteration), or the blocks of its nominal
# effects; its scale effects' step; then its liabilities from their
# truncated conditionals.  The threshold and scale steps integrate the
# trait's latent records out, so that a trait with nominal or scale
# effects draws its missing records after them.
ordinal_trait_moves <- function(state, model, t, cond, expand) {
  late <- trait_has_extra(model, t)
  # the conditional mean depends on the other traits only (until a step of
  # the trait's own effects moves it)
  m <- conditional_mean(state, t, cond)
  if (!late) state <- draw_unordered_records(state, model, t, cond, m)
  own <- trait_view(state, model, t, cond, m)
  own$state <- trait_threshold_step(own$state, own$view, model, t, expand)
  state <- trait_view_back(state, model, t, own$state)
  if (!is.null(model$trait_scale[[t]])) {
    state <- trait_scale_step(state, model, t, cond)
    state <- draw_unordered_records(state, model, t, cond)
    # the scale factors move the trait's conditional mean and sd
    own <- trait_view(state, model, t, cond)
  } else if (late) {
    state <- draw_unordered_records(state, model, t, cond)
  }
  vs <- move_liabilities(own$state, own$view)
  state$z[model$observed[[t]], t] <- vs$z
  state
}

# A Gaussian trait's draws given the others: its scale effects' step (its
# missing and censored records integrated out), then those records.
gaussian_trait_moves <- function(state, model, t, cond, expand) {
  if (!is.null(model$trait_scale[[t]])) state <- trait_scale_step(state, model, t, cond)
  draw_unordered_records(state, model, t, cond)
}

# Ordinal trait t's view and view state given the others.
trait_view <- function(state, model, t, cond, m = conditional_mean(state, t, cond)) {
  view <- model$views[[t]]
  own <- trait_view_state(state, model, t, cond, m)
  view$link <- own$link
  list(view = view, state = own$state)
}

# The threshold moves of a trait's view state.
trait_threshold_step <- function(vs, view, model, t, expand) {
  if (view$K <= 2L && is.null(model$trait_nominal[[t]])) return(vs)
  if (!is.null(model$trait_nominal[[t]])) return(move_nominal_thresholds(vs, view))
  if (!expand) return(move_thresholds(vs, view))
  from <- vs$tau
  vs$tau <- stretched_thresholds(view, vs$z, from, from, vs$eta, residual_precision(view, vs))
  vs$z <- native_stretch_write_back(view$sampler, view$K, vs$z, from, vs$tau)
  move_thresholds_now_and_then(vs, view)
}

# The scale move of each ordinal trait t in turn: its liabilities, its
# thresholds and its effects (fixed and random) multiplied by one g > 0,
# which keeps every liability in its category (the first threshold is 0)
# and leaves the other traits, R, the covariance matrices and the trait's
# offset as they are (its residuals are then g a - offset, a the residuals
# with the offset put back, which changes A and B only).
# Along that orbit, under the invariant measure dg / g with Jacobian g^N
# (N the quantities scaled), the density of g is
#   g^N exp(-(A g^2 + 2 B g) / 2) / g,
# A and B the coefficients of the normal densities in g: the residuals
# (the trait's own, A, and its cross-products with the other traits'
# through R^-1, B), the random effects under their variances or
# covariance matrices (a correlated set's blocks of other traits give B)
# and the fixed effects under a proper prior.  g is drawn by slice sampling
# on log g from g = 1, which leaves that density invariant (the
# single-trait scale move's g^2 ~ Gamma(N / 2, A / 2) is the case B = 0).
mt_move_ordinal_scale <- function(state, model) {
  for (t in unit_variance_traits(model)) state <- ordinal_scale_step(state, model, t)
  state
}

ordinal_scale_step <- function(state, model, t) {
  sp <- model$sampler
  E <- scaled_residuals(state)
  Rinv <- chol2inv(chol(state$R))
  off <- if (!is.null(model[["offset"]])) model[["offset"]][, t]
  D <- residual_row_weights(state)
  # the offset on the scale of the scaled residuals
  if (!is.null(off) && !is.null(D)) off <- sqrt(D[, t]) * off
  if (is.null(off)) {
    A <- Rinv[t, t] * sum(E[, t]^2)
    B <- sum(E[, t] * (E[, -t, drop = FALSE] %*% Rinv[-t, t]))
  } else {
    # the offset is not scaled: the trait's residuals are g a - off
    a <- E[, t] + off
    A <- Rinv[t, t] * sum(a^2)
    B <- sum(a * (E[, -t, drop = FALSE] %*% Rinv[-t, t] - Rinv[t, t] * off))
  }
  beta <- state$theta[model$beta_cols[[t]]]
  # the nominal effects, multiplied with the effects, have their prior
  gamma <- state$nominal[[t]]
  A <- A + sp$beta_prec * (sum(beta^2) + sum(gamma^2))
  mine <- vapply(model$re, function(term) term$trait == t, TRUE)
  for (b in intersect(which(mine), own_variance_blocks(model))) {
    term <- model$re[[b]]
    A <- A + covariance_quad(term$covariance, sp$variance_work[[b]],
                             state$theta[model$p + (term$first:term$last)]) / state$varcomp[b]
  }
  for (s in seq_along(model$re_sets)) {
    set <- model$re_sets[[s]]
    inside <- mine[set$blocks]
    if (!any(inside)) next
    U <- set_effects(model, state$theta, set)
    prec <- model$re[[set$blocks[1]]]$covariance$precision
    Q <- chol2inv(chol(state$sigma[[s]])) * as.matrix(crossprod(U, as.matrix(prec %*% U)))
    A <- A + sum(Q[inside, inside])
    B <- B + sum(Q[inside, !inside])
  }
  N <- model$n + length(beta) + sum(vapply(model$re[mine], `[[`, 0L, "size")) +
    (model$K_trait[[t]] - 2L) + length(gamma)
  log_density <- function(h) N * h - (A * exp(2 * h) + 2 * B * exp(h)) / 2
  g <- exp(slice_1d(0, log_density, width = 1 / sqrt(max(N, 1))))
  state$z[, t] <- g * state$z[, t]
  raw_off <- if (!is.null(model[["offset"]])) model[["offset"]][, t]
  state$eta[, t] <- if (is.null(raw_off)) g * state$eta[, t] else raw_off + g * (state$eta[, t] - raw_off)
  cols <- c(model$beta_cols[[t]],
            unlist(lapply(model$re[mine], function(term) model$p + (term$first:term$last))))
  state$theta[cols] <- g * state$theta[cols]
  tau_cols <- model$tau_cols[[model$traits[t]]]
  state$tau[tau_cols] <- g * state$tau[tau_cols]
  if (!is.null(gamma)) state$nominal[[t]] <- g * gamma
  state
}
