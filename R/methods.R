# The fitted object and its methods.

#' Methods for fitted threshold models
#'
#' `print` shows the categories in their order and the posterior means of
#' the fixed effects, thresholds and variance components; `summary` adds
#' posterior sd, the median and the central interval of probability `prob`,
#' the rank-normalised split R-hat (`rhat`) and the bulk and tail effective
#' sample sizes over all chains (`ess_bulk`, `ess_tail`), with the
#' definitions of Vehtari et al. (2021) that the posterior package uses (NA
#' when the draws are too few or constant), and WAIC with its effective
#' number of parameters (it needs at least two kept draws per chain). After
#' every fit, [ordinal_mcmc()] warns when a shown parameter has an R-hat
#' above 1.01 or a bulk or tail ESS below 100 per chain, naming the worst
#' ones; `options(quillomarex.warn_convergence = FALSE)` turns the warning
#' off. `coef` gives the posterior means of the fixed
#' effects; `vcov` their posterior covariance; `confint` central posterior
#' intervals (quantiles of the draws); `sigma` the latent residual standard
#' deviation of the link (`sqrt(sigma2)` under the normal link, `pi /
#' sqrt(3)` under the logit link, `sqrt(df / (df - 2))` under the t link,
#' its posterior median when df is estimated).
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
#' @seealso [predict.ordinal_mcmc()], [ordinal_residuals], [ordinal_effects],
#'   [ordinal_draws].
#' @concept results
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
  object$draws[, c(object$beta_names, object$threshold_names, object$nominal_names,
                   object$scale_names, object$vc_names, object$link_names), drop = FALSE]
}

#' @rdname ordinal_mcmc-methods
#' @export
print.ordinal_mcmc <- function(x, digits = 3, ...) {
  cat("Bayesian threshold model, ", link_label(x$link), "\n", sep = "")
  cat("Formula: ", paste(deparse(x$formula), collapse = " "), "\n", sep = "")
  cat(category_line(x$levels))
  cat(sprintf("%d observations, %d categories, %d chain(s) of %d kept draws\n",
              x$nobs, length(x$levels), coda::nchain(x$draws), coda::niter(x$draws)))
  if (!is.null(x$solver)) {
    cat(sprintf("Effects of %s drawn by conjugate gradients to a relative residual of %g (%.0f steps per draw)\n",
                paste(x$solver$terms, collapse = ", "), x$solver$tolerance,
                x$solver$steps_per_solve))
  }
  if (ranef_thin_of(x) > 1L) {
    cat(sprintf("Random-effect draws kept at every %s draw (%d per chain) for the methods\n",
                ordinal_number(ranef_thin_of(x)), nrow(x$ranef[[1]])))
  }
  m <- colMeans(posterior_matrix(x))
  cat("\nFixed effects (posterior means):\n")
  if (length(x$beta_names)) print(m[x$beta_names], digits = digits)
  else cat("(none)\n")
  cat("\nThresholds (", names(x$fixed_threshold), " fixed at 0):\n", sep = "")
  if (length(x$threshold_names)) print(m[x$threshold_names], digits = digits)
  else cat("(none free)\n")
  if (length(x$nominal_names)) {
    cat("\nNominal effects (on each threshold):\n")
    print(nominal_table(x, m), digits = digits)
  }
  if (length(x$scale_names)) {
    cat("\nScale effects (log of the latent sd):\n")
    print(m[x$scale_names], digits = digits)
  }
  if (length(x$vc_names)) {
    cat("\nVariance components (posterior means):\n")
    print(variance_table(x, posterior_matrix(x)), digits = digits, na.print = "")
  }
  if (length(x$link_names)) {
    cat("\nLink parameters:\n")
    print(m[x$link_names], digits = digits)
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
  # rank-normalised split R-hat and bulk and tail effective sizes
  tab <- cbind(mean = colMeans(m), sd = apply(m, 2, stats::sd), q,
               fit_convergence(object))
  structure(list(call = object$call, link = object$link, levels = object$levels,
                 coefficients = tab,
                 groups = list(fixed = object$beta_names,
                               thresholds = object$threshold_names,
                               nominal = object$nominal_names,
                               scale = object$scale_names,
                               variances = object$vc_names,
                               link = object$link_names),
                 variance_table = if (length(object$vc_names)) variance_table(object, m),
                 waic = object$waic, acceptance = object$acceptance,
                 sd_prop = object$sd_prop, prior = object$settings$prior,
                 ns_acceptance = object$ns_acceptance,
                 marginal_acceptance = object$marginal_acceptance),
            class = "summary.ordinal_mcmc")
}

# The summaries' first line, and their WAIC line (a WAIC that is not a
# number says why).
print_call_line <- function(call) cat("Call: ", paste(deparse(call), collapse = " "), "\n", sep = "")

print_waic_line <- function(waic) {
  if (is.finite(waic["waic"])) {
    cat(sprintf("\nWAIC %.1f (effective number of parameters %.1f)\n", waic["waic"], waic["p_waic"]))
  } else {
    cat("\nWAIC: not available (it needs at least two kept draws and each row's probability)\n")
  }
}

#' @rdname ordinal_mcmc-methods
#' @export
print.summary.ordinal_mcmc <- function(x, digits = 3, ...) {
  print_call_line(x$call)
  cat(category_line(x$levels))
  for (g in names(x$groups)) {
    rows <- x$groups[[g]]
    if (!length(rows)) next
    cat("\n", switch(g, fixed = "Fixed effects", thresholds = "Thresholds",
                     nominal = "Nominal effects", scale = "Scale effects (log sd)",
                     variances = "Variance components", link = "Link parameters"), ":\n",
        sep = "")
    print(x$coefficients[rows, , drop = FALSE], digits = digits)
    if (g == "variances") {
      cat("Groups and standard deviations (posterior means):\n")
      print(x$variance_table, digits = digits, na.print = "")
      if (!is.null(x$prior)) cat("Prior of each sd:", prior_label(x$prior), "\n")
    }
  }
  print_waic_line(x$waic)
  # with two categories no threshold is free and none is proposed
  # nominal thresholds move by steps of their own
  if (length(x$groups$thresholds) && !length(x$groups$nominal)) {
    cat(sprintf("Threshold acceptance after burn-in: %s\n",
                paste(format(x$acceptance[, "kept"], digits = 2), collapse = ", ")))
  }
  if (!is.null(x$marginal_acceptance)) {
    ma <- x$marginal_acceptance
    cat(sprintf("Joint step of the fixed effects and thresholds, acceptance after burn-in: %s%s\n",
                paste(format(ma[, "kept"], digits = 2), collapse = ", "),
                paste0(if (any(ma[, "taken"] == 0, na.rm = TRUE)) " (left out where NA: accepted too rarely in burn-in)",
                       if (any(ma[, "alone"] == 1, na.rm = TRUE)) {
                         sprintf(" (alone in %d of %d iterations where it was accepted at least %g of the time in burn-in)",
                                 marginal_full_every - 1L, marginal_full_every, marginal_alone_acceptance)
                       })))
  }
  if (!is.null(x$ns_acceptance)) {
    rates <- Reduce(`+`, lapply(x$ns_acceptance, function(a) a["kept", ])) / length(x$ns_acceptance)
    names(rates) <- colnames(x$ns_acceptance[[1]])
    cat(sprintf("Acceptance of the nominal and scale steps after burn-in (chains' mean): %s\n",
                paste(sprintf("%s %.2f", names(rates), rates), collapse = ", ")))
  }
  invisible(x)
}

# The variance components as print() and summary() show them: the number
# of groups (levels) of each term, and beside each variance the posterior
# mean of its sd; covariance rows show the correlation instead.
variance_table <- function(x, m) {
  rows <- x$vc_names
  out <- data.frame(groups = rep(NA_integer_, length(rows)), estimate = colMeans(m[, rows, drop = FALSE]),
                    sd = NA_real_, correlation = NA_real_, row.names = rows)
  for (term in x$re) {
    v <- term$variance_name
    out[v, "groups"] <- term$size
    out[v, "sd"] <- mean(sqrt(m[, v]))
  }
  correlations <- correlation_draws(x, m)
  for (cv in names(correlations)) out[cv, "correlation"] <- mean(correlations[[cv]])
  if (!length(x$re_sets)) out$correlation <- NULL
  as.matrix(out)
}

# The posterior means of the nominal effects, one row per term and one
# column per threshold, as clm() prints them.
nominal_table <- function(x, means) {
  thr <- threshold_names(x$levels)
  cols <- x$nominal$columns
  matrix(means[x$nominal_names], length(cols), length(thr), byrow = TRUE,
         dimnames = list(cols, thr))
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
#' @importFrom stats sigma
#' @export
sigma.ordinal_mcmc <- function(object, ...) {
  stats::median(sqrt(residual_variance(object, posterior_matrix(object))))
}

#' @rdname ordinal_mcmc-methods
#' @param variable For `plot`: names of the parameters to show (all but the
#'   random effects when `NULL`).
#' @param N For `plot`: parameters per page.
#' @param ask For `plot`: whether to wait before each new page (in an
#'   interactive session with several pages).
#' @details `plot` shows each parameter's density (one per chain) beside its
#'   trace, `N` parameters per page, through bayesplot's `mcmc_combo()` when
#'   bayesplot is installed (it then returns the pages, invisibly), and
#'   through coda's `plot()` otherwise.
#' @export
plot.ordinal_mcmc <- function(x, variable = NULL, N = 6, ask = TRUE, ...) {
  variable <- if (is.null(variable)) coda::varnames(parameter_draws(x))
              else draw_variables(x, variable)
  N <- as_count(N, "N", min = 1)
  if (!requireNamespace("bayesplot", quietly = TRUE)) {
    graphics::plot(x$draws[, variable, drop = FALSE], ...)
    return(invisible(x))
  }
  draws <- as.array(x)[, , variable, drop = FALSE]
  pages <- split(variable, ceiling(seq_along(variable) / N))
  if (ask && length(pages) > 1L && grDevices::dev.interactive()) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  # mcmc_combo() opens a page as it arranges the plots: they are arranged
  # on a null device, so that the caller's device gets the drawn pages only
  current <- grDevices::dev.cur()
  grDevices::pdf(NULL)
  plots <- tryCatch(lapply(pages, function(pars) {
    bayesplot::mcmc_combo(draws, combo = c("dens_overlay", "trace"), pars = pars, ...)
  }), finally = {
    grDevices::dev.off()
    if (current > 1L) grDevices::dev.set(current)
  })
  for (g in plots) print(g)
  invisible(unname(plots))
}
