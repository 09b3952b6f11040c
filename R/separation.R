# Separation: with a flat prior on the fixed effects, a covariate (or a
# combination of covariates) whose values order the categories makes the
# posterior improper, and the draws drift without bound.  A single covariate
# that does so is found before sampling; a combination shows up as draws
# that run away, which the location move watches for.

# Columns of X (other than the intercept) that order the categories weakly:
# every value in categories 1..k at most every value in categories k+1..K
# (or at least, for a decreasing order), for every k.
separating_columns <- function(X, y, K) {
  cols <- setdiff(seq_len(ncol(X)), match("(Intercept)", colnames(X)))
  categories <- factor(y, levels = seq_len(K))
  # every value of the lower categories at most every value of the higher
  ordered_by <- function(lo, hi) all(cummax(hi)[-K] <= rev(cummin(rev(lo)))[-1L])
  bad <- vapply(cols, function(j) {
    x <- X[, j]
    if (max(x) == min(x)) return(FALSE)
    parts <- split(x, categories)
    lo <- vapply(parts, min, 0)
    hi <- vapply(parts, max, 0)
    # increasing in x, or increasing in -x (whose minima are -hi)
    ordered_by(lo, hi) || ordered_by(-hi, -lo)
  }, TRUE)
  colnames(X)[cols[bad]]
}

check_separation <- function(model) {
  if (is.finite(model$priors$beta_var) || model$p == 0L) return(invisible())
  bad <- separating_columns(model$X, model$y, model$K)
  if (length(bad)) {
    stop(sprintf(paste(
      "Separation: the values of %s order the response's categories (no observation",
      "of a higher category has a value below one of a lower category), so under the",
      "flat prior of the fixed effects the posterior is improper and the draws would",
      "drift without bound. Give the fixed effects a proper prior, for example",
      "`beta_prior_var = 10` (the latent residual sd is 1), or remove or merge what",
      "separates the data."), paste0("'", bad, "'", collapse = ", ")), call. = FALSE)
  }
}

# A residual variance below this, with random terms that start at a
# variance of 0.5, puts the first draws of the effects far out on the
# residual's scale.
small_sigma2 <- 0.01

# Fewer observations than this say little about a t link's df.
few_for_df <- 100

# Largest effect a fixed effect can plausibly have, in latent residual sds
# per sd of its covariate; beyond it the chain has run away.
runaway_effect <- 100

stop_runaway <- function(chain, iteration, names, model, state = NULL) {
  causes <- model_trouble(model, state)
  stop(sprintf(paste(
    "Chain %d, iteration %d: the draws of %s have run away (an effect of more than",
    "%g latent residual sds per sd of the covariate). %s"),
    chain, iteration, paste0("'", names, "'", collapse = ", "), runaway_effect,
    if (length(causes)) paste(causes, collapse = " ") else paste(
      "This is (quasi-)separation: a combination of covariates predicts the categories",
      "almost perfectly and under the flat prior of the fixed effects the posterior is",
      "improper. Give the fixed effects a proper prior, for example `beta_prior_var = 10`.")),
    call. = FALSE)
}

# What in the model itself, rather than separation in the data, lets draws
# run away: a link with too heavy a tail, an estimated df that the data
# cannot pin, a residual variance far below the random terms' starting
# variances, a random term with one level per observation (confounded with
# the residual).  Sentences for the messages of a chain that stopped, given
# its state where known.
model_trouble <- function(model, state = NULL) {
  out <- character()
  link <- model$link
  if (!is.null(link$heavy_tail)) out <- link$heavy_tail
  df_now <- if (!is.null(state$link_par)) state$link_par[["df"]]
  # an estimated df whose draw is heavy-tailed, or not known for a fit of
  # few observations
  few <- model$n < few_for_df
  if ("df" %in% link_parameter_names(link) && (if (length(df_now)) df_now < 3 else few)) {
    out <- c(out, sprintf(paste(
      "The t link's df is estimated from %d observations%s: %s, where the residual's",
      "tail is so heavy that the effects are barely tied to the categories. Fix df",
      "(`df = 5`, say) or use `link = \"normal\"`, or give the fixed effects a proper",
      "prior (for example `beta_prior_var = 10`); if a fit with a fixed df runs away",
      "too, covariates separate the categories."), model$n,
      if (length(df_now)) sprintf(" (its draw at that iteration was %.3g)", df_now) else "",
      if (few) "data this few hardly inform it, and its draws wander toward 1"
      else "its draws have come near 1"))
  }
  if (identical(link$name, "normal") && link$sigma2 < small_sigma2 && length(model$re)) {
    start <- max(vapply(model$re, function(term) term$covariance$start, 0))
    out <- c(out, sprintf(paste(
      "`sigma2 = %g` fixes the latent residual variance %.3g times below the random",
      "terms' starting variance (%g), so the first draws of the effects spread over",
      "hundreds of residual sds, as draws that run away do. `sigma2` only sets the",
      "unit of the latent scale: leave it at 1 (the default) and multiply the effects",
      "and thresholds by sqrt(sigma2), and the variances by sigma2, for that unit."),
      link$sigma2, start / link$sigma2, start))
  }
  for (term in model$re) {
    if (per_observation_term(term, model$n)) {
      out <- c(out, sprintf(paste(
        "The random term '%s' has one level per observation: its variance is confounded",
        "with the residual's, which the model fixes, and can grow without bound. Leave it",
        "out (the residual already has one value per observation)."), term$label))
    }
  }
  out
}
