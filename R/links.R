# Links: the distribution of the residual of a liability.  A link object
# carries everything the sampler and the methods need to know about it, so
# that no other file branches on the link's name:
#
#   name, df, sigma2   the link, its degrees of freedom (t) and the residual
#                      variance of the normal link
#   kernel             the native kernels of the liabilities and the
#                      threshold proposal: "common" (one residual variance)
#                      or "per_observation" (one sd per observation)
#   probability_kernel the kernel of the threshold move's probabilities
#   threshold_count(K) category count that makes the proposal kernel move
#                      thresholds 2..K-1 (the per-observation kernel moves
#                      one more entry for the same count)
#   spread             residual variance on the scale of the thresholds'
#                      starting values and first proposal deviation
#   quantile(p)        quantile function of the residual: the thresholds'
#                      starting values
#   liability_sd(w)    spread of the liabilities as the liability kernel
#                      takes it, given the mixing weights w
#   probability_scale(w, n)  per-observation sd for the probability kernel,
#                      or NULL for unit sd under the common kernel
#   residual_weights(w) precision weight of each residual (one value, or one
#                      per observation)
#   mixing             NULL for a link without mixing weights; otherwise
#                      start(n), the weights a chain starts from, and
#                      draw(state, model), the weights from their
#                      conditional given the residuals
#   parameters         NULL, or for a link with estimated parameters (the t
#                      link's df): their names in the draws, start values,
#                      move(state, model) drawing them (state$link_par), and
#                      of_draws(m), the link at each row of a draw matrix
#   observation_prob(state, model)  probability of each observed category
#                      given the state at the end of an iteration, for WAIC
#   cdf(x)             distribution function of the residual, for prediction
#   truncated_mean(lo, hi)  mean of the residual truncated to (lo, hi]
#   residual_variance  latent-scale residual variance
#   heavy_tail         NULL, or what a fit under a tail too heavy for the
#                      sampler is told (before sampling, and when a chain
#                      stops)

normal_link <- function(sigma2 = 1) {
  s <- sqrt(sigma2)
  structure(list(
    name = "normal", sigma2 = sigma2, df = NULL, kernel = "common",
    probability_kernel = if (sigma2 != 1) "per_observation" else "common",
    residual_variance = sigma2, spread = sigma2,
    threshold_count = function(K) K,
    quantile = function(p) s * stats::qnorm(p),
    liability_sd = function(lambda) sigma2,
    probability_scale = function(lambda, n) if (sigma2 != 1) rep(s, n),
    residual_weights = function(lambda) 1 / sigma2,
    mixing = NULL,
    # of the state the iteration ends in, the state that is kept: the
    # liability draw, the last move of an iteration, computed them
    observation_prob = function(state, model) state$prob,
    cdf = function(x) stats::pnorm(x / s),
    truncated_mean = function(lo, hi) {
      a <- lo / s
      b <- hi / s
      s * (stats::dnorm(a) - stats::dnorm(b)) / symmetric_interval_prob(stats::pnorm, a, b)
    }
  ), class = "ordinal_link")
}

# The t link with `df` degrees of freedom, fixed.  Also the link of a
# set of draws of an estimated df (link_of_draws()): `df` one value per
# draw, and cdf(), truncated_mean() and residual_variance taken row by row
# of matrices with one row per draw.
t_link <- function(df) {
  structure(list(
    name = "t", sigma2 = 1, df = df, kernel = "per_observation",
    probability_kernel = "per_observation",
    residual_variance = ifelse(df > 2, df / (df - 2), Inf), spread = 1,
    # what a chain that stops under a very heavy tail is told
    heavy_tail = if (length(df) == 1L && df < 1) {
      sprintf(paste("The t link's df = %g is below 1: the residual has no mean, so the",
                    "effects are barely tied to the liabilities and can drift without bound.",
                    "Choose df of at least 1, or df = \"estimate\"."), df)
    },
    threshold_count = function(K) K - 1L,
    quantile = function(p) stats::qnorm(p),
    liability_sd = function(lambda) weight_sd(lambda),
    probability_scale = function(lambda, n) weight_sd(lambda),
    residual_weights = function(lambda) lambda,
    mixing = t_mixing(function(state) df),
    observation_prob = function(state, model) t_observation_prob(state, model, df),
    cdf = function(x) stats::pt(x, df),
    truncated_mean = function(lo, hi) {
      if (any(df <= 1)) {
        stop(sprintf("The t link with df = %g has no mean residual (it needs df > 1).",
                     min(df)), call. = FALSE)
      }
      # E[e 1(a < e <= b)] for a t(df) variable: the antiderivative of
      # x f(x) is -df / (df - 1) (1 + x^2 / df) f(x)
      g <- function(x) ifelse(is.finite(x), (df + x * x) / (df - 1) * stats::dt(x, df), 0)
      (g(lo) - g(hi)) / symmetric_interval_prob(function(x) stats::pt(x, df), lo, hi)
    }
  ), class = "ordinal_link")
}

# The t link with its df estimated (R/t-df.R): the df is a parameter of the
# chain (state$link_par), whose moves run just before the weights are drawn
# given it.  The methods take the link of each draw through
# link_of_draws().
t_link_estimated <- function(prior = t_df_prior) {
  df_now <- function(state) state$link_par[["df"]]
  structure(list(
    name = "t", sigma2 = 1, df = NULL, df_prior = prior, kernel = "per_observation",
    probability_kernel = "per_observation", spread = 1,
    threshold_count = function(K) K - 1L,
    quantile = function(p) stats::qnorm(p),
    liability_sd = function(lambda) weight_sd(lambda),
    probability_scale = function(lambda, n) weight_sd(lambda),
    residual_weights = function(lambda) lambda,
    mixing = t_mixing(df_now),
    observation_prob = function(state, model) t_observation_prob(state, model, df_now(state)),
    parameters = list(
      names = "df",
      # the prior's median is 16.8; 10 sits between heavy and normal tails
      start = c(df = 10),
      move = function(state, model) {
        r <- mixing_residuals(state, model)
        state$link_par[["df"]] <- draw_t_df(state$link_par[["df"]], r$z - r$eta, prior)
        state
      },
      of_draws = function(m) t_link(m[, "df"]))
  ), class = "ordinal_link")
}

# Mixing weights of the t link: gamma((df + 1) / 2, rate (df + r^2) / 2)
# given the residual r, with df = df_of(state).
t_mixing <- function(df_of) {
  list(start = function(n) rep(1, n),
       draw = function(state, model) {
         n <- model$n
         r <- mixing_residuals(state, model)
         sampler_mixing_weights(df_of(state), r$z, r$eta, 1, 1L)
       },
       # for the multi-trait moves (R/multi-trait-links.R), at df = `df`:
       # the weights given unit-scale residuals r, the weights' prior
       # density and draws, and its quantile function
       given = function(r, df) stats::rgamma(length(r), (df + 1) / 2, rate = (df + r * r) / 2),
       prior_draw = function(n, df) stats::rgamma(n, df / 2, rate = df / 2),
       prior_quantile = function(p, df) stats::qgamma(p, df / 2, rate = df / 2))
}

# Observed-category probabilities marginal over the weights, from the state
# the iteration ends in.
t_observation_prob <- function(state, model, df) {
  cuts <- observed_cut_distances(state, model)
  if (length(df) == 1L && df == round(df) && df >= 1 && df <= t_closed_form_df) {
    return(native_t_interval_prob(cuts$lo, cuts$hi, df))
  }
  stats::pt(cuts$hi, df) - stats::pt(cuts$lo, df)
}

# The logistic residual as a scale mixture of normals: e ~ N(0, v) with
# v = (2 psi)^2 and psi Kolmogorov-Smirnov distributed (Andrews and Mallows
# 1974), so given one mixing variance per observation the liabilities are
# normal with their own sd, and the per-observation kernels draw them.  The
# mixing weights are the precisions 1 / v, drawn exactly given the
# residuals (native_logistic_weights()).  The scale parameter is 1: the
# residual sd is pi / sqrt(3), and effects and thresholds are on the logit
# scale of MASS::polr() and ordinal::clm().
logit_link <- function() {
  structure(list(
    name = "logit", sigma2 = 1, df = NULL, kernel = "per_observation",
    probability_kernel = "per_observation",
    residual_variance = pi^2 / 3, spread = pi^2 / 3,
    threshold_count = function(K) K - 1L,
    quantile = function(p) stats::qlogis(p),
    liability_sd = function(lambda) weight_sd(lambda),
    probability_scale = function(lambda, n) weight_sd(lambda),
    residual_weights = function(lambda) lambda,
    mixing = list(
      # the precision of the logistic residual's variance
      start = function(n) rep(3 / pi^2, n),
      draw = function(state, model) {
        r <- mixing_residuals(state, model)
        native_logistic_weights(r$z, r$eta)
      },
      # as the t link's (t_mixing()); `df` is not used.  A weight of the
      # prior is that of a logistic residual, drawn given the residual.
      given = function(r, df) native_logistic_weights(r, double(length(r))),
      prior_draw = function(n, df) native_logistic_weights(stats::rlogis(n), double(n)),
      prior_quantile = function(p, df) logistic_weight_quantile(p)),
    # marginal over the weights, from the state the iteration ends in
    observation_prob = function(state, model) {
      if (common_thresholds(model)) {
        return(native_logistic_category_prob(model$y, c(-Inf, state$tau, Inf), state$eta))
      }
      cuts <- observed_cut_distances(state, model)
      symmetric_interval_prob(stats::plogis, cuts$lo, cuts$hi)
    },
    cdf = function(x) stats::plogis(x),
    truncated_mean = function(lo, hi) {
      # E[e 1(a < e <= b)] = G(b) - G(a) with G(x) = x F(x) - log(1 + e^x),
      # the antiderivative of x f(x), which is 0 at both ends; written
      # through the tail on each side of 0, where it is accurate
      G <- function(x) {
        out <- double(length(x))
        fin <- is.finite(x)
        a <- -abs(x[fin])
        out[fin] <- a * stats::plogis(a) - log1p(exp(a))
        out
      }
      (G(hi) - G(lo)) / symmetric_interval_prob(stats::plogis, lo, hi)
    }
  ), class = "ordinal_link")
}

# The probability of (lo, hi] under a distribution symmetric about 0 with
# distribution function `cdf`: an interval above 0 is measured in the upper
# tail, on the other side, where the difference is accurate.
symmetric_interval_prob <- function(cdf, lo, hi) {
  upper <- which(lo > 0)
  a <- hi
  b <- lo
  a[upper] <- -lo[upper]
  b[upper] <- -hi[upper]
  cdf(a) - cdf(b)
}

# Standard deviation of each liability given its precision weight.
weight_sd <- function(lambda) sqrt(1 / lambda)

make_link <- function(link, df, sigma2) {
  switch(link, normal = normal_link(sigma2),
         t = if (identical(df, "estimate")) t_link_estimated() else t_link(df),
         logit = logit_link())
}

# The link of the rows of a matrix of draws `m`: the link itself, or for a
# link with estimated parameters the link at each draw's values.
link_of_draws <- function(link, m) {
  if (is.null(link$parameters)) link else link$parameters$of_draws(m)
}

# The names of a link's estimated parameters, as the draws name them.
link_parameter_names <- function(link) {
  if (is.null(link$parameters)) character(0) else link$parameters$names
}

link_label <- function(link) {
  paste0(link$name, " link",
         if (!is.null(link$df)) sprintf(" (df = %g)", link$df),
         if (!is.null(link$df_prior)) " (df estimated)")
}
