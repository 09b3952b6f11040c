# The fitted object and its methods.

threshold_names <- function(lev) {
  paste(lev[-length(lev)], lev[-1L], sep = "|")
}

# The fitted object: the draws as coda objects, WAIC, and what predict()
# needs of the model description (terms, random-effect terms, link).
assemble_fit <- function(model, chains, call, s) {
  thr <- threshold_names(model$levels)
  beta_names <- as.character(colnames(model$X))
  vc_names <- vapply(model$re, `[[`, "", "variance_name")
  re_names <- unlist(lapply(model$re, `[[`, "effect_names"))
  p <- model$p
  start <- s$burnin + s$thin
  one_chain <- function(ch) {
    cols <- cbind(ch$theta[, seq_len(p), drop = FALSE],
                  ch$tau[, -1L, drop = FALSE],
                  ch$varcomp)
    colnames(cols) <- c(beta_names, thr[-1L], vc_names)
    if (s$save_ranef && length(re_names)) {
      re <- ch$theta[, p + seq_len(model$q), drop = FALSE]
      colnames(re) <- re_names
      cols <- cbind(cols, re)
    }
    coda::mcmc(cols, start = start, thin = s$thin)
  }
  draws <- coda::mcmc.list(lapply(chains, one_chain))
  ranef <- lapply(chains, function(ch) {
    re <- ch$theta[, p + seq_len(model$q), drop = FALSE]
    colnames(re) <- re_names
    re
  })
  loglik <- coda::mcmc.list(lapply(chains, function(ch) {
    coda::mcmc(matrix(ch$loglik, ncol = 1L, dimnames = list(NULL, "loglik")),
               start = start, thin = s$thin)
  }))
  structure(list(
    call = call, formula = model$formula, terms = model$terms,
    link = model$link$name, link_object = model$link,
    df = s$df, sigma2 = s$sigma2, levels = model$levels,
    fixed_threshold = stats::setNames(0, thr[1]),
    draws = draws, ranef = ranef, loglik = loglik,
    acceptance = do.call(rbind, lapply(chains, `[[`, "acceptance")),
    sd_prop = vapply(chains, `[[`, 0, "sd_prop"),
    waic = waic_combine(lapply(chains, `[[`, "waic")),
    re_terms = lapply(model$re, function(term) term[setdiff(names(term), "covariance")]),
    re_covariances = lapply(model$re, `[[`, "covariance"),
    X = model$X, offset = model$offset, offset_call = model$offset_call,
    xlevels = model$xlevels, contrasts = model$contrasts,
    nobs = model$n, y = factor(model$levels[model$y], levels = model$levels),
    model = model$frame, settings = s[setdiff(names(s), "cl")],
    beta_names = beta_names, threshold_names = thr[-1L], vc_names = vc_names
  ), class = "ordinal_mcmc")
}

#' Methods for fitted threshold models
#'
#' `print` shows the posterior means of the fixed effects, thresholds and
#' variance components; `summary` adds posterior sd, quantiles, effective
#' sample size (coda's `effectiveSize`, summed over chains) and R-hat
#' (Gelman-Rubin potential scale reduction, with two or more chains), and
#' WAIC with its effective number of parameters. `coef` gives the posterior
#' means of the fixed effects; `vcov` their posterior covariance.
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

posterior_matrix <- function(object, ranef = FALSE) {
  m <- as.matrix(object$draws)
  if (!ranef) m <- m[, c(object$beta_names, object$threshold_names, object$vc_names), drop = FALSE]
  m
}

#' @rdname ordinal_mcmc-methods
#' @export
print.ordinal_mcmc <- function(x, digits = 3, ...) {
  cat("Bayesian threshold model, ", link_label(x$link_object), "\n", sep = "")
  cat("Formula: ", paste(deparse(x$formula), collapse = " "), "\n", sep = "")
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
#' @export
summary.ordinal_mcmc <- function(object, ...) {
  m <- posterior_matrix(object)
  q <- t(apply(m, 2, stats::quantile, probs = c(0.025, 0.5, 0.975)))
  ess <- coda::effectiveSize(object$draws)[colnames(m)]
  rhat <- if (coda::nchain(object$draws) > 1L) {
    coda::gelman.diag(object$draws[, colnames(m)], autoburnin = FALSE,
                      multivariate = FALSE)$psrf[, 1]
  } else rep(NA_real_, ncol(m))
  tab <- cbind(mean = colMeans(m), sd = apply(m, 2, stats::sd), q,
               ess = ess, rhat = rhat)
  structure(list(call = object$call, link = object$link, coefficients = tab,
                 groups = list(fixed = object$beta_names,
                               thresholds = object$threshold_names,
                               variances = object$vc_names),
                 waic = object$waic, acceptance = object$acceptance,
                 sd_prop = object$sd_prop),
            class = "summary.ordinal_mcmc")
}

#' @rdname ordinal_mcmc-methods
#' @export
print.summary.ordinal_mcmc <- function(x, digits = 3, ...) {
  cat("Call: ", paste(deparse(x$call), collapse = " "), "\n", sep = "")
  for (g in names(x$groups)) {
    rows <- x$groups[[g]]
    if (!length(rows)) next
    cat("\n", switch(g, fixed = "Fixed effects", thresholds = "Thresholds",
                     variances = "Variance components"), ":\n", sep = "")
    print(x$coefficients[rows, , drop = FALSE], digits = digits)
  }
  cat(sprintf("\nWAIC %.1f (effective number of parameters %.1f)\n",
              x$waic["waic"], x$waic["p_waic"]))
  cat(sprintf("Threshold acceptance after burn-in: %s\n",
              paste(format(x$acceptance[, "kept"], digits = 2), collapse = ", ")))
  invisible(x)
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

#' Predictions from a fitted threshold model
#'
#' Category probabilities, the most probable category or the linear
#' predictor for new data, averaged over the posterior draws of all chains.
#'
#' Random effects: with `re_form = NULL` (the default) a known level enters
#' with its posterior draw, and a level not seen in the fit with a fresh draw
#' from `N(0, var(g))` at each posterior draw (so its uncertainty is carried
#' into the prediction); with `re_form = NA` random effects are left out
#' (predictions for a typical group, u = 0).
#'
#' @param object A fit from [ordinal_mcmc()].
#' @param newdata A data frame; the data of the fit when missing.
#' @param type `"prob"` (category probabilities), `"class"` (most probable
#'   category under the posterior mean probabilities) or `"link"` (linear
#'   predictor).
#' @param summary When `FALSE`, return all draws: an array of draws x
#'   observations x categories for `"prob"`, draws x observations for
#'   `"link"`.
#' @param re_form `NULL` to include random effects, `NA` to leave them out.
#' @param probs Lower and upper probability of the interval.
#' @param ... Unused.
#' @return For `"prob"` with `summary = TRUE`, a matrix of posterior mean
#'   probabilities (observations x categories) with the attributes `lower`
#'   and `upper` (matrices of interval bounds); for `"class"`, a factor; for
#'   `"link"`, a matrix with columns `mean`, `lower`, `upper`.
#' @examples
#' set.seed(1)
#' fit <- ordinal_mcmc(rating ~ temp + contact, data = tasting,
#'                     iter = 200, burnin = 100, chains = 1, verbose = FALSE)
#' head(predict(fit, type = "prob"))
#' @export
predict.ordinal_mcmc <- function(object, newdata, type = c("prob", "class", "link"),
                                 summary = TRUE, re_form = NULL,
                                 probs = c(0.025, 0.975), ...) {
  type <- match.arg(type)
  include_re <- is.null(re_form)
  if (!include_re && !(length(re_form) == 1L && is.na(re_form))) {
    stop_arg("re_form", "NULL (include random effects) or NA (leave them out)", re_form)
  }
  own_data <- missing(newdata) || is.null(newdata)
  if (own_data) {
    X <- object$X
    offset <- object$offset
  } else {
    if (!is.data.frame(newdata)) stop_arg("newdata", "a data frame", newdata)
    design <- new_data_design(object, newdata)
    X <- design$X
    offset <- design$offset
  }
  m <- posterior_matrix(object)
  eta <- m[, object$beta_names, drop = FALSE] %*% t(X)
  if (!is.null(offset)) eta <- sweep(eta, 2L, offset, `+`)
  if (include_re && length(object$re_terms)) {
    re <- do.call(rbind, object$ranef)
    for (b in seq_along(object$re_terms)) {
      term <- object$re_terms[[b]]
      if (own_data) {
        pos <- term$index
      } else {
        absent <- setdiff(all.vars(term$expr), names(newdata))
        if (length(absent)) {
          stop_arg("newdata", sprintf("a data frame with the grouping factor '%s' (or use re_form = NA)",
                                      term$label),
                   given = sprintf("a data frame without '%s'", absent[1]))
        }
        pos <- re_term_positions(term, newdata)
      }
      Z <- re_term_matrix(term, positions = pos)
      u <- as.matrix(re[, term$effect_names, drop = FALSE] %*% Matrix::t(Z))
      new <- which(pos == 0L)
      if (length(new)) {
        v <- m[, term$variance_name]
        u[, new] <- object$re_covariances[[b]]$new_levels(length(new), v)
      }
      u[, is.na(pos)] <- NA
      eta <- eta + u
    }
  }
  dimnames(eta) <- list(NULL, rownames(X))
  if (type == "link") {
    if (!summary) return(eta)
    return(cbind(mean = colMeans(eta),
                 lower = apply(eta, 2, stats::quantile, probs[1], na.rm = TRUE),
                 upper = apply(eta, 2, stats::quantile, probs[2], na.rm = TRUE)))
  }
  tau <- cbind(0, m[, object$threshold_names, drop = FALSE])
  cdf <- object$link_object$cdf
  K <- length(object$levels)
  nd <- nrow(m)
  cum <- array(1, c(nd, ncol(eta), K))
  for (k in seq_len(K - 1L)) cum[, , k] <- cdf(tau[, k] - eta)
  prob <- cum
  for (k in 2:K) prob[, , k] <- cum[, , k] - cum[, , k - 1L]
  dimnames(prob) <- list(NULL, rownames(X), object$levels)
  if (!summary) return(prob)
  mean_p <- apply(prob, c(2, 3), mean)
  if (type == "class") {
    return(factor(object$levels[max.col(mean_p, ties.method = "first")],
                  levels = object$levels))
  }
  attr(mean_p, "lower") <- apply(prob, c(2, 3), stats::quantile, probs[1], na.rm = TRUE)
  attr(mean_p, "upper") <- apply(prob, c(2, 3), stats::quantile, probs[2], na.rm = TRUE)
  mean_p
}

#' @rdname ordinal_mcmc-methods
#' @export
fitted.ordinal_mcmc <- function(object, ...) {
  p <- predict(object, type = "prob")
  attr(p, "lower") <- attr(p, "upper") <- NULL
  p
}
