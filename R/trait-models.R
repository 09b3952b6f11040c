# The observation model of each trait of a multi-trait model: how a
# trait's records tie its latent column of the normal core, which the
# sampler and the methods ask of the trait rather than its family.
#
#   kind               "ordinal" or "gaussian"
#   unit_variance      whether the trait's residual variance is fixed at 1
#                      (the scale of an ordinal trait's liability)
#   start(model, t, theta, tau, jitter)
#                      the chain's start of the trait's intercept and
#                      thresholds in theta and tau (jittered for several
#                      chains), as list(theta, tau)
#   view(model, t)     the trait's single-trait view for the moves of its
#                      thresholds and liabilities (prepare_multi_trait()),
#                      NULL for a trait without
#   latent_start(model, t, eta)
#                      the latent column before the first draw
#   threshold_moves(state, model, t, cond, expand)
#                      the trait's threshold moves given the others (cond:
#                      residual_conditionals()), its latent records
#                      integrated out
#   latent_draw(state, model, t, cond)
#                      the latent records of the observed rows that are
#                      not values: an ordinal trait's liabilities
#   record_kinds(model, t)
#                      each row's record: 0 missing, 1 a value (the latent
#                      itself), 2 an interval (an ordinal category, a
#                      censored value)
#   interval_bounds(model, t, rows, tau, gamma)
#                      the intervals (lo, hi] of the rows' interval records
#                      (an ordinal trait's under its nominal effects gamma,
#                      if given)
#
# A censored Gaussian trait is a Gaussian trait whose censored records are
# intervals (R/censored-trait.R); a trait's nominal and scale effects are
# its own parts (R/trait-nominal-scale.R).

ordinal_trait_model <- function() {
  list(
    kind = "ordinal", unit_variance = TRUE,
    # thresholds from the categories' cumulative shares, the first at 0
    # with the intercept taking its place
    start = function(model, t, theta, tau, jitter) {
      trait <- model$traits[t]
      K <- model$K_trait[[trait]]
      y <- model$y[[trait]][model$observed[[trait]]]
      cp <- cumsum(tabulate(y, K))[-K] / length(y)
      qs <- stats::qnorm(pmin(pmax(cp, 1e-3), 1 - 1e-3))
      stretch <- if (jitter) exp(stats::rnorm(1, 0, 0.15)) else 1
      tau[model$tau_cols[[trait]]] <- (qs - qs[1]) * stretch
      icpt <- model$intercept[[trait]]
      if (!is.na(icpt)) theta[icpt] <- -qs[1] + if (jitter) stats::rnorm(1, 0, 0.3) else 0
      list(theta = theta, tau = tau)
    },
    view = function(model, t) {
      obs <- model$observed[[t]]
      codes <- model$y[[t]][obs]
      K <- model$K_trait[[t]]
      view <- list(K = K, n = length(obs), re = list(), p = 0L, intercept = NA_integer_,
                   thresholds = threshold_model(), sampler = category_indices(codes, K))
      # a trait's nominal and scale effects (R/trait-nominal-scale.R)
      if (trait_has_extra(model, t)) view <- trait_extra_view(c(view, list(y = codes)), model, t)
      view
    },
    latent_start = function(model, t, eta) eta[, t],
    threshold_moves = trait_threshold_moves,
    latent_draw = trait_liabilities,
    record_kinds = function(model, t) ifelse(is.na(model$y[[t]]), 0L, 2L),
    interval_bounds = function(model, t, rows, tau, gamma = NULL) {
      if (is.null(gamma)) return(category_bounds(model, t, rows, tau))
      trait_category_bounds(model$y[[t]][rows], tau[model$tau_cols[[model$traits[t]]]], gamma,
                            model$trait_nominal[[t]]$X[rows, , drop = FALSE])
    })
}

gaussian_trait_model <- function() {
  list(
    kind = "gaussian", unit_variance = FALSE,
    start = function(model, t, theta, tau, jitter) {
      icpt <- model$intercept[[t]]
      if (!is.na(icpt)) theta[icpt] <- mean(model$y[[t]], na.rm = TRUE)
      list(theta = theta, tau = tau)
    },
    view = function(model, t) NULL,
    latent_start = function(model, t, eta) {
      z <- double(model$n)
      obs <- model$observed[[t]]
      z[obs] <- model$y[[t]][obs]
      z
    },
    threshold_moves = function(state, model, t, cond, expand) state,
    latent_draw = function(state, model, t, cond) state,
    record_kinds = function(model, t) {
      kind <- ifelse(is.na(model$y[[t]]), 0L, 1L)
      codes <- trait_censoring(model, t)
      if (!is.null(codes)) kind[!is.na(codes) & codes != 0L] <- 2L
      kind
    },
    interval_bounds = function(model, t, rows, tau, gamma = NULL) {
      b <- censored_bounds(trait_censoring(model, t)[rows], model$y[[t]][rows])
      list(lo = b$lo, hi = b$hi)
    })
}

# The observation models of the traits of families `family`.
trait_models <- function(family) {
  lapply(family, function(f) if (f == "ordinal") ordinal_trait_model() else gaussian_trait_model())
}

# The observation models of a model or of a fit's observations (those of
# its families for a fit made before they were kept).
trait_models_of <- function(model) {
  if (!is.null(model$trait_models)) model$trait_models else trait_models(model$family)
}

# The traits whose residual variance is fixed at 1.
unit_variance_traits <- function(model) {
  which(vapply(trait_models_of(model), `[[`, TRUE, "unit_variance"))
}

# The others, whose residual variance is a parameter.
free_variance_traits <- function(model) setdiff(seq_along(model$traits), unit_variance_traits(model))

# The records of a model or a fit's observations as kinds (rows x traits,
# trait_models()'s record_kinds()).
record_kind_matrix <- function(model) {
  tm <- trait_models_of(model)
  vapply(seq_along(model$traits), function(t) tm[[t]]$record_kinds(model, t), integer(model$n))
}
