#' Quillomarex: Bayesian threshold models for ordered categorical responses
#'
#' Fits ordinal probit models, and Student-t link models through gamma
#' mixing weights, with fixed effects and variance components, by Markov
#' chain Monte Carlo. The sampler calls small native kernels inside R's own
#' random-number stream, so a run is reproducible from [set.seed()].
#'
#' @keywords internal
#' @useDynLib Quillomarex
#' @importFrom stats coef fitted formula nobs predict vcov
#' @importFrom graphics plot
"_PACKAGE"
