# The state of one chain: everything that changes from one iteration to the
# next, and nothing that does not.
#
#   chain, iteration   which chain, and the iteration being run
#   theta              fixed then random effects
#   tau                thresholds, the first fixed at 0
#   varcomp            one variance per random-effect block
#   alpha              working multiplier of each block with its own
#                      variance under the half-t prior
#   sigma, hw          covariance matrix of each correlated set, and the
#                      auxiliary variables of its hierarchical half-t prior
#   lambda             mixing weights (t and logit links; NULL otherwise)
#   link_par           the link's estimated parameters (named; NULL if none)
#   z, eta             liabilities and linear predictor (the first
#                      liabilities are drawn before the first iteration)
#   loglik, prob       log-likelihood and observed-category probabilities
#                      from the latest liability draw
#   sd_prop, adapt     threshold proposal deviation and its adaptation
#                      counters (adapted until iteration `adapt$until`)
#   nominal, delta     nominal effects (p_N x (K - 1)) and scale effects,
#   scale_sd, ns_prop  exp(S delta), and the proposals of their steps
#                      (R/nominal-scale.R); absent from a model without them
#   scale_width        slice width of each block's rescaling with its
#                      variance, adapted during burn-in
#   marginal           the joint step of the fixed effects and thresholds:
#                      its adaptation and proposal (R/marginal-move.R;
#                      absent where the model or burn-in does not take it)
#   cg                 the running count of conjugate-gradient solves
#                      (tally_iterative_solves(); absent with other solvers)
#   factor             the location solver's sparse factor (a list of one
#                      per block for the blocked solver), kept so that later
#                      iterations only refactor numerically

initial_state <- function(model, chain, chains, burnin) {
  K <- model$K
  n <- model$n
  cp <- cumsum(tabulate(model$y, K))[-K] / n
  # quantiles of the category frequencies on the liabilities' own scale
  qs <- model$link$quantile(pmin(pmax(cp, 1e-3), 1 - 1e-3))
  beta <- double(model$p)
  # several chains start from jittered values of the same guess
  jitter <- chains > 1L
  shift <- if (jitter) stats::rnorm(1, 0, 0.3) else 0
  stretch <- if (jitter) exp(stats::rnorm(1, 0, 0.15)) else 1
  tau <- (qs - qs[1]) * stretch
  if (!is.na(model$intercept)) beta[model$intercept] <- -qs[1] + shift
  start <- vapply(model$re, function(term) term$covariance$start, 0)
  varcomp <- if (jitter) exp(stats::rnorm(1, 0, 0.3)) * start else start
  theta <- c(beta, double(model$q))
  sigma <- lapply(model$re_sets, function(set) diag(varcomp[set$blocks], length(set$blocks)))
  state <- list(chain = chain, iteration = 0L, theta = theta, tau = tau, varcomp = varcomp,
       alpha = rep(1, length(model$re)), sigma = sigma,
       hw = lapply(model$re_sets, function(set) rep(1, length(set$blocks))),
       # a link without mixing has no weights
       lambda = if (!is.null(model$link$mixing)) model$link$mixing$start(n),
       link_par = model$link$parameters$start,
       z = NULL, eta = linear_predictor(model, theta),
       loglik = NA_real_, prob = NULL,
       # about the spread of a threshold proposal that is accepted often,
       # whatever the number of categories
       sd_prop = sqrt(model$link$spread / n),
       adapt = list(until = burnin, accepted_burnin = 0L, accepted_kept = 0L,
                    steps_burnin = 0L, steps_kept = 0L,
                    window = 0L, window_accepted = 0L, windows = 0L),
       # the slice widths of the variances' rescaling (R/variance-scale-move.R)
       scale_width = rep(1, length(model$re)),
       factor = NULL)
  # nominal and scale effects, and their proposals, where the model has
  # them; the adaptation of the marginal step of effects and thresholds
  c(state, Filter(Negate(is.null), c(nominal_scale_start(model),
                                     list(marginal = marginal_start(model, burnin)))))
}

# Burn-in adaptation of the threshold proposal: in windows of 25 of its
# steps toward an acceptance rate of about 0.375, with changes that shrink
# over the burn-in; frozen afterwards.
adapt_threshold_proposal <- function(state, accepted) {
  a <- state$adapt
  if (state$iteration <= a$until) {
    a$accepted_burnin <- a$accepted_burnin + accepted
    a$steps_burnin <- a$steps_burnin + 1L
    a$window <- a$window + 1L
    a$window_accepted <- a$window_accepted + accepted
    if (a$window == 25L) {
      a$windows <- a$windows + 1L
      state$sd_prop <- state$sd_prop *
        exp(3 * (a$window_accepted / a$window - 0.375) / sqrt(a$windows))
      a$window <- 0L
      a$window_accepted <- 0L
    }
  } else {
    a$accepted_kept <- a$accepted_kept + accepted
    a$steps_kept <- a$steps_kept + 1L
  }
  state$adapt <- a
  state
}

# Runs `expr` on the L'Ecuyer-CMRG stream `seed` and restores the caller's
# generator afterwards, down to having no `.Random.seed` where it had none
# (a fresh worker process: the future package takes a seed left behind as
# random numbers drawn without asking for them).
with_chain_stream <- function(seed, expr) {
  old_kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) old_seed <- get(".Random.seed", envir = globalenv())
  on.exit({
    # restoring the caller's sample.kind = "Rounding" warns as setting it did
    suppressWarnings(RNGkind(old_kind[1], old_kind[2], old_kind[3]))
    if (had_seed) {
      assign(".Random.seed", old_seed, envir = globalenv())
    } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  })
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", seed, envir = globalenv())
  expr
}
