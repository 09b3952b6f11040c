# Comparing fits: the posterior mean log-likelihood, LOO and WAIC
# comparisons of fits named as they were passed, and K-fold
# cross-validation by refitting.  loo is a suggested package: its generics
# loo_compare() and kfold() get these methods when it is loaded.

#' Comparing fitted threshold models
#'
#' `loo_compare(fit1, fit2, ...)` computes `loo()` (or `waic()`) of each fit
#' and compares them with [loo::loo_compare()], the fits named as they were
#' passed (or by `model_names`); loo objects may be mixed in. `anova(fit1,
#' fit2, ...)` gives the same comparison: for these fits a difference in
#' expected log predictive density stands in for a likelihood-ratio test.
#'
#' `kfold(fit, K)` estimates the expected log predictive density by K-fold
#' cross-validation: the model is fitted K times, each time on the data
#' without one fold, and each left-out observation's category probability
#' is averaged over that fit's draws (random effects of levels seen in the
#' fold's fit at their draws, of unseen levels drawn afresh from their
#' variance, as [predict.ordinal_mcmc()] does). The folds are random
#' (`loo::kfold_split_random()`), grouped by a factor `group` so that all
#' observations of a level are left out together (`loo::kfold_split_grouped()`,
#' which predicts for new levels), or given as `folds`. The refits are made
#' from what the fit keeps (`fit$args`: its formula, data, priors, `ainv`
#' or pedigree and settings, as the values it was made with), never from
#' the names of its call looked up again, so that a fit made inside a
#' function is cross-validated as the model it is. They run with
#' the fit's settings, changed by `...` (for example `chains = 1`), without
#' progress output and without the fit's checkpoint; their convergence
#' warnings are gathered into one. The result is a loo `kfold` object that
#' `loo_compare()` takes.
#'
#' `logLik()` gives the posterior mean of the log-likelihood (the sum over
#' observations of the log-probability of the observed category, at each
#' kept draw, random effects at their draws) with `df` the number of
#' parameters other than random effects. It is not a maximised likelihood:
#' compare fits by `loo_compare()` rather than by AIC.
#'
#' @param x,object A fit from [ordinal_mcmc()].
#' @param ... For `loo_compare()` and `anova()`: more fits (or loo
#'   objects). For `kfold()`: arguments of [ordinal_mcmc()] that change the
#'   refits' settings.
#' @param criterion `"loo"` or `"waic"`.
#' @param model_names Names of the models in the comparison; by default the
#'   expressions the fits were passed as.
#' @param K Number of folds.
#' @param folds Optional fold of each observation (integers 1..K), in the
#'   order of the fit's observations.
#' @param group Optional grouping for the folds: the name of a variable of
#'   the fit's model frame, or one value per observation.
#' @param data The data the fit was made from (its rows matched to the fit's
#'   observations by row name); by default the data the fit keeps.
#' @return `loo_compare()`, `anova()`: loo's comparison matrix; `kfold()`: a
#'   loo object of class `kfold` with `estimates` (`elpd_kfold`, `p_kfold`,
#'   `kfoldic`), `pointwise` and `fold`; `logLik()`: a `logLik` object.
#' @examples
#' set.seed(1)
#' fit <- ordinal_mcmc(rating ~ temp + contact + (1 | judge), data = tasting,
#'                     iter = 300, burnin = 100, chains = 2, verbose = FALSE)
#' fit0 <- ordinal_mcmc(rating ~ temp + (1 | judge), data = tasting,
#'                      iter = 300, burnin = 100, chains = 2, verbose = FALSE)
#' logLik(fit)
#' if (requireNamespace("loo", quietly = TRUE)) loo::loo_compare(fit, fit0)
#' \donttest{
#' if (requireNamespace("loo", quietly = TRUE)) {
#'   cv <- loo::kfold(fit, K = 4, group = "judge", chains = 1)
#'   cv
#' }
#' }
#' @concept Bayesian ecosystem
#' @name ordinal_comparison
NULL

#' @rdname ordinal_comparison
#' @exportS3Method loo::loo_compare
loo_compare.ordinal_mcmc <- function(x, ..., criterion = c("loo", "waic"), model_names = NULL) {
  criterion <- match.arg(criterion)
  given <- as.list(substitute(list(x, ...)))[-1L]
  models <- c(list(x), list(...))
  names_of <- passed_names(given)
  if (!is.null(names(given))) names_of[nzchar(names(given))] <- names(given)[nzchar(names(given))]
  if (!is.null(model_names)) {
    if (!is.character(model_names) || length(model_names) != length(models)) {
      stop_arg("model_names", sprintf("%d names, one per model", length(models)), model_names)
    }
    names_of <- model_names
  }
  if (length(models) < 2L) {
    stop("loo_compare() compares two or more fits: pass another, as in loo_compare(fit1, fit2).",
         call. = FALSE)
  }
  estimates <- lapply(seq_along(models), function(i) {
    m <- models[[i]]
    if (inherits(m, "loo")) return(m)
    if (!inherits(m, c("ordinal_mcmc", "ordinal_mcmc_mt"))) {
      stop(sprintf("loo_compare(): model %d ('%s') is neither a fit from ordinal_mcmc() nor a loo object.",
                   i, names_of[i]), call. = FALSE)
    }
    if (criterion == "loo") loo::loo(m) else loo::waic(m)
  })
  names(estimates) <- make.unique(names_of)
  loo::loo_compare(estimates)
}

#' @rdname ordinal_comparison
#' @exportS3Method loo::loo_compare
loo_compare.ordinal_mcmc_mt <- loo_compare.ordinal_mcmc

#' @rdname ordinal_comparison
#' @export
anova.ordinal_mcmc <- function(object, ..., criterion = c("loo", "waic")) {
  criterion <- match.arg(criterion)
  if (!...length()) {
    stop("anova() of these fits compares two or more of them by their expected log predictive density, as in anova(fit0, fit); for the effects of one fit see summary(fit), or contrasts of its marginal means such as pairs(emmeans::emmeans(fit, ~ x)).",
         call. = FALSE)
  }
  if (!requireNamespace("loo", quietly = TRUE)) {
    stop("anova() of these fits compares them by LOO, which needs the loo package: install.packages(\"loo\").",
         call. = FALSE)
  }
  given <- as.list(substitute(list(object, ...)))[-1L]
  names_of <- passed_names(given)
  loo_compare.ordinal_mcmc(object, ..., criterion = criterion, model_names = names_of)
}

# The expressions the models were passed as, the first line of each.
passed_names <- function(given) {
  vapply(given, function(e) deparse(e, width.cutoff = 60L)[1L], "")
}

#' @rdname ordinal_comparison
#' @export
logLik.ordinal_mcmc <- function(object, ...) {
  value <- mean(unlist(lapply(object$loglik, as.vector)))
  df <- length(c(object$beta_names, object$threshold_names, object$nominal_names,
                 object$scale_names, object$vc_names, object$link_names))
  structure(value, nobs = object$nobs, df = df, class = "logLik")
}

#' @rdname ordinal_comparison
#' @exportS3Method loo::kfold
kfold.ordinal_mcmc <- function(x, K = 10, folds = NULL, group = NULL, data = NULL, ...) {
  n <- x$nobs
  args <- stored_arguments(x, "kfold()")
  if (!is.null(args$weights)) {
    stop("kfold() leaves out rows of the data, which under frequency `weights` are several observations each: expand the rows (one per observation) and refit without weights to cross-validate.",
         call. = FALSE)
  }
  if (is.null(data)) {
    data <- args$data
    if (is.null(data)) {
      stop("kfold() refits the model on parts of its data: this fit was made without `data`, so pass it as `data`.",
           call. = FALSE)
    }
  }
  if (!is.data.frame(data)) stop_arg("data", "the data frame the fit was made from", data)
  rows <- match(rownames(x$model), rownames(data))
  if (anyNA(rows) || length(rows) != n) {
    stop("kfold(): the rows of `data` do not match the fit's observations (by row name): pass the data the fit was made from.",
         call. = FALSE)
  }
  folds <- kfold_folds(x, K, folds, group)
  K <- max(folds)
  y <- as.integer(x$y)
  # the refits: the fit's own formula, priors and settings on the rows of
  # its observations without the fold (rows that `subset` or `na.action`
  # left out of the fit are left out already)
  kfold_refit_scores(x, args, data, rows, folds, K, list(...), function(refit, newdata, out) {
    p <- predict(refit, newdata = newdata, type = "prob", summary = FALSE)
    # the probability of each left-out observation's own category
    log(vapply(seq_along(out), function(i) mean(p[, i, y[out[i]]]), 0))
  })
}

# The refits of kfold(): the fit's own arguments `args` (with `changes`)
# on its rows `rows` of `data` without each fold in turn, each left-out
# row's elpd by `score(refit, newdata, out)` (`out` the fold's rows among
# the fit's), and the refits' warnings collected by fold.
kfold_refit_scores <- function(x, args, data, rows, folds, K, changes, score) {
  args$subset <- NULL
  args$checkpoint <- NULL
  args$verbose <- FALSE
  # the random effects of seen levels are needed at the draws
  args$save_ranef <- TRUE
  args <- change_arguments(args, changes, "kfold()")
  elpd <- double(length(folds))
  warned <- character(0)
  for (k in seq_len(K)) {
    out <- which(folds == k)
    # the fit's rows but the fold's (rows `subset` left out stay out)
    args$data <- data[rows[-out], , drop = FALSE]
    refit <- withCallingHandlers(
      tryCatch(refit_from_arguments(args, x$call), error = function(e) {
        stop(sprintf("kfold(): the fit without fold %d failed: %s", k, conditionMessage(e)),
             call. = FALSE)
      }),
      warning = function(w) {
        warned <<- c(warned, sprintf("fold %d: %s", k, conditionMessage(w)))
        invokeRestart("muffleWarning")
      })
    elpd[out] <- score(refit, data[rows[out], , drop = FALSE], out)
  }
  kfold_result(x, elpd, folds, K, warned)
}

# The fold of every observation: given, grouped by a factor or random.
kfold_folds <- function(x, K, folds, group) {
  n <- x$nobs
  if (!is.null(folds)) {
    if (!is.null(group)) stop("kfold(): give `folds` or `group`, not both.", call. = FALSE)
    folds <- as_count_vector(folds, "folds", len = n, what = "observations")
    K <- max(folds)
    if (K < 2L || !all(seq_len(K) %in% folds)) {
      stop_arg("folds", "the folds 1, ..., K (K >= 2), each with an observation", folds)
    }
    return(folds)
  }
  K <- as_count(K, "K", min = 2)
  if (is.null(group)) {
    if (K > n) stop_arg("K", sprintf("at most the number of observations (%d)", n), K)
    return(as.integer(loo::kfold_split_random(K, n)))
  }
  if (is.character(group) && length(group) == 1L) {
    if (!group %in% names(x$model)) {
      stop_arg("group", "the name of a variable of the model frame", group)
    }
    group <- x$model[[group]]
  }
  if (length(group) != n) {
    stop_arg("group", sprintf("one value per observation (%d)", n), group)
  }
  if (K > length(unique(group))) {
    stop_arg("K", sprintf("at most the number of groups (%d)", length(unique(group))), K)
  }
  as.integer(loo::kfold_split_grouped(K, as.character(group)))
}

#' @rdname ordinal_comparison
#' @details For a multi-trait fit, `kfold()` leaves out rows of its data (a
#'   row's records of every trait together) and scores each left-out row by
#'   the probability of its records under the refit, as `log_lik(refit,
#'   newdata = ...)` gives it (the joint density of its Gaussian records and
#'   the probability of its ordinal ones given them), averaged over the
#'   refit's draws. That log-likelihood takes the levels the refit saw only
#'   (it draws no effects of new levels), so each fold must leave in a row
#'   of every level of each random term: folds that leave out a whole level,
#'   and `group`, are refused, as are frequency `weights`.
#' @exportS3Method loo::kfold
kfold.ordinal_mcmc_mt <- function(x, K = 10, folds = NULL, group = NULL, data = NULL, ...) {
  n <- x$nobs
  args <- stored_arguments(x, "kfold()")
  if (!is.null(args$weights)) {
    stop("kfold() leaves out rows of the data, which under frequency `weights` are several rows of the model each: expand the rows (one per record) and refit without weights to cross-validate.",
         call. = FALSE)
  }
  if (!is.null(group)) {
    stop("kfold() of a multi-trait fit does not take `group`: folds that leave out every row of a level would score those rows with the random effects of new levels, which log_lik() of a multi-trait fit does not draw; give random folds (K) or your own `folds`.",
         call. = FALSE)
  }
  if (is.null(data)) data <- args$data
  rows <- x$data_index
  if (is.null(rows) || !is.data.frame(data) || nrow(data) < max(rows)) {
    stop("kfold() refits the model on parts of the data it was made from, and needs that data and the rows of it the fit has: pass the data as `data`, or refit with this version of the package.",
         call. = FALSE)
  }
  folds <- kfold_folds(x, K, folds, NULL)
  K <- max(folds)
  for (k in seq_len(K)) {
    out <- folds == k
    for (term in x$re) {
      lost <- setdiff(term$index[out], c(term$index[!out], NA))
      if (length(lost)) {
        stop(sprintf(paste("kfold(): fold %d leaves out every row of the level%s %s of '%s', whose",
                           "effects the refit would not have (log_lik() of a multi-trait fit takes the",
                           "levels it saw only): use other folds (a smaller K, or `folds` that keep a row",
                           "of each level in every refit)."),
                     k, if (length(lost) > 1L) "s" else "",
                     paste0("'", utils::head(term$levels[lost], 5), "'", collapse = ", "), term$group),
             call. = FALSE)
      }
    }
  }
  kfold_refit_scores(x, args, data, rows, folds, K, list(...), function(refit, newdata, out) {
    log(colMeans(exp(log_lik(refit, newdata = newdata))))
  })
}

# The kfold object of the pointwise elpd of the left-out observations, with
# the refits' warnings gathered into one.
kfold_result <- function(x, elpd, folds, K, warned) {
  if (length(warned)) {
    warning(sprintf("%d warning(s) in the refits of kfold(), the first: %s",
                    length(warned), warned[1L]), call. = FALSE)
  }
  ll <- log_lik(x)
  lpd <- log(unname(colMeans(exp(ll))))
  pointwise <- cbind(elpd_kfold = elpd, p_kfold = lpd - elpd, kfoldic = -2 * elpd)
  n <- length(elpd)
  se <- sqrt(n * apply(pointwise, 2, stats::var))
  estimates <- cbind(Estimate = colSums(pointwise), SE = se)
  structure(list(estimates = estimates, pointwise = pointwise, fold = folds),
            K = K, dims = c(nrow(ll), n), class = c("kfold", "loo"))
}
