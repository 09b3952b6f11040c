# The fit in the forms the Bayesian R ecosystem takes: draws for posterior
# and bayesplot, pointwise log-likelihoods for loo, and replicated data for
# posterior predictive checks.  posterior, loo, bayesplot and rstantools are
# suggested packages; their generics get these methods when they are loaded.

#' Draws, log-likelihood and replicated data for posterior, loo and bayesplot
#'
#' `as_draws()` and its variants give the draws (fixed effects, thresholds,
#' variance components, and the random effects when the fit kept them for
#' its coda output) as a posterior draws object, so that
#' `posterior::summarise_draws(fit)` and bayesplot's `mcmc_*` functions
#' (through `as.array()`) take the fit itself.
#'
#' `log_lik()` gives the log-probability of each observed category at each
#' draw (draws x observations, chains one after the other), recomputed from
#' the draws under the fit's link, with the random effects of each draw.
#' With `newdata`, that of the rows of `newdata` (which must hold the
#' response, the observed category of each row; NA gives NA), with the
#' covariates and random effects as in [predict.ordinal_mcmc()]; each row
#' counts once (a fit's `weights` are not applied). The fit's own data
#' given as `newdata` gives `log_lik(fit)` again.
#' `loo()` and `waic()` pass it to the loo package, with the relative
#' efficiency computed from the chains for `loo()`. The WAIC of the fit
#' (`summary(fit)`) is formed from the same probabilities while sampling and
#' equals `loo::waic(log_lik(fit))`. `loo()`, `waic()`, `fitted()`,
#' `residuals()`, `simulate()` and `pp_check()` work on the fit's own data
#' and refuse `newdata`.
#'
#' `posterior_epred()` gives the category probabilities of every draw
#' (draws x observations x categories, as brms's ordinal families) and
#' `posterior_linpred()` the linear predictor `x'beta + z'u` (draws x
#' observations; thresholds, nominal and scale effects are not part of it),
#' both for the fit's data or `newdata`, random effects as in
#' [predict.ordinal_mcmc()] (`re_formula`, brms's name, and `re.form`,
#' lme4's, are taken for `re_form`; another argument that is not `NULL` is
#' refused). `as.matrix()` and `as.data.frame()` give the draws of all
#' chains, one after the other, one column per parameter.
#'
#' `posterior_predict()` draws a replicated category for every observation
#' at every posterior draw (codes 1..K of `levels(fit$y)`), random effects
#' included as in [predict.ordinal_mcmc()]; `pp_check()` compares the
#' observed category counts with those of replicated data (bayesplot's
#' `ppc_bars`, or `ppc_bars_grouped` with `group`).
#'
#' @param x,object A fit from [ordinal_mcmc()].
#' @param newdata A data frame, for `posterior_predict()`, `posterior_epred()`,
#'   `posterior_linpred()` and `log_lik()`; the fit's data when missing.
#' @param re_form `NULL` to include random effects, `NA` to leave them out.
#' @param ndraws Number of replicated data sets drawn for `pp_check()`.
#' @param group For `pp_check()`: a grouping variable, as the name of a
#'   variable of the fit's model frame or a vector with one value per
#'   observation.
#' @param type `"bars"` or `"bars_grouped"` (the default when `group` is
#'   given).
#' @param ... Passed on to loo's or bayesplot's functions (`loo()`, `waic()`,
#'   `pp_check()`); for `log_lik()` and the `posterior_*()` methods,
#'   `re_formula` or `re.form` for `re_form`, and any other argument that is
#'   not `NULL` is refused.
#' @return `as_draws*()`: a posterior draws object; `as.array()`: iterations x
#'   chains x parameters; `log_lik()`: a matrix draws x observations;
#'   `loo()`, `waic()`: loo's objects; `posterior_predict()`: an integer matrix
#'   draws x observations; `posterior_epred()`: an array draws x observations
#'   x categories; `posterior_linpred()`: a matrix draws x observations;
#'   `as.matrix()`: a matrix draws x parameters; `as.data.frame()`: a data
#'   frame of the same; `pp_check()`: a ggplot.
#' @examples
#' set.seed(1)
#' fit <- ordinal_mcmc(rating ~ temp + contact + (1 | judge), data = tasting,
#'                     iter = 200, burnin = 100, chains = 2, verbose = FALSE)
#' ll <- log_lik(fit)
#' dim(ll)
#' if (requireNamespace("loo", quietly = TRUE)) loo::loo(fit)
#' if (requireNamespace("posterior", quietly = TRUE)) posterior::summarise_draws(fit)
#' @concept Bayesian ecosystem
#' @name ordinal_draws
NULL

#' @rdname ordinal_draws
#' @exportS3Method posterior::as_draws
as_draws.ordinal_mcmc <- function(x, ...) posterior::as_draws(x$draws)

#' @rdname ordinal_draws
#' @exportS3Method posterior::as_draws_array
as_draws_array.ordinal_mcmc <- function(x, ...) posterior::as_draws_array(x$draws)

#' @rdname ordinal_draws
#' @exportS3Method posterior::as_draws_df
as_draws_df.ordinal_mcmc <- function(x, ...) posterior::as_draws_df(x$draws)

#' @rdname ordinal_draws
#' @exportS3Method posterior::as_draws_matrix
as_draws_matrix.ordinal_mcmc <- function(x, ...) posterior::as_draws_matrix(x$draws)

#' @rdname ordinal_draws
#' @exportS3Method posterior::as_draws_list
as_draws_list.ordinal_mcmc <- function(x, ...) posterior::as_draws_list(x$draws)

#' @rdname ordinal_draws
#' @export
as.array.ordinal_mcmc <- function(x, ...) {
  chains <- lapply(x$draws, unclass)
  out <- array(unlist(chains), c(nrow(chains[[1]]), ncol(chains[[1]]), length(chains)))
  out <- aperm(out, c(1L, 3L, 2L))
  dimnames(out) <- list(iteration = NULL, chain = paste0("chain:", seq_along(chains)),
                        parameter = colnames(chains[[1]]))
  out
}

#' @rdname ordinal_draws
#' @param variable Names of the parameters to keep (all the draws' columns
#'   when `NULL`).
#' @export
as.matrix.ordinal_mcmc <- function(x, variable = NULL, ...) {
  m <- as.matrix(x$draws)
  if (is.null(variable)) return(m)
  m[, draw_variables(x, variable), drop = FALSE]
}

#' @rdname ordinal_draws
#' @param row.names,optional Unused (as.data.frame's arguments).
#' @export
as.data.frame.ordinal_mcmc <- function(x, row.names = NULL, optional = FALSE, variable = NULL,
                                       ...) {
  as.data.frame(as.matrix(x, variable = variable), optional = TRUE)
}

# The columns of the draws named in `variable`, refused when one is not
# among them.
draw_variables <- function(x, variable) {
  have <- coda::varnames(x$draws)
  if (!is.character(variable) || !length(variable) || anyNA(variable)) {
    stop_arg("variable", "names of the fit's parameters", variable)
  }
  absent <- setdiff(variable, have)
  if (length(absent)) {
    stop(sprintf("`variable` names parameters the fit does not have: %s. It has %s.",
                 paste(sprintf("'%s'", utils::head(absent, 5)), collapse = ", "),
                 paste(sprintf("'%s'", utils::head(have, 8)), collapse = ", ")), call. = FALSE)
  }
  variable
}

#' @rdname ordinal_draws
#' @export
log_lik <- function(object, ...) UseMethod("log_lik")

# The generics of this package stand in for rstantools' when rstantools
# (or brms, which re-exports them) was attached before this package; other
# classes' methods are registered with rstantools' generics, to which the
# defaults hand the call on.
forward_to_rstantools <- function(generic, object, ...) {
  if (!requireNamespace("rstantools", quietly = TRUE)) {
    stop(sprintf("no %s() method for an object of class '%s'", generic, class(object)[1L]),
         call. = FALSE)
  }
  getExportedValue("rstantools", generic)(object, ...)
}

#' @rdname ordinal_draws
#' @export
log_lik.default <- function(object, ...) forward_to_rstantools("log_lik", object, ...)

#' @rdname ordinal_draws
#' @export
#' @rawNamespace S3method(rstantools::log_lik, ordinal_mcmc)
log_lik.ordinal_mcmc <- function(object, newdata = NULL, re_form = NULL, ...) {
  include_re <- includes_random_effects(brms_re_formula(re_form, ...))
  design <- prediction_design(object, newdata, include_re)
  y <- if (is.null(newdata)) as.integer(object$y) else newdata_categories(object, newdata)
  m <- design_draws(object, design)
  n <- nrow(design$X)
  K <- length(object$levels)
  cdf <- link_of_draws(object$link, m)$cdf
  tau <- cbind(-Inf, 0, m[, object$threshold_names, drop = FALSE], Inf)
  obs_names <- observation_names(design$X)
  out <- matrix(NA_real_, nrow(m), n, dimnames = list(NULL, obs_names))
  per_row <- !fit_thresholds(object)$common
  crossed <- character(0)
  # in blocks of observations, so the work arrays stay small
  block <- max(1L, as.integer(2^22 %/% nrow(m)))
  for (start in block_starts(n, block)) {
    rows <- start:min(n, start + block - 1L)
    eta <- predictor_draws(object, design, m, rows)
    if (per_row) {
      cuts <- draw_cuts(object, m, design, rows, eta)
      b <- observed_bounds(cuts, y[rows], K)
      p <- symmetric_interval_prob(cdf, b$lo, b$hi)
      if (!is.null(cuts$crossed)) {
        p[cuts$crossed] <- NA
        crossed <- c(crossed, crossed_observations(cuts, obs_names[rows]))
      }
      out[, rows] <- log(p)
      next
    }
    upper <- tau[, y[rows] + 1L, drop = FALSE]
    lower <- tau[, y[rows], drop = FALSE]
    out[, rows] <- log(cdf(upper - eta) - cdf(lower - eta))
  }
  warn_crossed_thresholds(crossed)
  out
}

# The category codes (1..K) of the rows of `newdata`, from the fit's
# response; NA where the response is missing.  A value that is not one of
# the fit's categories is refused.
newdata_categories <- function(object, newdata) {
  response <- object$formula[[2L]]
  given <- paste(deparse(response), collapse = " ")
  absent <- setdiff(all.vars(response), names(newdata))
  if (length(absent)) {
    stop(sprintf(paste("log_lik() of `newdata` needs the observed category of each row: `newdata`",
                       "lacks the response '%s'; give it as a column."), given), call. = FALSE)
  }
  y <- eval(response, newdata, environment(object$formula))
  if (length(y) != nrow(newdata)) {
    stop(sprintf("The response '%s' gives %d values for the %d rows of `newdata`.", given,
                 length(y), nrow(newdata)), call. = FALSE)
  }
  category_codes_of(y, object$levels, sprintf("The response '%s'", given))
}

# The codes (1..K) of the values `v` among the categories `levels`, NA where
# `v` is missing; a value that is none of them is refused, `what` naming
# the variable.
category_codes_of <- function(v, levels, what) {
  codes <- match(as.character(v), levels)
  unknown <- unique(as.character(v)[is.na(codes) & !is.na(v)])
  if (length(unknown)) {
    stop(sprintf("%s of `newdata` has the value%s %s, which %s not among the fit's categories (%s).",
                 what, if (length(unknown) > 1L) "s" else "",
                 paste0("'", utils::head(unknown, 5), "'", collapse = ", "),
                 if (length(unknown) > 1L) "are" else "is", paste(levels, collapse = ", ")),
         call. = FALSE)
  }
  codes
}

# Stops when `newdata` is passed to a method that works on the fit's own
# data only (and would otherwise pass it on unread).
refuse_newdata <- function(what, instead, ...) {
  if ("newdata" %in% names(list(...))) {
    stop(sprintf("%s works on the fit's own data and takes no `newdata`; %s", what, instead),
         call. = FALSE)
  }
  invisible()
}

# Which chain each row of log_lik() comes from.
draw_chains <- function(object) {
  rep(seq_len(coda::nchain(object$draws)), each = coda::niter(object$draws))
}

#' @rdname ordinal_draws
#' @exportS3Method loo::loo
loo.ordinal_mcmc <- function(x, ...) {
  refuse_newdata("loo()", "for new rows, give log_lik(fit, newdata = ...) to loo::elpd(), or use kfold().", ...)
  if (isTRUE(list(...)$moment_match)) {
    stop("`moment_match = TRUE` is not available for these fits: moment matching needs the model's log density over unconstrained parameters, which a Gibbs sampler of liabilities does not give. loo() uses Pareto-smoothed importance sampling of log_lik(fit); for observations with high Pareto k, refit without them.",
         call. = FALSE)
  }
  ll <- log_lik(x)
  # the chain of each row of log_lik(): the draws that kept the effects
  chains <- draw_chains(x)[prediction_design(x, NULL, include_re = TRUE)$draws]
  r_eff <- loo::relative_eff(exp(ll), chain_id = chains)
  loo::loo(ll, r_eff = r_eff, ...)
}

#' @rdname ordinal_draws
#' @exportS3Method loo::waic
waic.ordinal_mcmc <- function(x, ...) {
  refuse_newdata("waic()", "for new rows, give log_lik(fit, newdata = ...) to loo::elpd().", ...)
  loo::waic(log_lik(x), ...)
}

#' @rdname ordinal_draws
#' @export
posterior_predict <- function(object, ...) UseMethod("posterior_predict")

#' @rdname ordinal_draws
#' @export
posterior_predict.default <- function(object, ...) {
  forward_to_rstantools("posterior_predict", object, ...)
}

#' @rdname ordinal_draws
#' @export
posterior_epred <- function(object, ...) UseMethod("posterior_epred")

#' @rdname ordinal_draws
#' @export
posterior_epred.default <- function(object, ...) {
  forward_to_rstantools("posterior_epred", object, ...)
}

#' @rdname ordinal_draws
#' @export
#' @rawNamespace S3method(rstantools::posterior_epred, ordinal_mcmc)
posterior_epred.ordinal_mcmc <- function(object, newdata = NULL, re_form = NULL, ...) {
  re_form <- brms_re_formula(re_form, ...)
  predict(object, newdata = newdata, type = "prob", summary = FALSE, re_form = re_form)
}

#' @rdname ordinal_draws
#' @export
posterior_linpred <- function(object, transform = FALSE, ...) UseMethod("posterior_linpred")

#' @rdname ordinal_draws
#' @export
posterior_linpred.default <- function(object, transform = FALSE, ...) {
  forward_to_rstantools("posterior_linpred", object, transform = transform, ...)
}

#' @rdname ordinal_draws
#' @param transform For `posterior_linpred()`: `FALSE` for the linear
#'   predictor, `TRUE` for the category probabilities of `posterior_epred()`.
#' @export
#' @rawNamespace S3method(rstantools::posterior_linpred, ordinal_mcmc)
posterior_linpred.ordinal_mcmc <- function(object, transform = FALSE, newdata = NULL,
                                           re_form = NULL, ...) {
  if (!(is.logical(transform) && length(transform) == 1L && !is.na(transform))) {
    stop_arg("transform", "TRUE or FALSE", transform)
  }
  re_form <- brms_re_formula(re_form, ...)
  predict(object, newdata = newdata, type = if (transform) "prob" else "link",
          summary = FALSE, re_form = re_form)
}

# brms spells `re_form` `re_formula`, lme4 `re.form`; any of them is
# taken.  Another argument is refused unless it is NULL (as packages that
# pass their own defaults on give them): left unread (`new_data` for
# `newdata`, say), it would give the fit's own predictions without a word.
brms_re_formula <- function(re_form, ...) {
  dots <- list(...)
  given <- names(dots)
  if (is.null(given)) given <- rep("", length(dots))
  unknown <- setdiff(given[!vapply(dots, is.null, TRUE)], c("re_formula", "re.form"))
  if (length(unknown)) {
    shown <- ifelse(nzchar(unknown), sprintf("`%s`", unknown), "an unnamed argument")
    stop(sprintf(paste("%s is not an argument of predict(), posterior_epred(), posterior_linpred(),",
                       "posterior_predict() or log_lik() of these fits: they take `newdata` and",
                       "`re_form` (also spelled `re_formula` or `re.form`) besides their own",
                       "documented arguments."), paste(unique(shown), collapse = ", ")), call. = FALSE)
  }
  for (alias in c("re_formula", "re.form")) if (alias %in% given) return(dots[[alias]])
  re_form
}

#' @rdname ordinal_draws
#' @export
#' @rawNamespace S3method(rstantools::posterior_predict, ordinal_mcmc)
posterior_predict.ordinal_mcmc <- function(object, newdata = NULL, re_form = NULL, ...) {
  include_re <- includes_random_effects(brms_re_formula(re_form, ...))
  design <- prediction_design(object, newdata, include_re)
  m <- design_draws(object, design)
  n <- nrow(design$X)
  K <- length(object$levels)
  cdf <- link_of_draws(object$link, m)$cdf
  out <- matrix(NA_integer_, nrow(m), n, dimnames = list(NULL, observation_names(design$X)))
  crossed <- character(0)
  block <- max(1L, as.integer(2^22 %/% nrow(m)))
  for (start in block_starts(n, block)) {
    rows <- start:min(n, start + block - 1L)
    eta <- predictor_draws(object, design, m, rows)
    cuts <- draw_cuts(object, m, design, rows, eta)
    u <- matrix(stats::runif(length(eta)), nrow(eta))
    # the category is 1 plus the number of thresholds the draw lies above
    code <- matrix(1L, nrow(eta), ncol(eta))
    for (k in seq_len(K - 1L)) code <- code + (u > cdf(cuts$at(k)))
    if (!is.null(cuts$crossed)) {
      code[cuts$crossed] <- NA
      crossed <- c(crossed, crossed_observations(cuts, colnames(out)[rows]))
    }
    out[, rows] <- code
  }
  warn_crossed_thresholds(crossed)
  out
}

#' @rdname ordinal_draws
#' @exportS3Method bayesplot::pp_check
pp_check.ordinal_mcmc <- function(object, type = c("bars", "bars_grouped"), ndraws = 100,
                                  group = NULL, ...) {
  refuse_newdata("pp_check()", "compare replicated data of new rows with posterior_predict(fit, newdata = ...).", ...)
  type <- if (missing(type) && !is.null(group)) "bars_grouped" else match.arg(type)
  ndraws <- as_count(ndraws, "ndraws", min = 1)
  yrep <- posterior_predict(object)
  keep <- sort(sample.int(nrow(yrep), min(ndraws, nrow(yrep))))
  yrep <- yrep[keep, , drop = FALSE]
  y <- as.integer(object$y)
  if (type == "bars") return(bayesplot::ppc_bars(y, yrep, ...))
  if (is.null(group)) stop_arg("group", "a grouping variable for type = \"bars_grouped\"", group)
  if (is.character(group) && length(group) == 1L) {
    if (!group %in% names(object$model)) {
      stop_arg("group", "the name of a variable of the model frame", group)
    }
    group <- object$model[[group]]
  }
  if (length(group) != length(y)) {
    stop_arg("group", sprintf("one value per observation (%d)", length(y)), group)
  }
  bayesplot::ppc_bars_grouped(y, yrep, group = group, ...)
}
