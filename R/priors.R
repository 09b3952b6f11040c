# Priors of a model: the fixed effects and the standard deviation of every
# random term.

#' Priors of a threshold model
#'
#' `ordinal_prior()` names the priors of a fit: a normal prior of variance
#' `fixed_var` on every fixed effect (`Inf`: flat), and a prior on the
#' standard deviation of every random-effect term, either `half_t()` (the
#' default) or `inverse_gamma()` on the variance.
#'
#' **Scale.** Everything is on the scale of the liabilities, whose residual
#' standard deviation is 1 (`sqrt(sigma2)` under the normal link with
#' `sigma2`; the scale parameter of the logit and t links is 1, their residual
#' sds being `pi / sqrt(3)` and `sqrt(df / (df - 2))`). The half-t scale is
#' in those units.
#'
#' **Half-t (default).** `sd ~ half-t(df, 0, scale)`; with the default
#' `df = 3, scale = 1` its density is positive at 0 and spreads over the
#' standard deviations a random term of a threshold model has (median 0.76
#' residual sds, 6 % above 3), so a small variance component is not pushed
#' up. The implied prior on the latent-scale variance ratio `v / (v + 1)` of
#' a single term (an ICC, or a heritability) puts 24 % of its mass below 0.1
#' and 6 % above 0.9 (median 0.37); the inverse-gamma(1, 1) prior puts
#' 0.01 % below 0.1 (median 0.59), which is why it inflates small
#' components. A term with independent effects (no `ainv`) has its variance
#' drawn with its effects integrated out (slice sampling of the log
#' variance given the liabilities and the other effects), then its effects
#' given the variance, so the variance does not wait for the effects to
#' move. So does a term with a known precision matrix (a sire model's
#' relationships) with at most 500 observed levels and constant residual
#' weights (the probit link without scale effects): in the eigenvectors of
#' the relationship matrix of its observed levels, scaled by their records,
#' the effects are independent given the variance; the levels without
#' records are then drawn given the others. Any other term with a known
#' precision matrix (an animal model's) uses parameter expansion: the
#' term's effects are `alpha * xi`, with
#' `xi ~ N(0, tau^2 A^-1)`, `tau^2 ~ inverse-gamma(df / 2, df / 2)` and the
#' working multiplier `alpha ~ N(0, scale^2)`; `|alpha| tau` then has the
#' half-t prior. Each iteration draws `tau^2` by the variance-component
#' kernel and `alpha` from its normal conditional given the liabilities,
#' which lets a variance near 0 move freely.
#'
#' **Inverse gamma.** `v ~ inverse-gamma(shape, scale)` on the variance,
#' drawn from its conditional by the variance-component kernel. A fit with
#' `prior_shape` or `prior_scale` given (and no `prior`) uses it, as before.
#'
#' **Correlated terms** (`(1 + x | g)`, or bars sharing an id). Their d x d
#' covariance matrix `Sigma` has, under `half_t(df, scale)`, the
#' hierarchical prior of Huang and Wand (2013):
#' `Sigma | a ~ inverse-Wishart(df + d - 1, 2 df diag(1 / a))` with
#' `a_k ~ inverse-gamma(1/2, 1 / scale^2)`, so that every sd has the
#' `half-t(df, scale)` prior of an uncorrelated term and every correlation
#' the density proportional to `(1 - r^2)^(df / 2 - 1)`: uniform with
#' `df = 2`, mildly drawn toward 0 with the default `df = 3`. Under
#' `inverse_gamma(shape, scale)` it is inverse-Wishart with `2 shape + d - 1`
#' degrees of freedom and scale matrix `2 scale I`, whose variances have the
#' `inverse-gamma(shape, scale)` prior. Both are drawn by Gibbs steps.
#'
#' @param fixed_var Prior variance of the fixed effects (`Inf`: flat).
#' @param sd Prior of every random term's standard deviation: `half_t()` or
#'   `inverse_gamma()`.
#' @param df,scale Degrees of freedom and scale of the half-t prior.
#' @param shape Shape of the inverse-gamma prior (its `scale` is `scale`).
#' @return An object of class `"ordinal_prior"` (`ordinal_prior()`) or a
#'   prior of a standard deviation.
#' @examples
#' ordinal_prior()
#' ordinal_prior(fixed_var = 10, sd = inverse_gamma(0.5, 0.5))
#' @seealso [ordinal_mcmc()], whose `prior` argument takes these priors.
#' @concept fitting
#' @export
ordinal_prior <- function(fixed_var = Inf, sd = half_t()) {
  if (!(is.numeric(fixed_var) && length(fixed_var) == 1L && !is.na(fixed_var) &&
        fixed_var > 0)) {
    stop_arg("fixed_var", "one positive number (Inf for a flat prior)", fixed_var)
  }
  if (!inherits(sd, "ordinal_sd_prior")) {
    stop_arg("sd", "half_t() or inverse_gamma()", sd)
  }
  structure(list(fixed_var = as.double(fixed_var), sd = sd), class = "ordinal_prior")
}

#' @rdname ordinal_prior
#' @export
half_t <- function(df = 3, scale = 1) {
  structure(list(type = "half_t", df = as_positive_real(df, "df"),
                 scale = as_positive_real(scale, "scale")),
            class = "ordinal_sd_prior")
}

#' @rdname ordinal_prior
#' @export
inverse_gamma <- function(shape = 1, scale = 1) {
  structure(list(type = "inverse_gamma", shape = as_positive_real(shape, "shape"),
                 scale = as_positive_real(scale, "scale")),
            class = "ordinal_sd_prior")
}

#' @export
print.ordinal_prior <- function(x, ...) {
  cat("Fixed effects: ", if (is.finite(x$fixed_var)) sprintf("normal(0, variance %g)", x$fixed_var)
      else "flat", "\n", sep = "")
  cat("SD of each random term: ", prior_label(x$sd), "\n", sep = "")
  invisible(x)
}

prior_label <- function(sd) {
  if (sd$type == "half_t") sprintf("half-t(df = %g, scale = %g)", sd$df, sd$scale)
  else sprintf("inverse-gamma(shape = %g, scale = %g) on the variance", sd$shape, sd$scale)
}

# The priors as the sampler reads them: beta_var, the prior of the standard
# deviations, and (for the inverse-gamma prior) its shape and scale, which
# the variance draws of the covariance structures take.
model_priors <- function(beta_prior_var = Inf, prior_shape = 1, prior_scale = 1,
                         sd = inverse_gamma(prior_shape, prior_scale)) {
  if (sd$type == "inverse_gamma") {
    prior_shape <- sd$shape
    prior_scale <- sd$scale
  }
  list(beta_var = beta_prior_var, shape = prior_shape, scale = prior_scale, sd = sd)
}

# The square of the random terms' sd prior scale on the sampler's scale:
# the prior is given in the model's unit (the liabilities' residual sd of
# a single-trait model, sqrt(sigma2) under the normal link).
sd_prior_scale2 <- function(model) model$priors$sd$scale^2 * model$sd_prior_unit
