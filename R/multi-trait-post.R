# Draws of every trait of a multi-trait fit, for the methods of the
# Bayesian ecosystem: each trait's linear predictor and expected value at
# every draw (posterior_linpred(), posterior_epred()), its replicated records
# against its records (pp_check()), its design (model.matrix()) and the
# residual sd of its Gaussian traits (sigma()).  A trait is picked by
# `resp`, brms's name for a response of a multivariate model.

# The traits `resp` names (all of them for NULL); with `single`, exactly one
# must be named, as brms asks of a multivariate model's pp_check().
mt_resp <- function(fit, resp, what, single = FALSE) {
  traits <- fit$traits
  listed <- paste0("'", traits, "'", collapse = ", ")
  if (is.null(resp)) {
    if (!single) return(traits)
    stop(sprintf("%s of a multi-trait fit takes one trait at a time: name it by `resp`, one of %s (as in resp = \"%s\").",
                 what, listed, traits[1L]), call. = FALSE)
  }
  if (!is.character(resp) || !length(resp) || anyNA(resp) || !all(resp %in% traits) ||
      (single && length(resp) != 1L)) {
    stop_arg("resp", sprintf("%s of the fit's traits (%s)", if (single) "the name of one" else "names",
                             listed), resp)
  }
  resp
}

# The rows of the data the fit keeps (fit$args$data) that are its rows, in
# their order; NULL for a fit that did not record them.
mt_data_rows <- function(fit) {
  if (is.null(fit$data_index) || !is.data.frame(fit$args$data)) return(NULL)
  fit$data_index
}

# The names of the fit's rows: their row names in its data, 1..n for a fit
# that did not record its rows.
mt_row_names <- function(fit) {
  rows <- mt_data_rows(fit)
  if (is.null(rows)) as.character(seq_len(fit$nobs)) else rownames(fit$args$data)[rows]
}

# Each trait's linear predictor at every draw a prediction of `design` uses:
# a list by trait of draws x rows matrices (on the scale of the data for a
# Gaussian trait), with the rows of posterior_matrix() they come from.
mt_linpred_draws <- function(fit, design) {
  obs <- fit$observations
  rows <- mt_draw_rows(fit, design)
  out <- lapply(obs$traits, function(t) matrix(NA_real_, length(rows), design$n))
  mt_each_draw(fit, design, function(eta, R, tau, k) {
    for (t in seq_along(out)) out[[t]][k, ] <<- eta[, t]
  })
  list(eta = stats::setNames(out, obs$traits), draws = rows)
}

# An ordinal trait's thresholds at the draws `m` (rows of
# posterior_matrix()): draws x (K - 1), the first at 0.
mt_threshold_draws <- function(fit, trait, m) {
  free <- fit$threshold_names[startsWith(fit$threshold_names, paste0(trait, ":"))]
  cbind(0, m[, free, drop = FALSE])
}

# An ordinal trait's category probabilities (draws x rows x K) from its
# linear predictor `eta` (draws x rows) and thresholds `tau` (draws x
# (K - 1)): its liability is eta plus its link's residual (`cdf`,
# mt_trait_cdf()) given the fixed and random effects.  A trait with
# nominal or scale effects has its rows' bounds in `cuts`
# (trait_draw_cuts()), NA where a row's thresholds cross.
mt_category_probabilities <- function(eta, tau, cdf = stats::pnorm, cuts = NULL) {
  K <- ncol(tau) + 1L
  out <- array(0, c(dim(eta), K))
  below <- 0
  for (k in seq_len(K)) {
    upper <- if (k == K) 1 else if (is.null(cuts)) cdf(tau[, k] - eta) else cdf(cuts$at(k))
    p <- upper - below
    if (!is.null(cuts$crossed)) p[cuts$crossed] <- NA
    out[, , k] <- p
    below <- upper
  }
  out
}

# The expected value of a trait at every draw from its linear predictor:
# an ordinal trait's category probabilities, a Gaussian trait's mean (its
# linear predictor).  `designs`: the rows' nominal and scale designs
# (trait_extra_designs()), for a trait with those effects.
mt_trait_expectation <- function(fit, trait, eta, m, designs = NULL) {
  t <- match(trait, fit$traits)
  trait_models_of(fit$observations)[[t]]$expectation(fit, t, eta, m, designs)
}

# The distribution function of ordinal trait `trait`'s residual under its
# link, for matrices with one row per draw of `m` (a t link's estimated df
# taken at each draw).
mt_trait_cdf <- function(fit, trait, m) {
  link <- mt_trait_link_of_draws(fit, match(trait, fit$traits), m)
  if (is.null(link)) stats::pnorm else link$cdf
}

# posterior_linpred() and posterior_epred() of the traits `resp`: as brms
# gives them for a multivariate model, draws x rows (x categories, named).
mt_posterior_draws <- function(object, newdata, re_form, pedigree, ainv, resp, expected, what, ...) {
  traits <- mt_resp(object, resp, what)
  design <- mt_design(object, newdata, brms_re_formula(re_form, ...),
                      mt_relatives(object, pedigree, ainv))
  lp <- mt_linpred_draws(object, design)
  m <- posterior_matrix(object)[lp$draws, , drop = FALSE]
  out <- lapply(stats::setNames(traits, traits), function(t) {
    v <- if (expected) mt_trait_expectation(object, t, lp$eta[[t]], m, design$extra) else lp$eta[[t]]
    if (length(dim(v)) == 3L) dimnames(v) <- list(NULL, NULL, object$levels[[t]])
    v
  })
  if (!is.null(resp) && length(resp) == 1L) out[[1L]] else out
}

#' Draws of the traits of a multi-trait fit
#'
#' The methods of [ordinal_draws] for a fit of several traits, trait by
#' trait. `posterior_epred()` gives, at every draw, an ordinal trait's
#' category probabilities (draws x rows x categories, its liability
#' `N(eta, 1)` given the effects) and a Gaussian trait's expected value on
#' the scale of its records (draws x rows); `posterior_linpred()` each
#' trait's linear predictor `x'beta + z'u` (draws x rows, on the scale of the
#' records for a Gaussian trait), or with `transform = TRUE` the values of
#' `posterior_epred()`. Both give a list by trait, or with `resp` naming one
#' trait (brms's argument for a response of a multivariate model) that
#' trait's array. Random effects, `newdata`, `pedigree` and `ainv` are taken
#' as by `predict()`: `newdata` holds the covariates of every trait, and a
#' level the fit did not see gets effects drawn at every draw (jointly for a
#' correlated set, given its relatives with `pedigree` or `ainv`).
#'
#' `pp_check(fit, resp = "ease")` compares one trait's records with
#' replicated ones drawn by `posterior_predict()`: an ordinal trait's
#' category counts (bayesplot's `ppc_bars`, `ppc_bars_grouped` with
#' `group`), a Gaussian trait's density (`ppc_dens_overlay`,
#' `ppc_dens_overlay_grouped`); the rows without a record of the trait are
#' left out, and so are a censored trait's censored records (with a
#' warning: their values are bounds). As for brms's multivariate models, the trait must be named.
#'
#' `model.matrix()` gives each trait's design (a list by trait, columns named
#' as the draws are), `sigma()` the posterior mean of the residual sd of each
#' Gaussian trait on the scale of its records (the ordinal traits' liabilities
#' have their residual sd fixed at 1, which is their scale); with scale
#' effects, that of the rows whose scale terms are 0 (the reference level),
#' each other row's being `exp(S delta)` times it.
#'
#' @param object A multi-trait fit from [ordinal_mcmc()].
#' @param newdata A data frame; the fit's rows when `NULL`.
#' @param re_form `NULL` to include random effects, `NA` to leave them out.
#' @param pedigree,ainv The relationships of new levels with the fit's, as a
#'   named list by grouping factor (see [ordinal_mcmc()]).
#' @param resp Names of traits (one for `pp_check()`); all of them when
#'   `NULL`.
#' @param transform For `posterior_linpred()`: `TRUE` gives the values of
#'   `posterior_epred()`.
#' @param type For `pp_check()`: `"bars"` or `"bars_grouped"` for an ordinal
#'   trait, `"dens_overlay"` or `"dens_overlay_grouped"` for a Gaussian one
#'   (the grouped one when `group` is given).
#' @param ndraws Number of replicated data sets drawn for `pp_check()`.
#' @param group For `pp_check()`: a grouping variable, as the name of a
#'   column of the fit's data or one value per row of the fit.
#' @param ... For the `posterior_*()` methods, `re_formula` or `re.form` for
#'   `re_form`; passed on to bayesplot by `pp_check()`.
#' @return `posterior_epred()`, `posterior_linpred()`: a list by trait of
#'   arrays, or one array with `resp` naming one trait; `pp_check()`: a
#'   ggplot; `model.matrix()`: a list by trait of matrices; `sigma()`: a named
#'   vector.
#' @examples
#' set.seed(1)
#' d <- data.frame(herd = factor(sample(6, 120, TRUE)), x = rnorm(120))
#' d$weight <- 30 + 2 * d$x + rnorm(120)
#' d$ease <- cut(d$x + rnorm(120), c(-Inf, 0, 1, Inf), labels = c("a", "b", "c"))
#' fit <- ordinal_mcmc(list(ease ~ x + (1 | herd), weight ~ x), data = d,
#'                     iter = 200, burnin = 100, chains = 1, verbose = FALSE)
#' p <- posterior_epred(fit, resp = "ease")
#' dim(p)
#' sigma(fit)
#' if (requireNamespace("bayesplot", quietly = TRUE)) bayesplot::pp_check(fit, resp = "weight")
#' @concept Bayesian ecosystem
#' @name multi_trait_draws
NULL

#' @rdname multi_trait_draws
#' @export
#' @rawNamespace S3method(rstantools::posterior_epred, ordinal_mcmc_mt)
posterior_epred.ordinal_mcmc_mt <- function(object, newdata = NULL, re_form = NULL, resp = NULL,
                                            pedigree = NULL, ainv = NULL, ...) {
  mt_posterior_draws(object, newdata, re_form, pedigree, ainv, resp, expected = TRUE,
                     "posterior_epred()", ...)
}

#' @rdname multi_trait_draws
#' @export
#' @rawNamespace S3method(rstantools::posterior_linpred, ordinal_mcmc_mt)
posterior_linpred.ordinal_mcmc_mt <- function(object, transform = FALSE, newdata = NULL,
                                              re_form = NULL, resp = NULL, pedigree = NULL,
                                              ainv = NULL, ...) {
  if (!(is.logical(transform) && length(transform) == 1L && !is.na(transform))) {
    stop_arg("transform", "TRUE or FALSE", transform)
  }
  mt_posterior_draws(object, newdata, re_form, pedigree, ainv, resp, expected = transform,
                     "posterior_linpred()", ...)
}

#' @rdname multi_trait_draws
#' @exportS3Method bayesplot::pp_check
pp_check.ordinal_mcmc_mt <- function(object, type, ndraws = 100, group = NULL, resp = NULL, ...) {
  refuse_newdata("pp_check()", "compare replicated data of new rows with posterior_predict(fit, newdata = ...).", ...)
  trait <- mt_resp(object, resp, "pp_check()", single = TRUE)
  types <- if (object$family[[trait]] == "ordinal") c("bars", "bars_grouped")
           else c("dens_overlay", "dens_overlay_grouped")
  type <- if (missing(type)) types[1L + !is.null(group)] else type
  if (!(is.character(type) && length(type) == 1L && type %in% types)) {
    stop_arg("type", sprintf("for the %s trait '%s', \"%s\" or \"%s\"", object$family[[trait]], trait,
                             types[1L], types[2L]), type)
  }
  ndraws <- as_count(ndraws, "ndraws", min = 1)
  y <- object$observations$y[[trait]]
  seen <- !is.na(y)
  # a censored record's value is a bound, not a value to compare (as brms
  # leaves them out)
  status <- object$observations$censoring[[trait]]
  if (!is.null(status) && any(seen & status != 0L, na.rm = TRUE)) {
    warning(sprintf("pp_check() leaves out the %d censored records of trait '%s': their values are bounds.",
                    sum(seen & status != 0L, na.rm = TRUE), trait), call. = FALSE)
    seen <- seen & !is.na(status) & status == 0L
  }
  yrep <- posterior_predict(object)[[trait]]
  keep <- sort(sample.int(nrow(yrep), min(ndraws, nrow(yrep))))
  yrep <- yrep[keep, seen, drop = FALSE]
  y <- y[seen]
  plot <- getExportedValue("bayesplot", paste0("ppc_", type))
  if (type == types[1L]) return(plot(y, yrep, ...))
  if (is.null(group)) stop_arg("group", sprintf("a grouping variable for type = \"%s\"", type), group)
  if (is.character(group) && length(group) == 1L) {
    rows <- mt_data_rows(object)
    if (is.null(rows) || !group %in% names(object$args$data)) {
      stop_arg("group", "the name of a column of the fit's data, or one value per row of the fit", group)
    }
    group <- object$args$data[[group]][rows]
  }
  if (length(group) != object$nobs) {
    stop_arg("group", sprintf("one value per row of the fit (%d)", object$nobs), group)
  }
  plot(y, yrep, group = group[seen], ...)
}

#' @rdname multi_trait_draws
#' @export
model.matrix.ordinal_mcmc_mt <- function(object, ...) {
  rows <- mt_row_names(object)
  lapply(object$observations$X, function(X) {
    rownames(X) <- rows
    X
  })
}

#' @rdname multi_trait_draws
#' @export
sigma.ordinal_mcmc_mt <- function(object, ...) {
  gaussian <- object$traits[object$family == "gaussian"]
  if (!length(gaussian)) {
    stop("sigma() gives the residual sd of a fit's Gaussian traits, and this fit has none: the liabilities of its ordinal traits have their residual sd fixed at 1 (the scale of their thresholds). VarCorr(fit)$residual gives their residual correlations.",
         call. = FALSE)
  }
  m <- posterior_matrix(object)
  vapply(stats::setNames(gaussian, gaussian), function(t) {
    mean(sqrt(m[, sprintf("var(residual:%s)", t)]))
  }, 0)
}

# The linear predictor (draws x rows) of `trait` at the rows of `grid` from
# the draws `m`, random effects left out: `grid` needs the covariates of
# that trait's formula only.
mt_fixed_predictor <- function(fit, trait, grid, m) {
  obs <- fit$observations
  t <- match(trait, obs$traits)
  view <- list(terms = obs$terms[[t]], formula = fit$formula[[t]], xlevels = obs$xlevels[[t]],
               contrasts = obs$contrasts[[t]], offset_call = obs$offset_calls[[t]])
  built <- new_data_design(view, grid)
  eta <- m[, colnames(obs$X[[t]]), drop = FALSE] %*% t(built$X)
  if (is.null(built$offset)) eta else eta + rep(as.double(built$offset), each = nrow(eta))
}
