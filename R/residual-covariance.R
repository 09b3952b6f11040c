# The residual model of a multi-trait model: the rows' residuals are
# N(0, D_i^-1/2 R D_i^-1/2) with R the residual covariance matrix (the
# variances of the traits whose variance is fixed held at 1) and D_i the
# row's weights (residual_row_weights(): the mixing weights of the logit
# and t links over the squared scale factors of the scale effects).  Here
# R's names and recorded components, each trait's conditional given the
# others, and R's draw.

multi_trait_link <- function(model) {
  res <- residual_names(model$traits)
  names <- c(res$var[free_variance_traits(model)], res$cov)
  start <- c(stats::setNames(residual_parameters(diag(length(model$traits)), model), names),
             trait_link_parameter_start(model$trait_links))
  structure(list(
    name = "multi_trait", sigma2 = 1, kernel = "common",
    # the n x T weights of the traits with mixing (R/multi-trait-links.R)
    mixing = if (length(mixing_traits(model))) list(start = function(n) mixing_start(model)),
    parameters = list(names = names(start), start = start),
    # computed for the kept draws only; the record takes the chain's
    # log-likelihood from them (the state's `loglik` stays NA)
    observation_prob = function(state, model) {
      record_probabilities(model, state$eta, state$R, state$tau,
                           trait_mixing_nodes(model, state$link_par),
                           row_extra(model, state$nominal, state$scale_sd))
    }
  ), class = "ordinal_link")
}

# The names of the residual components of the traits `traits`: each
# trait's variance (`var`, recorded for the Gaussian traits) and the
# covariance (`cov`) of every pair of traits (`pairs`, in the order of R's
# lower triangle).
residual_names <- function(traits) {
  pairs <- trait_pairs(length(traits))
  list(var = sprintf("var(residual:%s)", traits), pairs = pairs,
       cov = sprintf("cov(residual:%s,residual:%s)", traits[pairs[1L, ]], traits[pairs[2L, ]]))
}

# The recorded residual components of R: the variances of the traits
# whose variance is not fixed (the Gaussian ones), then the covariances of
# every pair of traits.
residual_parameters <- function(R, model) {
  c(diag(R)[free_variance_traits(model)], R[lower.tri(R)])
}

# The rows' residual weights of the state: the n x T matrix of the
# diagonals of D_i (row i's residual precision is D_i^1/2 R^-1 D_i^1/2),
# the mixing weights over the squared scale factors (R/trait-nominal-scale.R),
# NULL when every row has R^-1.
residual_row_weights <- function(state) {
  s <- state$scale_sd
  if (is.null(s)) return(state$lambda)
  if (is.null(state$lambda)) 1 / s^2 else state$lambda / s^2
}

# Each row's residual covariance R given the others: for trait t the
# coefficients c of the other traits' residuals and the conditional variance.
residual_conditionals <- function(R) {
  lapply(seq_len(nrow(R)), function(t) {
    # a trait alone has no others to be conditioned on
    if (nrow(R) == 1L) return(list(coef = double(0), var = R[1L, 1L]))
    coef <- R[t, -t, drop = FALSE] %*% solve(R[-t, -t, drop = FALSE])
    list(coef = as.vector(coef), var = R[t, t] - sum(coef * R[-t, t]))
  })
}

conditional_mean <- function(state, t, cond) {
  if (!is.null(residual_row_weights(state))) return(weighted_conditional_mean(state, t, cond))
  state$eta[, t] + as.vector((state$z[, -t, drop = FALSE] - state$eta[, -t, drop = FALSE]) %*% cond$coef)
}

# With row weights D (mixing weights, scale factors): the scaled residual
# of trait t given the others' scaled residuals S_-t is N(S_-t c, v), so
# its liability has the mean eta_t + S_-t c / sqrt(D_t) and the variance
# v / D_t.
weighted_conditional_mean <- function(state, t, cond) {
  L <- residual_row_weights(state)
  S <- sqrt(L[, -t, drop = FALSE]) * (state$z[, -t, drop = FALSE] - state$eta[, -t, drop = FALSE])
  state$eta[, t] + as.vector(S %*% cond$coef) / sqrt(L[, t])
}

# The residual covariance R given the residuals E = z - eta, with the
# ordinal traits' variances fixed at 1.  Its prior is inverse-Wishart(T +
# 1, I) conditioned on those variances, which in the parametrisation of
# the Gaussian traits' residuals given the ordinal ones, e_G = Gamma' e_O +
# f with f ~ N(0, Psi), is Psi ~ inverse-Wishart(T + 1, I) and Gamma | Psi
# ~ MN(0, I, Psi), independent of the ordinal traits' correlation matrix C,
# whose prior is that of inverse-Wishart(T + 1 - g, I) held to a unit
# diagonal.  (Gamma, Psi) are drawn from their conjugate posterior (a
# multivariate regression of e_G on e_O), each correlation of C by slice
# sampling given e_O; R_OO = C, R_OG = C Gamma, R_GG = Psi + Gamma' C Gamma.
mt_move_residual <- function(state, model) {
  E <- scaled_residuals(state)
  nt <- length(model$traits)
  O <- unit_variance_traits(model)
  G <- free_variance_traits(model)
  nu <- nt + 1
  R <- state$R
  C <- R[O, O, drop = FALSE]
  if (length(O) >= 2L) {
    S <- crossprod(E[, O, drop = FALSE]) + diag(length(O))
    C <- ordinal_correlations(C, S, nrow(E) + nu - length(G) + length(O) + 1)
  }
  if (length(G)) {
    Y <- E[, G, drop = FALSE]
    if (length(O)) {
      Xo <- E[, O, drop = FALSE]
      L <- crossprod(Xo) + diag(length(O))
      Lc <- chol(L)
      XtY <- crossprod(Xo, Y)
      Gn <- backsolve(Lc, forwardsolve(t(Lc), XtY))
      Vn <- diag(length(G)) + crossprod(Y) - crossprod(XtY, Gn)
      Psi <- inverse_wishart(nu + nrow(E), (Vn + t(Vn)) / 2)
      Z <- matrix(stats::rnorm(length(O) * length(G)), length(O))
      Gamma <- Gn + backsolve(Lc, Z) %*% chol(Psi)
      R[O, G] <- C %*% Gamma
      R[G, O] <- t(R[O, G])
      R[G, G] <- Psi + crossprod(Gamma, C %*% Gamma)
    } else {
      R[G, G] <- inverse_wishart(nu + nrow(E), diag(length(G)) + crossprod(Y))
    }
  }
  R[O, O] <- C
  R <- (R + t(R)) / 2
  state$R <- R
  res <- residual_parameters(R, model)
  state$link_par[seq_along(res)] <- res
  state
}

# Each correlation of the ordinal traits' correlation matrix C in turn by
# slice sampling on (-1, 1), of the density |C|^(-a / 2) exp(-tr(C^-1 S) / 2)
# (the residuals' likelihood and the prior together), 0 where C is not
# positive definite.
ordinal_correlations <- function(C, S, a) {
  d <- nrow(C)
  pairs <- utils::combn(d, 2L)
  for (j in seq_len(ncol(pairs))) {
    k <- pairs[1L, j]
    l <- pairs[2L, j]
    log_density <- function(r) {
      if (!(abs(r) < 1)) return(-Inf)
      Cr <- C
      Cr[k, l] <- Cr[l, k] <- r
      ch <- tryCatch(chol(Cr), error = function(e) NULL)
      if (is.null(ch)) return(-Inf)
      -a * sum(log(diag(ch))) - 0.5 * sum(chol2inv(ch) * S)
    }
    r <- slice_1d(C[k, l], log_density, width = 0.5)
    C[k, l] <- C[l, k] <- r
  }
  C
}
