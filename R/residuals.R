# Latent-scale residuals, the fixed design, and responses simulated from
# the posterior.

#' Residuals, design and simulated responses of a fit
#'
#' `residuals()` gives the latent-scale residual of every observation: the
#' posterior mean of `e_i = z_i - eta_i`, the liability's departure from
#' its linear predictor given the observed category, computed draw by draw
#' as the mean of the link's residual distribution truncated to the
#' category's interval, `(tau_{y-1} - eta, tau_y - eta]`, and averaged over
#' the draws (random effects included: a fit with random terms needs their
#' draws, see `save_ranef` in [ordinal_mcmc()]). Large
#' values flag observations whose category lies far from what the model
#' predicts; their sign says in which direction.
#'
#' `model.matrix()` is the fixed-effects design of the fit.
#'
#' `simulate()` draws `nsim` response vectors from the posterior predictive
#' distribution, each from a posterior draw chosen at random, as a data
#' frame of ordered factors (one column per simulation), as `simulate()` of
#' lme4 returns them.
#'
#' @param object A fit from [ordinal_mcmc()].
#' @param nsim Number of simulated responses.
#' @param seed Optional seed, set before simulating (as [stats::simulate()]).
#' @param ... Unused.
#' @return `residuals()`: a numeric vector, one value per observation.
#'   `model.matrix()`: a matrix. `simulate()`: a data frame with `nsim`
#'   columns of ordered factors.
#' @examples
#' set.seed(1)
#' fit <- ordinal_mcmc(rating ~ temp + contact + (1 | judge), data = tasting,
#'                     iter = 300, burnin = 100, chains = 1, verbose = FALSE,
#'                     save_ranef = TRUE)
#' head(residuals(fit))
#' head(model.matrix(fit))
#' sims <- simulate(fit, nsim = 3, seed = 2)
#' table(sims$sim_1)
#' @concept results
#' @name ordinal_residuals
NULL

#' @rdname ordinal_residuals
#' @export
residuals.ordinal_mcmc <- function(object, ...) {
  refuse_newdata("residuals()", "the residuals of new rows need their categories: see log_lik(fit, newdata = ...).", ...)
  design <- prediction_design(object, NULL, include_re = TRUE)
  m <- design_draws(object, design)
  n <- nrow(design$X)
  y <- as.integer(object$y)
  tau <- cbind(-Inf, 0, m[, object$threshold_names, drop = FALSE], Inf)
  link <- link_of_draws(object$link, m)
  per_row <- !fit_thresholds(object)$common
  K <- length(object$levels)
  out <- double(n)
  block <- max(1L, as.integer(2^22 %/% nrow(m)))
  for (start in block_starts(n, block)) {
    rows <- start:min(n, start + block - 1L)
    eta <- predictor_draws(object, design, m, rows)
    if (per_row) {
      # each row's bounds on the residual's own scale; the latent residual
      # is that scale times the standardized one
      cuts <- draw_cuts(object, m, design, rows, eta)
      b <- observed_bounds(cuts, y[rows], K)
      e <- link$truncated_mean(b$lo, b$hi)
      if (!is.null(cuts$scale)) e <- e * cuts$scale
      out[rows] <- colMeans(e)
      next
    }
    lo <- tau[, y[rows], drop = FALSE] - eta
    hi <- tau[, y[rows] + 1L, drop = FALSE] - eta
    out[rows] <- colMeans(link$truncated_mean(lo, hi))
  }
  names(out) <- observation_names(design$X)
  out
}

#' @rdname ordinal_residuals
#' @export
model.matrix.ordinal_mcmc <- function(object, ...) {
  X <- object$X
  rownames(X) <- observation_names(X)
  X
}

# The names of a design's rows: its row names, or 1..n for a design whose
# data had automatic row names.
observation_names <- function(X) {
  if (is.null(rownames(X))) as.character(seq_len(nrow(X))) else rownames(X)
}

#' @rdname ordinal_residuals
#' @importFrom stats simulate
#' @export
simulate.ordinal_mcmc <- function(object, nsim = 1, seed = NULL, ...) {
  refuse_newdata("simulate()", "posterior_predict(fit, newdata = ...) draws categories of new rows.", ...)
  nsim <- as_count(nsim, "nsim", min = 1)
  if (!is.null(seed)) set.seed(seed)
  draws <- posterior_predict(object)
  pick <- sample.int(nrow(draws), nsim, replace = nsim > nrow(draws))
  out <- lapply(pick, function(i) {
    factor(object$levels[draws[i, ]], levels = object$levels, ordered = TRUE)
  })
  names(out) <- paste0("sim_", seq_len(nsim))
  as.data.frame(out, row.names = colnames(draws))
}
