# emmeans support: estimated marginal means over the posterior draws, in
# the modes emmeans offers for cumulative link models.  emmeans is a
# suggested package, not an import: the package installs, checks and fits
# without it, and the two methods below are registered on emmeans' generics
# only when emmeans is loaded (delayed S3 registration in the NAMESPACE).
#
# Every mode is computed here, draw by draw, at each cell of the reference
# grid (and each cut or category where the mode has them), and handed to
# emmeans as an identity basis over those cells: the draws are post.beta,
# their means and covariance bhat and V.  emmeans then averages cells with
# the grid's weights, which averages probabilities (not linear predictors)
# as its treatment of clm does, and offsets, nominal and scale effects and a
# df drawn with the t link all enter where the fit's own prediction code
# puts them.

#' Estimated marginal means with emmeans
#'
#' With the emmeans package loaded, `emmeans()`, `ref_grid()`, `pairs()`,
#' `contrast()` and their kin take a fit from [ordinal_mcmc()] and summarise
#' the posterior draws of the estimated marginal means (by posterior medians
#' and highest posterior density intervals, as emmeans does for Bayesian
#' fits); `coda::as.mcmc()` of the result gives the draws themselves.
#'
#' The modes are those emmeans offers for `ordinal::clm()` fits. With
#' thresholds tau_k (the first fixed at 0), the linear predictor
#' eta = x'beta (intercept and offset included) and the link's distribution
#' function F at each draw (normal; logistic; Student-t with the fit's df, or
#' the draw's df when it was estimated):
#'
#' * `"latent"` (the default): `rescale[1] + rescale[2] * (eta - mean(tau))`,
#'   the latent mean against the centre of the thresholds. This is clm's
#'   latent mode (x'beta without the intercept, less the mean of clm's
#'   thresholds tau_k - intercept), so that the two compare.
#' * `"linear.predictor"`: `tau_k - eta` for each cut `k`, a factor `cut` of
#'   the grid (`"1|2"`, ...).
#' * `"cum.prob"`, `"exc.prob"`: `P(Y <= k) = F(tau_k - eta)` and
#'   `P(Y > k) = 1 - P(Y <= k)`, by `cut`.
#' * `"prob"`: `P(Y = k)` for each category, a factor of the grid named after
#'   the response.
#' * `"mean.class"`: `sum_k k P(Y = k)`, categories numbered 1 to K.
#'
#' `rescale` changes the latent mode only, as for clm. Random effects are left
#' out (u = 0): the means are those of a typical group, as emmeans gives for
#' `ordinal::clmm()` fits. As `cut` and the response are factors of the grid,
#' `emmeans(fit, ~ temp, mode = "prob")` averages over them too; ask for them,
#' as in `~ rating | temp`.
#'
#' Nominal and scale effects enter the category bounds of each cell,
#' `(tau_k + N gamma_k - eta) / exp(S delta)`, in every mode but `"latent"`:
#' the latent mode refuses a fit with nominal effects, whose thresholds
#' differ from cell to cell; with scale effects it gives the latent mean,
#' whose residual sd differs from cell to cell.
#'
#' @param object A fit from [ordinal_mcmc()].
#' @param trms,xlev,grid What emmeans passes: the terms, the factors' levels
#'   and the reference grid.
#' @param mode `"latent"`, `"linear.predictor"`, `"cum.prob"`, `"exc.prob"`,
#'   `"prob"` or `"mean.class"`.
#' @param rescale Shift and multiplier of the latent mode.
#' @param ... Passed on by emmeans; unused.
#' @return `recover_data()`: the data emmeans builds the grid of;
#'   `emm_basis()`: what emmeans makes the grid's estimates from, with the
#'   draws in `post.beta`.
#' @examples
#' if (requireNamespace("emmeans", quietly = TRUE)) {
#'   set.seed(1)
#'   fit <- ordinal_mcmc(rating ~ temp + contact + (1 | judge), data = tasting,
#'                       iter = 200, burnin = 100, chains = 2, verbose = FALSE)
#'   emm <- emmeans::emmeans(fit, ~ temp)
#'   emm
#'   pairs(emm)
#'   emmeans::emmeans(fit, ~ rating | temp, mode = "prob")
#' }
#' @concept Bayesian ecosystem
#' @name ordinal_emmeans
NULL

#' @rdname ordinal_emmeans
#' @exportS3Method emmeans::recover_data
recover_data.ordinal_mcmc <- function(object, ...) {
  frame <- object$model
  data <- emmeans::recover_data(recovery_call(object), emmeans_terms(object),
                                attr(frame, "na.action"), frame = frame, ...)
  # the grid is known by the fit's call, not the one that holds the data
  if (!is.null(attr(data, "call"))) attr(data, "call") <- object$call
  # emmeans would carry the offset of the fit's rows as a variable of the
  # grid, `.offset.`; emm_basis() forms each cell's offset from the grid's
  # own variables instead
  if (is.data.frame(data) && !is.null(data[[".offset."]])) {
    predictors <- setdiff(attr(data, "predictors"), ".offset.")
    data[[".offset."]] <- NULL
    attr(data, "predictors") <- predictors
  }
  data
}

# The call emmeans rebuilds the data from (where the terms transform a
# variable, so that the model frame does not hold it): the fit's call with
# the data, `subset` and `weights` the fit keeps, as values, so that no name
# of the call is looked up again.
recovery_call <- function(object) {
  args <- object$args
  if (is.null(args)) {
    stop("emmeans rebuilds the grid's data from the data the fit keeps, and this fit keeps none (it was made by an earlier version of the package): refit it with this version first.",
         call. = FALSE)
  }
  call <- object$call
  for (a in c("data", "subset", "weights")) call <- set_call_argument(call, a, args[[a]])
  call
}

#' @rdname ordinal_emmeans
#' @exportS3Method emmeans::emm_basis
emm_basis.ordinal_mcmc <- function(object, trms, xlev, grid,
                                   mode = c("latent", "linear.predictor", "cum.prob",
                                            "exc.prob", "prob", "mean.class"),
                                   rescale = c(0, 1), ...) {
  mode <- match.arg(mode)
  if (!(is.numeric(rescale) && length(rescale) == 2L && all(is.finite(rescale)))) {
    stop_arg("rescale", "two finite numbers, a shift and a multiplier", rescale)
  }
  draws <- emmeans_cell_draws(object, grid, mode, rescale)
  emmeans_basis(draws, mode, object$levels, response_name(object), coda::nchain(object$draws))
}

# What emm_basis() returns for the draws (draws x cells) of `mode`, cuts or
# categories (`levels`, of the response `response`) as a multivariate
# factor of the grid where the mode has them.
emmeans_basis <- function(draws, mode, levels, response, chains) {
  est_name <- switch(mode, cum.prob = "cumprob", exc.prob = "exc.prob", prob = "prob",
                     mean.class = "mean.class")
  ylevs <- switch(mode,
                  linear.predictor = , cum.prob = , exc.prob =
                    list(cut = threshold_names(levels)),
                  prob = stats::setNames(list(levels), response))
  misc <- list(ylevs = ylevs,
               # offsets are in the draws already: emmeans must not add them
               offset.mult = 0)
  # ref_grid() names the estimate "prediction"; the hook, run on the grid it
  # makes, names it after the mode
  if (!is.null(est_name)) {
    misc$postGridHook <- function(object, ...) {
      object@misc$estName <- est_name
      object
    }
  }
  post_beta <- draws
  attr(post_beta, "n.chains") <- chains
  list(X = diag(ncol(draws)), bhat = colMeans(draws), nbasis = matrix(NA_real_),
       V = stats::cov(draws), dffun = function(k, dfargs) Inf, dfargs = list(),
       misc = misc, post.beta = post_beta)
}

# The terms of every variable a reference grid needs: the location terms,
# and the variables of the nominal and scale formulas and of an `offset`
# argument as further terms, so that the grid has columns for them.
emmeans_terms <- function(object) {
  trms <- stats::delete.response(object$terms)
  extra <- unique(c(all.vars(object[["nominal"]]$terms), all.vars(object[["scale"]]$terms),
                    all.vars(object$offset_call)))
  extra <- setdiff(extra, all.vars(trms))
  if (!length(extra)) return(trms)
  stats::terms(stats::update(trms, stats::reformulate(c(".", extra))))
}

response_name <- function(object) paste(deparse(object$terms[[2L]]), collapse = "")

# The draws (draws x cells) of `mode` at every row of the reference grid
# `grid`, random effects at 0.  With cuts or categories the columns run
# over the grid's rows within each cut or category, the order of emmeans'
# multivariate responses.
emmeans_cell_draws <- function(object, grid, mode, rescale) {
  if (mode == "latent" && fit_thresholds(object)$bounds$varies) {
    stop(paste("The latent mode needs thresholds common to every cell of the grid, and this",
               "fit's nominal effects move them from cell to cell: use mode = \"linear.predictor\"",
               "(each cell's bounds less its linear predictor) or one of the probability modes."),
         call. = FALSE)
  }
  design <- prediction_design(object, grid, include_re = FALSE)
  m <- design_draws(object, design)
  rows <- seq_len(nrow(design$X))
  eta <- predictor_draws(object, design, m, rows)
  K <- length(object$levels)
  # tau_1 = 0 counts in the mean of the thresholds
  centre <- rowSums(m[, object$threshold_names, drop = FALSE]) / (K - 1L)
  cuts <- if (mode != "latent") draw_cuts(object, m, design, rows, eta)
  emmeans_mode_draws(mode, K, eta, centre, cuts, link_of_draws(object$link, m)$cdf, rescale)
}

# The draws of `mode` from the linear predictor `eta` (draws x cells), the
# centre of the thresholds at each draw, the category bounds `cuts` (as
# draw_cuts() gives them: `at(k)` the k-th bound less eta, on the
# residual's scale, and the draws where the thresholds cross) and the
# link's distribution function `cdf`.
emmeans_mode_draws <- function(mode, K, eta, centre, cuts, cdf, rescale) {
  if (mode == "latent") return(rescale[1L] + rescale[2L] * (eta - centre))
  if (mode %in% c("linear.predictor", "cum.prob", "exc.prob")) {
    lp <- do.call(cbind, lapply(seq_len(K - 1L), cuts$at))
    if (mode == "linear.predictor") return(lp)
    cum <- cdf(lp)
    return(if (mode == "cum.prob") cum else 1 - cum)
  }
  prob <- vector("list", K)
  below <- 0
  for (k in seq_len(K)) {
    upper <- if (k < K) cdf(cuts$at(k)) else 1
    p <- upper - below
    if (!is.null(cuts$crossed)) p[cuts$crossed] <- NA
    prob[[k]] <- p
    below <- upper
  }
  if (mode == "prob") return(do.call(cbind, prob))
  Reduce(`+`, Map(`*`, seq_len(K), prob))
}

#' @rdname ordinal_emmeans
#' @details A multi-trait fit gives the marginal means of one trait, named by
#'   `resp` (as for brms's multivariate models):
#'   `emmeans(fit, ~ parity, resp = "weight")`. The grid is built on that
#'   trait's covariates over the rows with its records. An ordinal trait takes
#'   every mode above (its liability's residual sd is 1, the normal link); a
#'   Gaussian trait's means are its expected values on the scale of its
#'   records, `x'beta`, and take no `mode` or `rescale`.
#' @param resp For a multi-trait fit: the trait, one of its responses.
#' @param data For a multi-trait fit: the data it was made from, by default
#'   the data the fit keeps (emmeans passes `data` of `ref_grid()` on).
#' @exportS3Method emmeans::recover_data
recover_data.ordinal_mcmc_mt <- function(object, data = NULL, resp = NULL, ...) {
  trait <- mt_resp(object, resp, "emmeans()", single = TRUE)
  rows <- object$data_index
  if (is.null(data)) data <- object$args$data
  if (is.null(rows) || !is.data.frame(data) || nrow(data) < max(rows)) {
    stop("emmeans builds the grid of a multi-trait fit on the rows of the data it was made from that the fit has: give that data as `data`, or refit with this version of the package.",
         call. = FALSE)
  }
  rows <- rows[!is.na(object$observations$y[[trait]])]
  trms <- stats::delete.response(object$observations$terms[[trait]])
  # the variables of the trait's `offset =` entry and of its nominal and
  # scale formulas are variables of the grid
  obs <- object$observations
  i <- match(trait, obs$traits)
  extra <- setdiff(c(all.vars(obs$offset_calls[[trait]]), all.vars(obs$trait_nominal[[i]]$terms),
                     all.vars(obs$trait_scale[[i]]$terms)), all.vars(trms))
  if (length(extra)) trms <- stats::terms(stats::update(trms, stats::reformulate(c(".", extra))))
  out <- emmeans::recover_data(object$call, trms, NULL, data = data[rows, , drop = FALSE], ...)
  if (!is.null(attr(out, "call"))) attr(out, "call") <- object$call
  out
}

#' @rdname ordinal_emmeans
#' @exportS3Method emmeans::emm_basis
emm_basis.ordinal_mcmc_mt <- function(object, trms, xlev, grid,
                                      mode = c("latent", "linear.predictor", "cum.prob",
                                               "exc.prob", "prob", "mean.class"),
                                      rescale = c(0, 1), resp = NULL, ...) {
  trait <- mt_resp(object, resp, "emmeans()", single = TRUE)
  m <- posterior_matrix(object)
  # random effects left out (u = 0), as for one trait
  eta <- mt_fixed_predictor(object, trait, grid, m)
  chains <- coda::nchain(object$draws)
  if (object$family[[trait]] == "gaussian") {
    if (!missing(mode) || !identical(rescale, c(0, 1))) {
      stop(sprintf("The marginal means of the Gaussian trait '%s' are its expected values; `mode` and `rescale` are for the ordinal traits.",
                   trait), call. = FALSE)
    }
    return(emmeans_basis(eta, "latent", NULL, trait, chains))
  }
  mode <- match.arg(mode)
  if (!(is.numeric(rescale) && length(rescale) == 2L && all(is.finite(rescale)))) {
    stop_arg("rescale", "two finite numbers, a shift and a multiplier", rescale)
  }
  tau <- mt_threshold_draws(object, trait, m)
  K <- ncol(tau) + 1L
  t <- match(trait, object$traits)
  obs <- object$observations
  cuts <- list(at = function(k) tau[, k] - eta)
  if (trait_has_extra(obs, t)) {
    if (mode == "latent" && !is.null(obs$trait_nominal[[t]])) {
      stop(sprintf(paste("The latent mode needs thresholds common to every cell of the grid, and the",
                         "nominal effects of trait '%s' move them from cell to cell: use mode =",
                         "\"linear.predictor\" or one of the probability modes."), trait), call. = FALSE)
    }
    cuts <- trait_draw_cuts(object, t, m, trait_extra_designs(obs, grid), eta)
  }
  draws <- emmeans_mode_draws(mode, K, eta, rowMeans(tau), cuts, mt_trait_cdf(object, trait, m), rescale)
  emmeans_basis(draws, mode, object$levels[[trait]], trait, chains)
}
