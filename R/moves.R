# The moves of the Markov chain.  Every move has the signature
# `state <- move(state, model)` (state: R/state.R; model: R/model.R with
# the constants of R/equations.R) and leaves the posterior invariant.  The
# sweep is the ordered list of moves one iteration runs.

model_sweep <- function(model, expand) {
  tm <- model$thresholds
  bounds <- tm$bounds$moves(model, expand)
  moves <- c(list(), bounds$before)
  moves$location <- move_location
  # the scale move multiplies the whole linear predictor, which a fixed
  # offset does not allow
  if (expand && is.null(model$offset)) moves$scale <- move_scale
  if (length(model$re)) moves$variances <- move_variances
  # a link's own parameters given the residuals, then the weights given them
  if (!is.null(model$link$parameters)) moves$link <- model$link$parameters$move
  if (!is.null(model$link$mixing)) moves$weights <- move_weights
  # the threshold-side steps integrate the liabilities out, so they run
  # just before the liabilities are drawn anew
  moves <- c(moves, bounds$after, tm$scale$moves)
  # the fixed effects and thresholds on their marginal posterior
  # (R/marginal-move.R), where the model has the proposal's state
  if (expand && !is.null(marginal_start(model, 1e9))) {
    moves$marginal <- move_marginal
  }
  # variances with their effects, the liabilities integrated out
  # (R/variance-scale-move.R)
  if (expand && length(variance_scale_blocks(model))) moves$variance_scales <- move_variance_scales
  # the liabilities last: the probabilities their draw computes are those of
  # the state the iteration ends in, which is the state kept
  moves$liabilities <- move_liabilities
  moves
}

# The fixed and random effects from their full conditional, by the model's
# solver of the location equations (R/solvers.R).
move_location <- function(state, model) {
  loc <- solver_draw(model$sampler$solver, model, state, location_penalty(model, state))
  theta <- loc$theta
  state$factor <- loc$factor
  if (!is.null(loc$steps)) state$cg <- tally_iterative_solves(state$cg, loc$steps)
  p <- model$p
  if (p && is.infinite(model$priors$beta_var)) {
    # the intercept is left out: it is held by the thresholds, and with a
    # random term of few levels it can wander far legitimately
    away <- abs(theta[seq_len(p)]) * model$sampler$x_spread > runaway_effect
    if (!is.na(model$intercept)) away[model$intercept] <- FALSE
    if (any(away)) stop_runaway(state$chain, state$iteration, colnames(model$X)[away], model, state)
  }
  state$theta <- theta
  state$eta <- linear_predictor(model, theta)
  state
}

# The running count of a chain's conjugate-gradient solves: solves, steps,
# solves that ended at the most steps short of the tolerance, and the
# largest final relative residual.  `steps` is iterative_draw()'s.
tally_iterative_solves <- function(cg, steps) {
  if (is.null(cg)) cg <- c(solves = 0, steps = 0, unconverged = 0, residual = 0)
  cg[["solves"]] <- cg[["solves"]] + ncol(steps)
  cg[["steps"]] <- cg[["steps"]] + sum(steps[1L, ])
  cg[["unconverged"]] <- cg[["unconverged"]] + sum(steps[3L, ] == 0)
  cg[["residual"]] <- max(cg[["residual"]], steps[2L, ])
  cg
}

# The penalty of the location equations in the state: a divisor of each
# block's precision (its variance, or 1 / (Sigma^-1)_kk in a correlated
# set) and the coefficients (Sigma^-1)_kl of the correlated sets'
# off-diagonal blocks, in the order of cross_penalty_pieces().
location_penalty <- function(model, state) {
  divisor <- state$varcomp
  cross <- NULL
  for (s in seq_along(model$re_sets)) {
    set <- model$re_sets[[s]]
    inv <- chol2inv(chol(state$sigma[[s]]))
    divisor[set$blocks] <- 1 / diag(inv)
    pairs <- utils::combn(length(set$blocks), 2L)
    cross <- c(cross, inv[t(pairs)])
  }
  list(divisor = divisor, cross = cross)
}

move_scale <- function(state, model) {
  g <- draw_scale(model, state$z, state$eta, state$theta, state$tau, state$lambda,
                  state$varcomp, state$sigma, w = residual_precision(model, state),
                  nominal = state$nominal)
  state$z <- g * state$z
  state$eta <- g * state$eta
  state$theta <- g * state$theta
  state$tau <- g * state$tau
  if (!is.null(state$nominal)) state$nominal <- g * state$nominal
  state
}

# Scale move: liabilities, thresholds and all effects are multiplied by one
# factor g > 0, drawn from its conditional distribution along that orbit.
# Scaling keeps every liability in its category's interval (the first
# threshold is 0), and under the multiplicative group's invariant measure
# dg / g with Jacobian g^N the conditional is g^2 ~ Gamma(N / 2, rate S / 2),
# N counting the scaled quantities and S the quadratic form that scales by
# g^2 (residuals, random effects under their variances, fixed effects under
# a proper prior).  The move leaves the posterior invariant and lets the
# chain travel along the direction in which thresholds and effects grow
# together, which the liability augmentation otherwise explores slowly.
draw_scale <- function(model, z, eta, theta, tau, lambda, varcomp, sigma = list(),
                       w = model$link$residual_weights(lambda), nominal = NULL) {
  sp <- model$sampler
  S <- native_residual_square_sum(z, eta, w)
  beta <- theta[seq_len(sp$p)]
  if (sp$beta_prec > 0) S <- S + sp$beta_prec * (sum(beta^2) + sum(nominal^2))
  for (b in own_variance_blocks(model)) {
    term <- model$re[[b]]
    S <- S + covariance_quad(term$covariance, sp$variance_work[[b]],
                             theta[sp$p + (term$first:term$last)]) / varcomp[b]
  }
  for (s in seq_along(model$re_sets)) {
    set <- model$re_sets[[s]]
    U <- set_effects(model, theta, set)
    A <- model$re[[set$blocks[1]]]$covariance$precision
    S <- S + sum(chol2inv(chol(sigma[[s]])) * as.matrix(crossprod(U, as.matrix(A %*% U))))
  }
  N <- model$n + sp$p + sp$q + (model$K - 2L) + length(nominal)
  sqrt(stats::rgamma(1, shape = N / 2, rate = S / 2))
}

move_weights <- function(state, model) {
  state$lambda <- model$link$mixing$draw(state, model)
  state
}

# Every liability from its truncated distribution given the state, by the
# threshold model's kernel.
move_liabilities <- function(state, model) {
  liab <- model$thresholds$bounds$draw(state, model)
  # a sum of finite liabilities is finite, one that is not flags a non-finite one
  if (!is.finite(liab$loglik) || !is.finite(sum(liab$z))) {
    stop_non_finite(state$chain, state$iteration, liab$loglik, model)
  }
  state$z <- liab$z
  state$loglik <- liab$loglik
  state$prob <- liab$prob
  state
}

stop_non_finite <- function(chain, iteration, loglik, model) {
  causes <- model_trouble(model)
  stop(sprintf(paste(
    "Chain %d, iteration %d: the log-likelihood is %s. An observed category lies",
    "so far in the tail of its predicted liability distribution that its",
    "probability is 0 in double precision. %s"), chain, iteration, format(loglik),
    if (length(causes)) paste(causes, collapse = " ") else paste(
      "This usually means (quasi-)separation: a covariate or group that predicts the",
      "categories almost perfectly, or a covariate on a very large scale. Check the data,",
      "rescale the covariates, or give `beta_prior_var` a finite value.")),
    call. = FALSE)
}
