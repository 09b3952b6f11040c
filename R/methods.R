# The fitted object and its methods.

threshold_names <- function(lev) {
  paste(lev[-length(lev)], lev[-1L], sep = "|")
}

# The fitted object: the draws as coda objects, WAIC, and what predict()
# needs of the model description (terms, random-effect terms, link).
assemble_fit <- function(model, chains, call, s) {
  thr <- threshold_names(model$levels)
  beta_names <- as.character(colnames(model$X))
  vc_names <- c(vapply(model$re, `[[`, "", "variance_name"),
                unlist(lapply(model$re_sets, `[[`, "covariance_names")))
  re_names <- unlist(lapply(model$re, `[[`, "effect_names"))
  p <- model$p
  start <- s$burnin + s$thin
  # the draws of the random effects are named once: that copy is both
  # `fit$ranef` and what the coda output binds
  ranef <- if (model$q && !is.null(chains[[1]]$ranef)) {
    lapply(chains, function(ch) {
      re <- ch$ranef
      colnames(re) <- re_names
      re
    })
  }
  one_chain <- function(i) {
    ch <- chains[[i]]
    cols <- cbind(ch$beta, ch$tau[, -1L, drop = FALSE], ch$varcomp)
    colnames(cols) <- c(beta_names, thr[-1L], vc_names)
    if (s$save_ranef && length(re_names)) cols <- cbind(cols, ranef[[i]])
    coda::mcmc(cols, start = start, thin = s$thin)
  }
  draws <- coda::mcmc.list(lapply(seq_along(chains), one_chain))
  moments <- if (model$q) moments_combine(lapply(chains, `[[`, "ranef_moments"))
  ranef_summary <- if (model$q) {
    cbind(mean = moments$mean,
          sd = if (moments$m > 1) sqrt(moments$m2 / (moments$m - 1)) else NA_real_)
  }
  if (!is.null(ranef_summary)) rownames(ranef_summary) <- re_names
  loglik <- coda::mcmc.list(lapply(chains, function(ch) {
    coda::mcmc(matrix(ch$loglik, ncol = 1L, dimnames = list(NULL, "loglik")),
               start = start, thin = s$thin)
  }))
  structure(list(
    call = call, formula = model$formula, terms = model$terms,
    link = model$link$name, link_object = model$link,
    df = s$df, sigma2 = s$sigma2, levels = model$levels,
    fixed_threshold = stats::setNames(0, thr[1]),
    draws = draws, ranef = ranef, ranef_summary = ranef_summary, loglik = loglik,
    # with two categories no threshold is proposed: no acceptance rate
    acceptance = do.call(rbind, lapply(chains, function(ch) {
      if (model$K > 2L) ch$acceptance else ch$acceptance * NA
    })),
    sd_prop = vapply(chains, `[[`, 0, "sd_prop"),
    waic = waic_combine(lapply(chains, `[[`, "waic")),
    re_terms = lapply(model$re, function(term) term[setdiff(names(term), "covariance")]),
    re_covariances = lapply(model$re, `[[`, "covariance"),
    re_sets = model$re_sets,
    X = model$X, offset = model$offset, offset_call = model$offset_call,
    xlevels = model$xlevels, contrasts = model$contrasts,
    nobs = model$n, y = factor(model$levels[model$y], levels = model$levels),
    model = model$frame, settings = s[setdiff(names(s), "cl")],
    beta_names = beta_names, threshold_names = thr[-1L], vc_names = vc_names
  ), class = "ordinal_mcmc")
}

#' Methods for fitted threshold models
#'
#' `print` shows the categories in their order and the posterior means of
#' the fixed effects, thresholds and variance components; `summary` adds
#' posterior sd, the median and the central interval of probability `prob`,
#' effective sample size (coda's `effectiveSize`, summed over chains) and
#' R-hat (Gelman-Rubin potential scale reduction, with two or more chains),
#' and WAIC with its effective number of parameters (both need at least two
#' kept draws per chain). `coef` gives the posterior means of the fixed
#' effects; `vcov` their posterior covariance; `confint` central posterior
#' intervals (quantiles of the draws).
#'
#' The first threshold is fixed at 0 and the model has an intercept: the
#' thresholds of [MASS::polr()] (probit) correspond to `tau_k - (Intercept)`,
#' and its slopes to the other fixed effects.
#'
#' @param x,object A fit from [ordinal_mcmc()].
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @return `print` returns `x` invisibly; `summary` an object of class
#'   `summary.ordinal_mcmc` with the table `coefficients` and `waic`.
#' @name ordinal_mcmc-methods
NULL

# The draws of all chains as one matrix: the model's parameters, and the
# random effects too when `ranef` (and the fit saved them).  The columns are
# chosen before the chains are bound, so that saved random effects are not
# copied when they are not asked for.
posterior_matrix <- function(object, ranef = FALSE) {
  as.matrix(parameter_draws(object, ranef))
}

parameter_draws <- function(object, ranef = FALSE) {
  if (ranef) return(object$draws)
  object$draws[, c(object$beta_names, object$threshold_names, object$vc_names), drop = FALSE]
}

#' @rdname ordinal_mcmc-methods
#' @export
print.ordinal_mcmc <- function(x, digits = 3, ...) {
  cat("Bayesian threshold model, ", link_label(x$link_object), "\n", sep = "")
  cat("Formula: ", paste(deparse(x$formula), collapse = " "), "\n", sep = "")
  cat(category_line(x$levels))
  cat(sprintf("%d observations, %d categories, %d chain(s) of %d kept draws\n",
              x$nobs, length(x$levels), coda::nchain(x$draws), coda::niter(x$draws)))
  m <- colMeans(posterior_matrix(x))
  cat("\nFixed effects (posterior means):\n")
  if (length(x$beta_names)) print(m[x$beta_names], digits = digits)
  else cat("(none)\n")
  cat("\nThresholds (", names(x$fixed_threshold), " fixed at 0):\n", sep = "")
  if (length(x$threshold_names)) print(m[x$threshold_names], digits = digits)
  else cat("(none free)\n")
  if (length(x$vc_names)) {
    cat("\nVariance components:\n")
    print(m[x$vc_names], digits = digits)
  }
  invisible(x)
}

#' @rdname ordinal_mcmc-methods
#' @param prob Probability of the central posterior interval.
#' @export
summary.ordinal_mcmc <- function(object, prob = 0.95, ...) {
  prob <- interval_prob(prob, "prob")
  # only the columns shown: effective sizes of saved random effects would
  # cost more than all the rest
  draws <- parameter_draws(object)
  m <- as.matrix(draws)
  q <- t(apply(m, 2, stats::quantile, probs = c((1 - prob) / 2, 0.5, (1 + prob) / 2)))
  # effective sizes and R-hat need at least two draws per chain
  several <- coda::niter(draws) > 1L
  ess <- if (several) coda::effectiveSize(draws) else rep(NA_real_, ncol(m))
  rhat <- if (several && coda::nchain(draws) > 1L) {
    coda::gelman.diag(draws, autoburnin = FALSE, multivariate = FALSE)$psrf[, 1]
  } else rep(NA_real_, ncol(m))
  tab <- cbind(mean = colMeans(m), sd = apply(m, 2, stats::sd), q,
               ess = ess, rhat = rhat)
  structure(list(call = object$call, link = object$link, levels = object$levels,
                 coefficients = tab,
                 groups = list(fixed = object$beta_names,
                               thresholds = object$threshold_names,
                               variances = object$vc_names),
                 waic = object$waic, acceptance = object$acceptance,
                 sd_prop = object$sd_prop, prior = object$settings$prior),
            class = "summary.ordinal_mcmc")
}

#' @rdname ordinal_mcmc-methods
#' @export
print.summary.ordinal_mcmc <- function(x, digits = 3, ...) {
  cat("Call: ", paste(deparse(x$call), collapse = " "), "\n", sep = "")
  cat(category_line(x$levels))
  for (g in names(x$groups)) {
    rows <- x$groups[[g]]
    if (!length(rows)) next
    cat("\n", switch(g, fixed = "Fixed effects", thresholds = "Thresholds",
                     variances = "Variance components"), ":\n", sep = "")
    print(x$coefficients[rows, , drop = FALSE], digits = digits)
    if (g == "variances" && !is.null(x$prior)) cat("Prior of each sd:", prior_label(x$prior), "\n")
  }
  if (is.finite(x$waic["waic"])) {
    cat(sprintf("\nWAIC %.1f (effective number of parameters %.1f)\n",
                x$waic["waic"], x$waic["p_waic"]))
  } else {
    cat("\nWAIC: not available (it needs at least two kept draws)\n")
  }
  # with two categories no threshold is free and none is proposed
  if (length(x$groups$thresholds)) {
    cat(sprintf("Threshold acceptance after burn-in: %s\n",
                paste(format(x$acceptance[, "kept"], digits = 2), collapse = ", ")))
  }
  invisible(x)
}

# The response's categories in the order the model takes them.
category_line <- function(lev) {
  shown <- if (length(lev) > 12L) c(utils::head(lev, 5L), "...", utils::tail(lev, 5L)) else lev
  sprintf("Categories (%d, lowest to highest): %s\n", length(lev), paste(shown, collapse = " < "))
}

interval_prob <- function(prob, name) {
  if (!(is.numeric(prob) && length(prob) == 1L && is.finite(prob) && prob > 0 && prob < 1)) {
    stop_arg(name, "one probability strictly between 0 and 1", prob)
  }
  prob
}

#' @rdname ordinal_mcmc-methods
#' @param parm Names of the parameters (fixed effects, thresholds, variance
#'   components); all of them when missing.
#' @param level Probability of the interval.
#' @export
confint.ordinal_mcmc <- function(object, parm, level = 0.95, ...) {
  level <- interval_prob(level, "level")
  m <- posterior_matrix(object)
  if (!missing(parm)) {
    unknown <- setdiff(parm, colnames(m))
    if (length(unknown)) {
      stop_arg("parm", sprintf("names among %s", paste(colnames(m), collapse = ", ")),
               given = sprintf("'%s'", unknown[1]))
    }
    m <- m[, parm, drop = FALSE]
  }
  probs <- c((1 - level) / 2, (1 + level) / 2)
  out <- t(apply(m, 2, stats::quantile, probs = probs, names = FALSE))
  colnames(out) <- paste(format(100 * probs, trim = TRUE, scientific = FALSE, digits = 3), "%")
  out
}

#' @rdname ordinal_mcmc-methods
#' @export
coef.ordinal_mcmc <- function(object, ...) {
  colMeans(posterior_matrix(object))[object$beta_names]
}

#' @rdname ordinal_mcmc-methods
#' @export
vcov.ordinal_mcmc <- function(object, ...) {
  stats::cov(posterior_matrix(object)[, object$beta_names, drop = FALSE])
}

#' @rdname ordinal_mcmc-methods
#' @export
nobs.ordinal_mcmc <- function(object, ...) object$nobs

#' @rdname ordinal_mcmc-methods
#' @export
formula.ordinal_mcmc <- function(x, ...) x$formula

#' @rdname ordinal_mcmc-methods
#' @importFrom coda as.mcmc as.mcmc.list
#' @method as.mcmc.list ordinal_mcmc
#' @export
as.mcmc.list.ordinal_mcmc <- function(x, ...) x$draws

#' @rdname ordinal_mcmc-methods
#' @method as.mcmc ordinal_mcmc
#' @export
as.mcmc.ordinal_mcmc <- function(x, ...) {
  if (coda::nchain(x$draws) == 1L) x$draws[[1]] else coda::as.mcmc(as.matrix(x$draws))
}

#' @rdname ordinal_mcmc-methods
#' @export
plot.ordinal_mcmc <- function(x, ...) {
  graphics::plot(x$draws[, c(x$beta_names, x$threshold_names, x$vc_names)], ...)
  invisible(x)
}
