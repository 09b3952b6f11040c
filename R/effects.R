# Posterior summaries of the effects and variance components in the forms
# users of mixed-model packages call for: fixef(), ranef(), VarCorr() and
# latent-scale variance ratios (ICC, heritability).

#' @importFrom nlme fixef ranef VarCorr
#' @export
nlme::fixef

#' @export
nlme::ranef

#' @export
nlme::VarCorr

#' @importFrom coda as.mcmc as.mcmc.list
#' @export
coda::as.mcmc

#' @export
coda::as.mcmc.list

# Posterior mean, sd and central interval of each column of draws.
draw_summary <- function(m, probs) {
  # no columns (a fit without random terms): a table without rows, whose
  # columns are named all the same
  q <- if (ncol(m)) t(apply(m, 2, stats::quantile, probs = probs, names = FALSE))
       else matrix(0, 0L, length(probs))
  out <- cbind(colMeans(m), apply(m, 2, stats::sd), q)
  colnames(out) <- c("Estimate", "Est.Error", paste0("Q", format(100 * probs, trim = TRUE)))
  out
}

check_probs <- function(probs) {
  if (!(is.numeric(probs) && length(probs) == 2L && all(is.finite(probs)) &&
        probs[1] >= 0 && probs[2] <= 1 && probs[1] < probs[2])) {
    stop_arg("probs", "two increasing probabilities in [0, 1]", probs)
  }
  probs
}

#' Fixed effects, random effects and variance components of a fit
#'
#' `fixef()` summarises the fixed effects, `ranef()` every random effect
#' (for an animal model: the breeding values), `VarCorr()` the variance
#' components and their standard deviations, each by its posterior mean
#' (`Estimate`), posterior sd (`Est.Error`) and central posterior interval.
#' The generics are those of nlme, as used by lme4 and brms.
#'
#' `ranef()` gives each effect's posterior mean and sd over every kept draw;
#' its intervals come from the draws of the effects the fit kept, which are
#' thinned for a large model (see `save_ranef` in [ordinal_mcmc()]).
#'
#' @param object,x A fit from [ordinal_mcmc()].
#' @param probs Lower and upper probability of the interval.
#' @param sigma Unused (part of the generic).
#' @param ... Unused.
#' @return `fixef()`: a matrix with a row per fixed effect. `ranef()`: a list
#'   with a matrix per random term (a grouping factor, or `g:(Intercept)` and
#'   `g:x` for a term with slopes), a row per level. `VarCorr()`: a matrix
#'   with a row per variance component and one for the latent residual
#'   (fixed: `sigma2` under the normal link, `pi^2 / 3` under the logit link,
#'   `df / (df - 2)` under the t link), columns for the variance and the standard deviation; a row per
#'   pair of correlated terms (`g:(Intercept),g:x`) holds their covariance in
#'   the variance columns and their correlation in the sd columns, as lme4's
#'   `vcov` and `sdcor`.
#' @examples
#' set.seed(1)
#' fit <- ordinal_mcmc(rating ~ temp + contact + (1 | judge), data = tasting,
#'                     iter = 300, burnin = 100, chains = 1, verbose = FALSE)
#' fixef(fit)
#' head(ranef(fit)$judge)
#' VarCorr(fit)
#' @seealso [variance_ratio()], [ordinal_mcmc()].
#' @concept effects and variance components
#' @name ordinal_effects
NULL

#' @rdname ordinal_effects
#' @method fixef ordinal_mcmc
#' @export
fixef.ordinal_mcmc <- function(object, probs = c(0.025, 0.975), ...) {
  probs <- check_probs(probs)
  draw_summary(posterior_matrix(object)[, object$beta_names, drop = FALSE], probs)
}

#' @rdname ordinal_effects
#' @method ranef ordinal_mcmc
#' @export
ranef.ordinal_mcmc <- function(object, probs = c(0.025, 0.975), ...) {
  probs <- check_probs(probs)
  draws <- object[["ranef"]]
  out <- lapply(object$re, function(term) {
    cols <- term$first:term$last
    if (!is.null(draws)) {
      tab <- draw_summary(do.call(rbind, lapply(draws, function(r) r[, cols, drop = FALSE])),
                          probs)
      # the mean and sd of every draw, where the kept draws are thinned
      if (ranef_thin_of(object) > 1L) tab[, 1:2] <- object$ranef_summary[cols, , drop = FALSE]
    } else {
      tab <- cbind(object$ranef_summary[cols, , drop = FALSE], NA_real_, NA_real_)
      colnames(tab) <- c("Estimate", "Est.Error", paste0("Q", format(100 * probs, trim = TRUE)))
    }
    rownames(tab) <- term$levels
    tab
  })
  names(out) <- vapply(object$re, `[[`, "", "label")
  out
}

#' @rdname ordinal_effects
#' @method VarCorr ordinal_mcmc
#' @export
VarCorr.ordinal_mcmc <- function(x, sigma = 1, probs = c(0.025, 0.975), ...) {
  probs <- check_probs(probs)
  labels <- vapply(x$re, `[[`, "", "label")
  variances <- vapply(x$re, `[[`, "", "variance_name")
  all <- posterior_matrix(x)
  m <- all[, variances, drop = FALSE]
  v <- draw_summary(m, probs)
  s <- draw_summary(sqrt(m), probs)
  residual <- residual_variance(x, all)
  tab <- cbind(v, s)
  rows <- labels
  # a pair of correlated terms: covariance in the var columns, correlation
  # in the sd columns
  correlations <- correlation_draws(x, all)
  for (cv in names(correlations)) {
    tab <- rbind(tab, cbind(draw_summary(matrix(all[, cv], ncol = 1L), probs),
                            draw_summary(matrix(correlations[[cv]], ncol = 1L), probs)))
    rows <- c(rows, sub("^cov\\((.*)\\)$", "\\1", cv))
  }
  # one residual variance, or one per draw when the link has estimated
  # parameters
  tab <- rbind(tab, if (length(residual) == 1L) {
    c(residual, 0, residual, residual, sqrt(residual), 0, sqrt(residual), sqrt(residual))
  } else {
    cbind(draw_summary(matrix(residual, ncol = 1L), probs),
          draw_summary(matrix(sqrt(residual), ncol = 1L), probs))
  })
  dimnames(tab) <- list(c(rows, "residual"),
                        c(paste("var", colnames(v), sep = "."), paste("sd", colnames(s), sep = ".")))
  tab
}

# Draws of the correlation of every pair of correlated terms, from the draws
# `m`: a list named by the pair's covariance, `cov(a,b)`.
correlation_draws <- function(x, m) {
  out <- list()
  for (set in x$re_sets) {
    pairs <- utils::combn(length(set$labels), 2L)
    for (j in seq_len(ncol(pairs))) {
      a <- sprintf("var(%s)", set$labels[pairs[1L, j]])
      b <- sprintf("var(%s)", set$labels[pairs[2L, j]])
      cv <- set$covariance_names[j]
      out[[cv]] <- m[, cv] / sqrt(m[, a] * m[, b])
    }
  }
  out
}

# Latent-scale residual variance of a fit's link: one value, or one per row
# of the draws `m` when the link has estimated parameters (a draw of the t
# link's df at most 2 has an infinite residual variance, and so a variance
# ratio of 0, which is said).
residual_variance <- function(fit, m) {
  link <- link_of_draws(fit$link, m)
  v <- link$residual_variance
  if (!any(is.finite(v))) {
    stop(sprintf("The t link with df = %g has no finite residual variance (it needs df > 2).",
                 max(link$df)), call. = FALSE)
  }
  if (!all(is.finite(v))) {
    warning(sprintf("In %d of %d draws the t link's df is at most 2, where the residual variance is infinite (and a variance ratio 0).",
                    sum(!is.finite(v)), length(v)), call. = FALSE)
  }
  v
}

#' Latent-scale variance ratios: intraclass correlation and heritability
#'
#' The posterior of `multiplier * var(term) / (sum of all variance
#' components + residual variance)`, computed draw by draw, on the scale of
#' the liabilities. The residual variance is the link's: `sigma2` (1 by
#' default) under the normal link, `pi^2 / 3` under the logit link (the
#' latent-scale ICC and heritability of a logit model) and `df / (df - 2)`
#' under the t link (which needs `df > 2`).
#'
#' - Intraclass correlation of a grouping factor g: `variance_ratio(fit, "g")`.
#' - Heritability of an animal model, whose term carries the additive
#'   genetic variance (a relationship matrix through `ainv`, or a pedigree
#'   through `pedigree = list(animal = ped)`): `variance_ratio(fit,
#'   "animal")`. The breeding values are `ranef(fit)$animal`: posterior
#'   means and sds of every animal of the pedigree, those without records
#'   too, kept while sampling without storing their draws.
#' - Heritability from a sire model, where the sire variance is a quarter of
#'   the additive genetic variance: `variance_ratio(fit, "sire", multiplier = 4)`.
#'
#' @param fit A fit from [ordinal_mcmc()].
#' @param term The grouping factor of the numerator, as written in the
#'   formula (`"g"`, or `"var(g)"`).
#' @param multiplier Factor applied to the numerator's variance.
#' @param probs Lower and upper probability of the interval.
#' @param draws When `TRUE`, return the draws of the ratio (chains one after
#'   the other) instead of their summary.
#' @return A one-row matrix (`Estimate`, `Est.Error` and the interval), or
#'   the vector of draws.
#' @examples
#' set.seed(1)
#' fit <- ordinal_mcmc(rating ~ temp + contact + (1 | judge), data = tasting,
#'                     iter = 300, burnin = 100, chains = 1, verbose = FALSE)
#' variance_ratio(fit, "judge")
#'
#' # heritability on the liability scale of a threshold animal model
#' set.seed(2)
#' ped <- data.frame(animal = sprintf("a%02d", 1:60),
#'                   sire = c(rep(NA, 10), sprintf("a%02d", sample(c(1, 3, 5), 50, TRUE))),
#'                   dam = c(rep(NA, 10), sprintf("a%02d", sample(c(2, 4, 6, 8), 50, TRUE))))
#' d <- data.frame(animal = sample(ped$animal[11:60], 150, TRUE))
#' d$y <- factor(sample(1:3, 150, TRUE), ordered = TRUE)
#' fit <- ordinal_mcmc(y ~ 1 + (1 | animal), data = d, pedigree = list(animal = ped),
#'                     iter = 200, burnin = 100, chains = 1, verbose = FALSE)
#' variance_ratio(fit, "animal")
#' head(ranef(fit)$animal)  # breeding values, founders included
#' @seealso [`VarCorr()`][ordinal_effects] for the variance components,
#'   [pedigree_ainv()] for the relationship matrix of an animal model.
#' @concept effects and variance components
#' @export
variance_ratio <- function(fit, term, multiplier = 1, probs = c(0.025, 0.975), draws = FALSE) {
  if (!inherits(fit, "ordinal_mcmc")) stop_arg("fit", "a fit from ordinal_mcmc()", fit)
  probs <- check_probs(probs)
  multiplier <- as_positive_real(multiplier, "multiplier")
  if (!length(fit$vc_names)) {
    stop_arg("fit", "a fit with random effects", given = "a fit without variance components")
  }
  if (inherits(fit, "ordinal_mcmc_mt")) return(mt_variance_ratio(fit, term, multiplier, probs, draws))
  variances <- grep("^var\\(", fit$vc_names, value = TRUE)
  name <- if (is.character(term) && length(term) == 1L && term %in% variances) {
    term
  } else {
    sprintf("var(%s)", term)
  }
  if (!(is.character(term) && length(term) == 1L && name %in% variances)) {
    stop_arg("term", sprintf("one of %s", paste0("'", sub("^var\\((.*)\\)$", "\\1", variances),
                                                 "'", collapse = ", ")), term)
  }
  all <- posterior_matrix(fit)
  m <- all[, fit$vc_names, drop = FALSE]
  # the variances of the random intercepts, not those of slopes (per unit of
  # their covariate) nor covariances
  intercepts <- vapply(fit$re, function(term) {
    if (is.null(term$slope)) term$variance_name else NA_character_
  }, "")
  total <- rowSums(m[, intercepts[!is.na(intercepts)], drop = FALSE])
  ratio <- multiplier * m[, name] / (total + residual_variance(fit, all))
  if (isTRUE(draws)) return(ratio)
  draw_summary(matrix(ratio, ncol = 1L, dimnames = list(NULL, name)), probs)
}
