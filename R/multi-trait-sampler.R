# The sampler of a multi-trait model (R/multi-trait-model.R).  The state is
# that of a single-trait chain (R/state.R) with the liabilities `z` and the
# linear predictor `eta` as n x T matrices (one column per trait: the
# liabilities of an ordinal trait, the records of a Gaussian trait on the
# sampler's scale, missing and censored records drawn), `R` the residual
# covariance matrix on that scale, `tau` the thresholds of every ordinal
# trait one after the other, `sd_prop` and `adapt` one per ordinal trait,
# and `lambda` the n x T mixing weights where a trait has the logit or t
# link (1 for the others; R/multi-trait-links.R).
#
# Every row has a complete latent vector, so the residuals of the rows are
# independent N(0, D_i^-1/2 R D_i^-1/2), D_i the row's weights, and the
# location equations have W_i = D_i^1/2 R^-1 D_i^1/2 (R^-1 for every row
# without weights).  Given the other traits, the liabilities of a trait t
# are a single-trait model with the conditional mean m_t = eta_t + (z_-t -
# eta_-t) c' (on the scaled residuals with weights) and the conditional
# variance v_t (residual_conditionals()): its threshold and liability
# moves, and the variance steps of its own random terms, are the
# single-trait moves run on that view (`model$views`, with the trait's own
# link: conditional_trait_link()).
#
# The parts by concept: the residual model (R/residual-covariance.R), the
# location solvers (R/trait-solvers.R), each trait's moves given the
# others (R/trait-moves.R), the correlated sets' variance moves
# (R/variance-moves.R), the traits' observation models (R/trait-models.R)
# and the rows' record probabilities (R/record-probabilities.R).  Here the
# linear predictor, the prepared model, the chain's start and the sweep.

mt_linear_predictor <- function(model, theta) {
  design <- list(n = model$n, X = model$X, positions = lapply(model$re, `[[`, "index"),
                 values = lapply(model$re, `[[`, "x"), offset = model[["offset"]])
  traits_predictor(design, model$beta_cols, model$re, theta[seq_len(model$p)],
                   theta[model$p + seq_len(model$q)])
}

# The linear predictor (rows x traits) of effects beta and u: `design`
# holds the rows' count `n`, each trait's fixed design `X` (its effects at
# `beta_cols`) and each random block's level `positions` (0 for none) and
# covariate `values` (NULL for an intercept), and the traits' `offset`
# (rows x traits, or NULL); a block without positions is left out.
traits_predictor <- function(design, beta_cols, re, beta, u) {
  eta <- if (is.null(design$offset)) matrix(0, design$n, length(beta_cols)) else design$offset
  for (t in seq_along(beta_cols)) {
    cols <- beta_cols[[t]]
    if (length(cols)) eta[, t] <- eta[, t] + as.vector(design$X[[t]] %*% beta[cols])
  }
  for (b in seq_along(design$positions)) {
    pos <- design$positions[[b]]
    if (is.null(pos)) next
    term <- re[[b]]
    v <- double(design$n)
    seen <- pos > 0L
    v[seen] <- u[term$first - 1L + pos[seen]]
    if (!is.null(design$values[[b]])) v <- v * design$values[[b]]
    eta[, term$trait] <- eta[, term$trait] + v
  }
  eta
}

# The constants of the moves: the random terms' level sums, the variance
# kernels' working copies, the location solver (under `solver` and the
# conjugate gradients' `tolerance`) and each ordinal trait's single-trait
# view.
prepare_multi_trait <- function(model, solver = "auto", tolerance = iterative_tolerance) {
  model$sampler <- list(p = model$p, q = model$q, terms = term_predictors(model$re),
                        beta_prec = beta_precision(model$priors),
                        variance_work = lapply(model$re, function(term) covariance_work(term$covariance)))
  model$sampler$solver <- multi_trait_location_solver(model, solver, tolerance)
  model$views <- lapply(seq_along(model$traits), function(t) model$trait_models[[t]]$view(model, t))
  # each trait's residual scale, for the single-trait moves run on a
  # trait's view (the link's, or with scale effects the link's times s_it)
  model$trait_thresholds <- lapply(model$trait_scale, function(sc) threshold_model(scale = sc))
  # the rule of the two-record rectangles under mixing weights
  # (mixed_ordinal_prob())
  model$quadrature <- gauss_legendre(20L)
  # what a snapshot of the chain holds of the traits' nominal and scale effects
  model$thresholds <- multi_trait_thresholds(model)
  model
}

multi_trait_state <- function(model, chain, chains, burnin) {
  nt <- length(model$traits)
  jitter <- chains > 1L
  theta <- double(model$p + model$q)
  tau <- double(model$K - 1L)
  # the traits with a unit variance first (the order of their draws)
  unit <- unit_variance_traits(model)
  for (t in c(unit, setdiff(seq_len(nt), unit))) {
    start <- model$trait_models[[t]]$start(model, t, theta, tau, jitter)
    theta <- start$theta
    tau <- start$tau
  }
  start <- vapply(model$re, function(term) term$covariance$start, 0)
  varcomp <- if (jitter) exp(stats::rnorm(1, 0, 0.3)) * start else start
  R <- diag(nt)
  adapt <- list(until = burnin, accepted_burnin = 0L, accepted_kept = 0L,
                steps_burnin = 0L, steps_kept = 0L, window = 0L, window_accepted = 0L, windows = 0L)
  state <- list(chain = chain, iteration = 0L, theta = theta, tau = tau, varcomp = varcomp,
       alpha = rep(1, length(model$re)),
       sigma = lapply(model$re_sets, function(set) diag(varcomp[set$blocks], length(set$blocks))),
       hw = lapply(model$re_sets, function(set) rep(1, length(set$blocks))),
       lambda = if (length(mixing_traits(model))) mixing_start(model), R = R,
       link_par = model$link$parameters$start,
       z = NULL, eta = mt_linear_predictor(model, theta), loglik = NA_real_, prob = NULL,
       sd_prop = vapply(model$views[model$ordinal], function(v) sqrt(1 / v$n), 0),
       adapt = rep(list(adapt), length(model$ordinal)), factor = NULL)
  c(state, trait_extra_start(model, burnin))
}

multi_trait_sweep <- function(model, expand) {
  moves <- list(location = mt_move_location)
  if (expand && length(model$ordinal)) moves$scale <- mt_move_ordinal_scale
  if (length(model$re)) moves$variances <- mt_move_variances
  moves$residual <- mt_move_residual
  # the links' mixing weights (and a t trait's estimated df given them)
  if (length(mixing_traits(model))) {
    if (any(vapply(model$trait_links, function(l) !is.null(l$parameters), TRUE))) {
      moves$link <- mt_move_link_parameters
    }
    moves$weights <- mt_move_weights
  }
  moves$liabilities <- function(state, model) mt_move_liabilities(state, model, expand)
  moves
}
