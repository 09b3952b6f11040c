#' Quillomarex: Bayesian threshold models for ordered categorical responses
#'
#' Fits threshold (cumulative) models to ordered categorical responses by
#' Markov chain Monte Carlo: the ordinal probit model, the cumulative logit
#' (proportional-odds) model and a Student-t link carried through gamma
#' mixing weights, with fixed effects from a formula and random effects
#' through variance components: random intercepts `(1 | g)`, random slopes
#' `(1 + x | g)` and animal models with a pedigree or another known
#' precision structure. The sampler runs in R over small native kernels that
#' draw inside R's own random-number stream, so a run is reproducible from
#' [set.seed()], whether the chains run serially or in parallel.
#'
#' Start with [ordinal_mcmc()] and the vignette,
#' `vignette("quillomarex", package = "Quillomarex")`, which fits a model
#' with a random judge effect to [tasting] and an animal model to a
#' simulated pedigree.
#'
#' @section Fitting:
#' - [ordinal_mcmc()] fits a model: formula with random terms as in lme4,
#'   the link (`"normal"`, `"logit"` or `"t"`), the chains and their length.
#' - [ordinal_prior()], with [`half_t()`][ordinal_prior] and
#'   [`inverse_gamma()`][ordinal_prior], names the priors of the fixed effects
#'   and of the random terms' standard deviations.
#' - [extend()] runs the chains of a fit further; the `checkpoint` argument
#'   of [ordinal_mcmc()] lets an interrupted fit continue.
#'
#' @section Results of a fit:
#' - [`print()`][ordinal_mcmc-methods] and [`summary()`][ordinal_mcmc-methods]
#'   show the posterior of the fixed effects, thresholds and variance
#'   components, with effective sample sizes, R-hat and WAIC;
#'   [`coef()`][ordinal_mcmc-methods], [`vcov()`][ordinal_mcmc-methods],
#'   [`confint()`][ordinal_mcmc-methods], [`sigma()`][ordinal_mcmc-methods],
#'   [`nobs()`][ordinal_mcmc-methods], [`formula()`][ordinal_mcmc-methods] and
#'   [`plot()`][ordinal_mcmc-methods] are in the topic [ordinal_mcmc-methods].
#' - [`predict()`][predict.ordinal_mcmc] gives category probabilities, the
#'   most probable category or the linear predictor, for the data of the fit
#'   or new data; [`fitted()`][ordinal_mcmc-methods] the fitted probabilities.
#' - [`residuals()`][ordinal_residuals] gives latent-scale residuals,
#'   [`model.matrix()`][ordinal_residuals] the fixed-effects design and
#'   [`simulate()`][ordinal_residuals] responses from the posterior predictive
#'   distribution.
#'
#' @section Effects and variance components:
#' - [`fixef()`][ordinal_effects], [`ranef()`][ordinal_effects] and
#'   [`VarCorr()`][ordinal_effects] summarise the fixed effects, the random
#'   effects (breeding values in an animal model) and the variance
#'   components with their standard deviations and correlations.
#' - [variance_ratio()] gives latent-scale variance ratios: intraclass
#'   correlations and heritabilities.
#'
#' @section Pedigrees:
#' - [pedigree_ainv()] computes the sparse inverse relationship matrix of a
#'   pedigree, with inbreeding, for the `ainv` argument of [ordinal_mcmc()];
#'   its `pedigree` argument takes the pedigree itself.
#'
#' @section Draws, loo and bayesplot:
#' - [`as_draws()`][ordinal_draws] and its variants give the draws as objects
#'   of the posterior package, and [`as.array()`][ordinal_draws] as an array
#'   for bayesplot's `mcmc_*` functions.
#' - [log_lik()] gives the pointwise log-likelihood; [`loo()`][ordinal_draws]
#'   and [`waic()`][ordinal_draws] pass it to the loo package.
#' - [posterior_predict()] draws replicated categories and
#'   [`pp_check()`][ordinal_draws] compares them with the observed ones
#'   through bayesplot.
#' - The draws are a coda `mcmc.list` (`fit$draws`, or
#'   [`as.mcmc.list()`][ordinal_mcmc-methods] and
#'   [`as.mcmc()`][ordinal_mcmc-methods]), so the functions of coda apply.
#'
#' posterior, loo, bayesplot and rstantools are suggested packages: these
#' methods are registered for their generics when they are loaded.
#'
#' @section Data:
#' - [tasting]: simulated ratings of a drink by 12 judges, on a five-point
#'   scale.
#'
#' @section Kernel wrappers:
#' The native kernels of the sampler, exposed to check them against R code
#' and for experiments; a fit does not need them.
#' - [draw_liabilities()] draws the liabilities from their truncated normals.
#' - [category_probabilities()] gives the probability of each observed
#'   category under two sets of thresholds.
#' - [propose_thresholds()] proposes new thresholds from truncated normals,
#'   and [proposal_bounds()] gives the truncation terms of that proposal.
#' - [draw_mixing_weights()] draws the gamma mixing weights of the t link.
#' - [draw_variance_components()] draws variance components from their
#'   inverse-gamma full conditionals.
#' - [scale_column_blocks()] scales blocks of columns of a matrix.
#' - [kernel_runif()] and [`kernel_rgamma()`][kernel_runif] make uniform and
#'   gamma draws through the native draw routines.
#'
#' @useDynLib Quillomarex
#' @importFrom stats coef fitted formula nobs predict vcov
#' @importFrom graphics plot
"_PACKAGE"
