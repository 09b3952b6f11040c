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
#   moves(state, model, t, cond, expand)
#                      the trait's own moves given the other traits (cond:
#                      residual_conditionals()): an ordinal trait's
#                      thresholds and liabilities, any trait's scale
#                      effects and its missing and censored records
#   record_kinds(model, t)
#                      each row's record: 0 missing, 1 a value (the latent
#                      itself), 2 an interval (an ordinal category, a
#                      censored value)
#   interval_bounds(model, t, rows, tau, gamma)
#                      the intervals (lo, hi] of the rows' interval records
#                      (an ordinal trait's under its nominal effects gamma,
#                      if given)
#
# and for the methods of a fit (`fit`, its draws `m` as rows of
# posterior_matrix(), `designs` the rows' nominal and scale designs of
# trait_extra_designs()):
#   expectation(fit, t, eta, m, designs)
#                      the expected records at the draws (eta: draws x
#                      rows): an ordinal trait's category probabilities
#                      (draws x rows x K), a Gaussian trait's mean
#   replicate(fit, t, eta, e, tau, m, designs)
#                      replicated records at one draw (m one row) from the
#                      rows' residuals e on the link's scale
#   latent_residual(fit, t, y, eta, R, tau, link, m, designs)
#                      the latent residuals' expected values given the
#                      records at one draw
#   newdata_records(fit, t, v, status)
#                      the records of new data, `status` the censoring
#                      status of a censored trait
#   replicates_as(fit, t, x)
#                      the form of the replicates of posterior_predict()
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
    moves = ordinal_trait_moves,
    record_kinds = function(model, t) 2L * !is.na(model$y[[t]]),
    interval_bounds = function(model, t, rows, tau, gamma = NULL) {
      if (is.null(gamma)) return(category_bounds(model, t, rows, tau))
      trait_category_bounds(model$y[[t]][rows], tau[model$tau_cols[[model$traits[t]]]], gamma,
                            model$trait_nominal[[t]]$X[rows, , drop = FALSE])
    },
    expectation = function(fit, t, eta, m, designs) {
      trait <- fit$traits[t]
      cuts <- if (trait_has_extra(fit$observations, t)) trait_draw_cuts(fit, t, m, designs, eta)
      mt_category_probabilities(eta, mt_threshold_draws(fit, trait, m), mt_trait_cdf(fit, trait, m), cuts)
    },
    replicate = function(fit, t, eta, e, tau, m, designs) {
      obs <- fit$observations
      if (!trait_has_extra(obs, t)) {
        return(findInterval(eta + e, c(tau[obs$tau_cols[[obs$traits[t]]]], Inf), left.open = TRUE) + 1)
      }
      # the category of the residual (on the link's scale) among the rows'
      # own bounds
      cuts <- trait_draw_cuts(fit, t, m, designs, matrix(eta, 1L))
      category <- rep(1, length(eta))
      for (j in seq_len(obs$K_trait[[t]] - 1L)) category <- category + (e > cuts$at(j)[1L, ])
      if (!is.null(cuts$crossed)) category[cuts$crossed[1L, ]] <- NA
      category
    },
    latent_residual = function(fit, t, y, eta, R, tau, link, m, designs) {
      obs <- fit$observations
      if (!trait_has_extra(obs, t)) {
        cut <- c(-Inf, tau[obs$tau_cols[[obs$traits[t]]]], Inf)
        return(link$truncated_mean(cut[y] - eta, cut[y + 1L] - eta))
      }
      # its scale effects: the residual is s times one on the link's scale
      s <- trait_draw_scales(fit, t, m, designs)
      s <- if (is.null(s)) 1 else as.vector(s)
      cuts <- trait_draw_cuts(fit, t, m, designs, matrix(eta, 1L))
      b <- observed_bounds(cuts, y, obs$K_trait[[t]])
      r <- s * link$truncated_mean(as.vector(b$lo), as.vector(b$hi))
      r[is.na(y)] <- NA
      r
    },
    newdata_records = function(fit, t, v, status) {
      trait <- fit$traits[t]
      list(y = category_codes_of(v, fit$levels[[trait]], sprintf("The trait '%s'", trait)))
    },
    replicates_as = function(fit, t, x) {
      storage.mode(x) <- "integer"
      attr(x, "levels") <- fit$levels[[fit$traits[t]]]
      x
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
    moves = gaussian_trait_moves,
    record_kinds = function(model, t) {
      kind <- as.integer(!is.na(model$y[[t]]))
      codes <- trait_censoring(model, t)
      if (!is.null(codes)) kind[!is.na(codes) & codes != 0L] <- 2L
      kind
    },
    interval_bounds = function(model, t, rows, tau, gamma = NULL) {
      b <- censored_bounds(trait_censoring(model, t)[rows], model$y[[t]][rows])
      list(lo = b$lo, hi = b$hi)
    },
    expectation = function(fit, t, eta, m, designs) eta,
    replicate = function(fit, t, eta, e, tau, m, designs) {
      scale <- trait_draw_scales(fit, t, m, designs)
      if (is.null(scale)) eta + e else eta + as.vector(scale) * e
    },
    # a value less its expected value; a censored record's residual
    # (marginally N(eta, R_tt s^2)) truncated to its interval
    latent_residual = function(fit, t, y, eta, R, tau, link, m, designs) {
      r <- y - eta
      codes <- trait_censoring(fit$observations, t)
      if (!is.null(codes)) {
        s <- trait_draw_scales(fit, t, m, designs)
        s <- if (is.null(s)) 1 else as.vector(s)
        b <- censored_bounds(codes, y)
        cut <- eta[b$rows]
        sb <- if (length(s) > 1L) s[b$rows] else s
        r[b$rows] <- sb * normal_link(R[t, t])$truncated_mean((b$lo - cut) / sb, (b$hi - cut) / sb)
      }
      r
    },
    newdata_records = function(fit, t, v, status) {
      trait <- fit$traits[t]
      if (!is.numeric(v)) {
        stop(sprintf("The Gaussian trait '%s' of `newdata` must be numeric; got %s.", trait,
                     describe_value(v)), call. = FALSE)
      }
      list(y = as.double(v), censoring = if (!is.null(status)) censoring_codes(status, v, trait))
    },
    replicates_as = function(fit, t, x) x)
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
