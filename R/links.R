# Links: the distribution of the residual of a liability.  Each link object
# says which kernels it uses and carries everything the sampler, WAIC and
# prediction need to know about it, so that no other file branches on the
# link's name.
#
#   kernel             link name handed to the native kernels
#   threshold_count(K) category count that makes the threshold kernels move
#                      thresholds 2..K-1 (the t kernels move one more entry
#                      for the same count)
#   liability_sd(w)    spread of the liabilities as the liability kernel
#                      takes it, given the mixing weights w
#   probability_scale(w, n)  per-observation sd for the probability kernel,
#                      or NULL for unit sd under the normal kernel
#   residual_weights(w) precision weight of each residual (one value, or one
#                      per observation)
#   draw_weights(state, model)  mixing weights drawn from their conditional,
#                      or NULL for a link without them
#   observation_prob(state, model)  probability of each observed category
#                      given the state at the end of an iteration, for WAIC
#   cdf(x)             distribution function of the residual, for prediction
#   residual_variance  latent-scale residual variance

normal_link <- function(sigma2 = 1) {
  structure(list(
    name = "normal", sigma2 = sigma2, df = NULL, kernel = "normal",
    residual_variance = sigma2,
    threshold_count = function(K) K,
    liability_sd = function(lambda) sigma2,
    probability_scale = function(lambda, n) if (sigma2 != 1) rep(sqrt(sigma2), n),
    residual_weights = function(lambda) 1 / sigma2,
    draw_weights = NULL,
    # of the state the iteration ends in, the state that is kept: the
    # liability draw, the last move of an iteration, computed them
    observation_prob = function(state, model) state$prob,
    cdf = function(x) stats::pnorm(x / sqrt(sigma2))
  ), class = "ordinal_link")
}

t_link <- function(df) {
  structure(list(
    name = "t", sigma2 = 1, df = df, kernel = "t",
    residual_variance = if (df > 2) df / (df - 2) else Inf,
    threshold_count = function(K) K - 1L,
    liability_sd = function(lambda) weight_sd(lambda),
    probability_scale = function(lambda, n) weight_sd(lambda),
    residual_weights = function(lambda) lambda,
    draw_weights = function(state, model) {
      n <- model$n
      native_mixing_weights(double(n), df, state$z, state$eta, 1, n, 1L)
    },
    # marginal over the weights, from the state the iteration ends in
    observation_prob = function(state, model) {
      cut <- c(-Inf, state$tau, Inf)
      stats::pt(cut[model$y + 1L] - state$eta, df) - stats::pt(cut[model$y] - state$eta, df)
    },
    cdf = function(x) stats::pt(x, df)
  ), class = "ordinal_link")
}

# Standard deviation of each liability under the t link.
weight_sd <- function(lambda) sqrt(1 / lambda)

make_link <- function(link, df, sigma2) {
  switch(link, normal = normal_link(sigma2), t = t_link(df))
}

link_label <- function(link) {
  paste0(link$name, " link", if (!is.null(link$df)) sprintf(" (df = %g)", link$df))
}
