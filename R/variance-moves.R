# The moves of the random terms' variances and of the covariance matrices
# of correlated sets, with the joint rescaling and linear maps of a set
# with its effects, and the one-dimensional slice sampler they use.

# The variance of every random block given its effects: an inverse-gamma
# prior by its conditional draw, a half-t prior by parameter expansion
# (expanded_variance_step()); then the covariance matrix of every correlated
# set (correlated_set_step()), followed by its joint rescaling with the
# effects (set_scale_step()) and its joint linear map (set_linear_step()).
move_variances <- function(state, model) {
  p <- model$p
  own <- own_variance_blocks(model)
  if (model$priors$sd$type == "inverse_gamma") {
    state$varcomp[own] <- vapply(own, function(b) {
      term <- model$re[[b]]
      covariance_draw(term$covariance, model$sampler$variance_work[[b]],
                      state$theta[p + (term$first:term$last)], model$priors)
    }, 0)
  } else {
    for (b in own) {
      state <- if (expanded_variance_block(model, b)) {
        expanded_variance_step(state, model, b)
      } else {
        collapsed_variance_step(state, model, b)
      }
    }
  }
  for (s in seq_along(model$re_sets)) {
    state <- correlated_set_step(state, model, s)
    state <- set_scale_step(state, model, s)
    state <- set_linear_step(state, model, s)
  }
  state
}

# Whether a block with its own variance has it drawn given the
# liabilities under either prior: a known-precision term that the collapsed
# step (identity terms, and small known-precision ones through their
# eigenvectors) does not take.
variance_given_liabilities <- function(model, b) {
  !identical(model$re[[b]]$covariance$kind, "identity") && is.null(model$sampler$terms[[b]]$spectral)
}

# Whether such a block's variance is drawn by parameter expansion (the
# half-t prior).
expanded_variance_block <- function(model, b) {
  model$priors$sd$type == "half_t" && variance_given_liabilities(model, b)
}

# Blocks with a variance of their own (not in a correlated set).
own_variance_blocks <- function(model) {
  if (!length(model$re_sets)) return(seq_along(model$re))
  in_sets <- unlist(lapply(model$re_sets, `[[`, "blocks"))
  setdiff(seq_along(model$re), in_sets)
}

# The effects of a correlated set as a matrix, one column per block.
set_effects <- function(model, theta, set) {
  vapply(model$re[set$blocks], function(term) theta[model$p + (term$first:term$last)],
         double(model$re[[set$blocks[1]]]$size))
}

# Covariance matrix Sigma of a correlated set given its effects U (levels x
# blocks, prior vec(U) ~ N(0, Sigma (x) A^-1)): with S = U' A U and m levels,
#  - half-t prior (Huang and Wand 2013): Sigma | a ~ inverse-Wishart(nu + d -
#    1, 2 nu diag(1 / a)), a_k ~ inverse-gamma(1/2, 1 / s_k^2), which gives
#    every sd a half-t(nu, s_k) prior and each correlation the density
#    (1 - r^2)^(nu / 2 - 1) (uniform for nu = 2). Gibbs steps: Sigma from
#    inverse-Wishart(nu + d - 1 + m, 2 nu diag(1 / a) + S), then each a_k
#    from inverse-gamma((nu + d) / 2, nu (Sigma^-1)_kk + 1 / s_k^2).
#  - inverse-gamma(shape, scale) prior: Sigma ~ inverse-Wishart(2 shape + d -
#    1, 2 scale I), whose diagonal entries have that inverse-gamma prior;
#    Sigma from inverse-Wishart(2 shape + d - 1 + m, 2 scale I + S).
correlated_set_step <- function(state, model, s) {
  set <- model$re_sets[[s]]
  d <- length(set$blocks)
  U <- set_effects(model, state$theta, set)
  A <- model$re[[set$blocks[1]]]$covariance$precision
  S <- as.matrix(crossprod(U, as.matrix(A %*% U)))
  m <- nrow(U)
  prior <- model$priors$sd
  if (prior$type == "half_t") {
    nu <- prior$df
    a <- state$hw[[s]]
    sigma <- inverse_wishart(nu + d - 1 + m, 2 * nu * diag(1 / a, d) + S)
    s2 <- sd_prior_scale2(model)
    state$hw[[s]] <- 1 / stats::rgamma(d, shape = (nu + d) / 2,
                                       rate = nu * diag(solve(sigma)) + 1 / s2)
  } else {
    sigma <- inverse_wishart(2 * prior$shape + d - 1 + m, 2 * prior$scale * diag(d) + S)
  }
  state$sigma[[s]] <- sigma
  state$varcomp[set$blocks] <- diag(sigma)
  state
}

# Joint rescaling of a correlated set: every block's effects u_k and the
# covariance move together, u_k -> g_k u_k and Sigma -> G Sigma G with G =
# diag(g), g_k != 0, which lets a set whose effects are many (an animal
# model's) change its variances without waiting for the effects to drift.
# Along that orbit, under the group's invariant measure prod dg_k / |g_k|,
# with Jacobian prod |g_k|^(q + d + 1), the density of g is
#   L(g) prod_k |g_k|^d p(G Sigma G),
# L(g) the normal likelihood of the residuals in g (M = [Z_k u_k], r the
# liabilities' residuals without the set: exp(-g'M'WMg / 2 + g'M'Wr)), the
# effects' own density cancelling. With s_k = (Sigma^-1)_kk the prior part
# is prod_k (nu s_k + g_k^2 / s^2)^(-(nu + d) / 2) under the hierarchical
# half-t prior and prod_k |g_k|^-(nu0 + 1) exp(-scale s_k / g_k^2) under the
# inverse-Wishart(nu0, 2 scale I) one. g is drawn by a Metropolis-Hastings
# step from g = 1 with the normal part as the proposal, so the acceptance
# ratio is the prior part's; the half-t prior's auxiliary variables are then
# drawn anew given Sigma.
set_scale_step <- function(state, model, s) {
  set <- model$re_sets[[s]]
  contrib <- vapply(model$re[set$blocks], function(term) {
    u <- state$theta[model$p + (term$first:term$last)]
    m <- u[term$index]
    if (is.null(term$x)) m else m * term$x
  }, double(model$n))
  multiplier_move(state, model, contrib, state$z - state$eta + rowSums(contrib),
                  rep(1, length(set$blocks)), function(M, cvec) {
    scaled <- scale_set(state, model, s, M, cvec)
    list(state = scaled$state, a = scaled$g)
  })
}

# A move of a set's multipliers a, whose part of the linear predictor is
# `columns` %*% a and which are `at` now: `step(M, cvec)` draws them given
# the normal part of the residuals' likelihood, exp(-a'Ma / 2 + a'cvec)
# from the residuals r without that part, and returns list(state, a), a
# NULL when not accepted; the linear predictor then follows the accepted a.
multiplier_move <- function(state, model, columns, r, at, step) {
  w <- residual_precision(model, state)
  moved <- step(crossprod(columns * sqrt(w)), as.vector(crossprod(columns, w * r)))
  if (!is.null(moved$a)) {
    moved$state$eta <- moved$state$eta + as.vector(columns %*% (as.vector(moved$a) - at))
  }
  moved$state
}

# The step of set_scale_step() given the normal part of the residuals'
# likelihood in g, exp(-g'Mg / 2 + g'cvec): the state with the set's
# effects and covariance rescaled (and the auxiliary variables drawn), and
# the accepted g (NULL when not accepted), by which the caller rescales the
# set's part of the linear predictor.
scale_set <- function(state, model, s, M, cvec) {
  set <- model$re_sets[[s]]
  d <- length(set$blocks)
  g <- likelihood_proposal(M, cvec)
  if (is.null(g)) return(list(state = state, g = NULL))
  sigma <- state$sigma[[s]]
  sk <- diag(chol2inv(chol(sigma)))
  prior <- model$priors$sd
  log_prior_part <- if (prior$type == "half_t") {
    s2 <- sd_prior_scale2(model)
    function(g) -(prior$df + d) / 2 * sum(log(prior$df * sk + g * g / s2))
  } else {
    nu0 <- 2 * prior$shape + d - 1
    function(g) sum(-(nu0 + 1) * log(abs(g)) - prior$scale * sk / (g * g))
  }
  accept <- isTRUE(all(g != 0) &&
                     log(stats::runif(1)) < log_prior_part(g) - log_prior_part(rep(1, d)))
  if (accept) {
    for (k in seq_len(d)) {
      term <- model$re[[set$blocks[k]]]
      idx <- model$p + (term$first:term$last)
      state$theta[idx] <- g[k] * state$theta[idx]
    }
    sigma <- sigma * outer(g, g)
    state$sigma[[s]] <- sigma
    state$varcomp[set$blocks] <- diag(sigma)
  }
  list(state = redrawn_auxiliaries(state, model, s, sigma), g = if (accept) g)
}

# A draw from N(M^-1 cvec, M^-1), the normal part of the residuals'
# likelihood in a set's multipliers that set_scale_step() and
# set_linear_step() propose from; NULL when M is not positive definite.
likelihood_proposal <- function(M, cvec) {
  R <- tryCatch(chol(M), error = function(e) NULL)
  if (is.null(R)) return(NULL)
  centre <- backsolve(R, forwardsolve(t(R), cvec))
  centre + backsolve(R, stats::rnorm(length(cvec)))
}

# Under the half-t prior, the auxiliary variables of set s drawn anew given
# its covariance matrix `sigma`, after a move of the set.
redrawn_auxiliaries <- function(state, model, s, sigma) {
  prior <- model$priors$sd
  if (prior$type != "half_t") return(state)
  d <- nrow(sigma)
  s2 <- sd_prior_scale2(model)
  state$hw[[s]] <- 1 / stats::rgamma(d, shape = (prior$df + d) / 2,
                                     rate = prior$df * diag(chol2inv(chol(sigma))) + 1 / s2)
  state
}

# Joint linear map of a correlated set: its effects and covariance move
# together along GL(d), U -> U G' (u_k -> sum_l G_kl u_l) and Sigma -> G
# Sigma G', G any invertible d x d matrix.  The rescaling above (G diagonal)
# moves the variances; a G with off-diagonal entries moves the covariances
# too, which the draw of Sigma given the effects cannot do fast when the
# effects are many (an animal model's direct and maternal effects).  Along
# that orbit, with q levels per block:
#  - the effects' density is unchanged: the quadratic form tr((G Sigma
#    G')^-1 G U'AU G') = tr(Sigma^-1 U'AU), the determinant |G Sigma G'|^(-q
#    / 2) = |det G|^-q |Sigma|^(-q / 2), and the Jacobian of U -> U G' is
#    |det G|^q;
#  - the Jacobian of Sigma -> G Sigma G' on the symmetric matrices is
#    |det G|^(d + 1);
#  - the invariant measure of GL(d) is dG / |det G|^d.
# So the density of G is L(G) |det G| p(G Sigma G'), L the normal likelihood
# of the residuals in G: the set's part of the predictor becomes sum_kl G_kl
# Z_k u_l (Z_k block k's design, with its covariate for a slope), linear in
# vec(G).  With P = (G Sigma G')^-1 = G'^-1 Sigma^-1 G^-1 the prior part
# |det G| p(G Sigma G') is
#  - under the hierarchical half-t prior, its auxiliary variables
#    integrated out (p(Sigma) ~ |Sigma|^-(nu + 2d) / 2 prod_k (nu
#    (Sigma^-1)_kk + 1 / s^2)^-(nu + d) / 2):
#      |det G|^(1 - nu - 2d) prod_k (nu P_kk + 1 / s^2)^(-(nu + d) / 2);
#  - under the inverse-Wishart(nu0, 2 scale I) prior (p(Sigma) ~ |Sigma|^-(nu0
#    + d + 1) / 2 exp(-scale tr(Sigma^-1))):
#      |det G|^-(nu0 + d) exp(-scale tr(P)).
# vec(G) is proposed from L alone, a normal in d^2 dimensions, and accepted
# with the ratio of the prior part at G and at G = I (the current state).
# The proposal moves with the state: at the state mapped by H its density
# at G is L(G H) (the group's action composes so), which makes the step
# leave the posterior invariant as an exact draw of G would.  The half-t prior's auxiliary variables are then drawn anew
# given Sigma.
set_linear_step <- function(state, model, s) {
  set <- model$re_sets[[s]]
  d <- length(set$blocks)
  terms <- model$re[set$blocks]
  U <- set_effects(model, state$theta, set)
  # column (l - 1) d + k, the place of G_kl in vec(G): block k's design
  # times block l's effects
  C <- matrix(0, model$n, d * d)
  for (k in seq_len(d)) {
    for (l in seq_len(d)) {
      m <- U[terms[[k]]$index, l]
      C[, (l - 1L) * d + k] <- if (is.null(terms[[k]]$x)) m else m * terms[[k]]$x
    }
  }
  identity <- as.vector(diag(d))
  multiplier_move(state, model, C, state$z - state$eta + as.vector(C %*% identity), identity,
                  function(M, cvec) {
    mapped <- linear_set(state, model, s, M, cvec)
    list(state = mapped$state, a = mapped$G)
  })
}

# The step of set_linear_step() given the normal part of the residuals'
# likelihood in vec(G), exp(-vec(G)'M vec(G) / 2 + vec(G)'cvec): the state
# with the set's effects and covariance mapped (and the auxiliary
# variables drawn), and the accepted G (NULL when not accepted), by which
# the caller moves the set's part of the linear predictor.
# The log of the prior part of a linear map G of a correlated set of d
# blocks, from log |det G| and P = (G Sigma G')^-1: the covariance's prior
# with the half-t prior's auxiliary variables integrated out, and the
# Jacobian of the map.
set_map_log_prior <- function(model, d) {
  prior <- model$priors$sd
  s2 <- sd_prior_scale2(model)
  if (prior$type == "half_t") {
    function(log_det, P) {
      (1 - prior$df - 2 * d) * log_det - (prior$df + d) / 2 * sum(log(prior$df * diag(P) + 1 / s2))
    }
  } else {
    nu0 <- 2 * prior$shape + d - 1
    function(log_det, P) -(nu0 + d) * log_det - prior$scale * sum(diag(P))
  }
}

linear_set <- function(state, model, s, M, cvec) {
  set <- model$re_sets[[s]]
  d <- length(set$blocks)
  vec_G <- likelihood_proposal(M, cvec)
  if (is.null(vec_G)) return(list(state = state, G = NULL))
  G <- matrix(vec_G, d, d)
  sigma <- state$sigma[[s]]
  sigma_inv <- chol2inv(chol(sigma))
  log_prior_part <- set_map_log_prior(model, d)
  log_det <- as.numeric(determinant(G)$modulus)
  accept <- FALSE
  if (is.finite(log_det)) {
    G_inv <- solve(G)
    P <- crossprod(G_inv, sigma_inv %*% G_inv)
    ratio <- log_prior_part(log_det, P) - log_prior_part(0, sigma_inv)
    accept <- is.finite(ratio) && log(stats::runif(1)) < ratio
  }
  if (accept) {
    U <- set_effects(model, state$theta, set) %*% t(G)
    for (k in seq_len(d)) {
      term <- model$re[[set$blocks[k]]]
      state$theta[model$p + (term$first:term$last)] <- U[, k]
    }
    sigma <- G %*% sigma %*% t(G)
    sigma <- (sigma + t(sigma)) / 2
    state$sigma[[s]] <- sigma
    state$varcomp[set$blocks] <- diag(sigma)
  }
  list(state = redrawn_auxiliaries(state, model, s, sigma), G = if (accept) G)
}

# One draw of an inverse-Wishart(df, Psi) matrix, as the inverse of a
# Wishart(df, Psi^-1) draw.
inverse_wishart <- function(df, Psi) {
  W <- matrix(stats::rWishart(1L, df, equilibrated_inverse(Psi)), nrow(Psi))
  sigma <- equilibrated_inverse(W)
  (sigma + t(sigma)) / 2
}

# The inverse of a positive definite matrix through its correlation form,
# which keeps the factorisation well conditioned when the diagonal spans
# many orders of magnitude (a variance near 0 next to one near 1).
equilibrated_inverse <- function(S) {
  s <- 1 / sqrt(diag(S))
  inv <- chol2inv(chol(S * outer(s, s)))
  inv * outer(s, s)
}

# Half-t prior on a term's sd by parameter expansion: the effects are
# u = alpha xi with xi ~ N(0, t2 A^-1), t2 ~ inverse-gamma(df / 2, df / 2)
# and alpha ~ N(0, s^2), so that |alpha| sqrt(t2) has the half-t(df, s)
# prior and v = alpha^2 t2 is the term's variance.  Two Gibbs steps of the
# expanded model, each leaving it invariant: t2 given xi (the variance
# kernel), then alpha given xi and the liabilities, a normal regression of
# the residuals on Z xi.  The location move's draw of u given v is the
# draw of xi given (alpha, t2).  alpha rescales the whole term along with
# its variance, which moves a variance near 0 that u alone cannot.
expanded_variance_step <- function(state, model, b) {
  term <- model$re[[b]]
  prior <- model$priors$sd
  idx <- model$p + (term$first:term$last)
  alpha <- state$alpha[b]
  xi <- state$theta[idx] / alpha
  t2 <- covariance_draw(term$covariance, model$sampler$variance_work[[b]], xi,
                        list(shape = prior$df / 2, scale = prior$df / 2))
  # the term's part of the predictor per unit of alpha: Z xi
  zx <- xi[term$index]
  if (!is.null(term$x)) zx <- zx * term$x
  w <- residual_precision(model, state)
  # residuals of the liabilities without the term
  r <- state$z - state$eta + alpha * zx
  s2 <- sd_prior_scale2(model)
  prec <- sum(w * zx * zx) + 1 / s2
  alpha_new <- sum(w * zx * r) / prec + stats::rnorm(1) / sqrt(prec)
  state$theta[idx] <- alpha_new * xi
  state$eta <- state$eta + (alpha_new - alpha) * zx
  state$alpha[b] <- alpha_new
  state$varcomp[b] <- alpha_new^2 * t2
  state
}

# Half-t prior on the sd of a block with independent effects: the block's
# variance v and effects u drawn jointly given everything else, v with u
# integrated out and then u given v.  With r the liabilities' residuals
# without the block, x the block's covariate (1 for an intercept) and w the
# residual precisions, level j contributes a_j = sum w x^2 and b_j = sum w x
# r, and the conditional of v is
#   p(v) prod_j (1 + v a_j)^(-1/2) exp(v b_j^2 / (2 (1 + v a_j))),
# drawn by slice sampling on log v; then u_j ~ N(v b_j / (1 + v a_j),
# v / (1 + v a_j)).  The draw of v does not wait for the effects to move, so
# a variance near 0 travels as freely as a large one.
#
# A term with a known precision matrix A (a sire model's relationships,
# say) is drawn the same way where known_precision_spectral() prepared it:
# in the coordinates y = Q' D^(1/2) u[obs] of its observed levels the
# effects are independent given v, with lambda_k in place of a_j and the
# k-th entry g_k of g = Q' D^(-1/2) b[obs] in place of b_j / sqrt(a_j), so
#   p(v) prod_k (1 + v lambda_k)^(-1/2) exp(v lambda_k g_k^2 / (2 (1 + v lambda_k)))
# is the conditional of v; then y_k ~ N(f_k g_k, f_k), f_k = v lambda_k /
# (1 + v lambda_k), u[obs] = D^(-1/2) Q y, and the levels without records
# from their prior given u[obs].  Moving v with the effects integrated out
# frees it from the effects, which pin it when the term has many levels
# and few records per level.
collapsed_variance_step <- function(state, model, b) {
  if (!is.null(model$sampler$terms[[b]]$spectral)) return(collapsed_known_step(state, model, b))
  term <- model$re[[b]]
  prior <- model$priors$sd
  idx <- model$p + (term$first:term$last)
  u <- state$theta[idx]
  w <- residual_precision(model, state)
  obs <- term$observed
  levels <- model$sampler$terms[[b]]
  # constant weights give constant sums of w x^2
  a <- if (is.null(levels$weight_sums)) level_weight_sums(levels, w) else levels$weight_sums
  # sums of w x r, r the liabilities' residuals without the term
  b_sum <- native_residual_level_sums(state$z, state$eta, u, term$index, term$x, w, term$size)
  log_density <- collapsed_log_density(a[obs], b_sum[obs]^2, prior$df, sd_prior_scale2(model))
  v <- exp(slice_1d(log(state$varcomp[b]), log_density, width = 2))
  prec <- a + 1 / v
  u_new <- b_sum / prec + stats::rnorm(term$size) / sqrt(prec)
  state$theta[idx] <- u_new
  state$eta <- native_predictor_update(state$eta, u_new - u, term$index, term$x)
  state$varcomp[b] <- v
  state
}

# The log density of log v with the effects integrated out, over
# independent coordinates of precision a_k (per unit v) and squared
# scores e_k: the likelihood, the half-t(nu, sqrt(s2)) prior of sqrt(v)
# as a density of v, and the Jacobian v.
collapsed_log_density <- function(a, e, nu, s2) {
  function(lv) {
    v <- exp(lv)
    d <- 1 + v * a
    -0.5 * sum(log(d)) + 0.5 * v * sum(e / d) -
      0.5 * (nu + 1) * log1p(v / (nu * s2)) + 0.5 * lv
  }
}

# collapsed_variance_step() of a term with a known precision matrix.
collapsed_known_step <- function(state, model, b) {
  term <- model$re[[b]]
  prior <- model$priors$sd
  idx <- model$p + (term$first:term$last)
  u <- state$theta[idx]
  w <- residual_precision(model, state)
  sp <- model$sampler$terms[[b]]$spectral
  b_sum <- native_residual_level_sums(state$z, state$eta, u, term$index, term$x, w, term$size)
  g <- as.vector(crossprod(sp$vectors, b_sum[sp$obs] / sp$root_a))
  lambda <- sp$lambda
  log_density <- collapsed_log_density(lambda, lambda * g * g, prior$df, sd_prior_scale2(model))
  v <- exp(slice_1d(log(state$varcomp[b]), log_density, width = 2))
  f <- v * lambda / (1 + v * lambda)
  y <- f * g + sqrt(f) * stats::rnorm(length(lambda))
  u_new <- double(term$size)
  u_new[sp$obs] <- as.vector(sp$vectors %*% y) / sp$root_a
  if (length(sp$unobs)) {
    u_new[sp$unobs] <- as.vector(sp$mean_map %*% u_new[sp$obs]) +
      sqrt(v) * native_upper_solve(sp$unobserved_root, stats::rnorm(length(sp$unobs)))
  }
  state$theta[idx] <- u_new
  state$eta <- native_predictor_update(state$eta, u_new - u, term$index, term$x)
  state$varcomp[b] <- v
  state
}

# One slice-sampling update (stepping out, then shrinkage) of a
# one-dimensional density known up to a constant (Neal 2003).  With
# `max_steps` 0 the interval is the one of `width` placed at random about
# x, shrunk, which is valid for any width.
slice_1d <- function(x, log_density, width, max_steps = 50L) {
  level <- log_density(x) + log(stats::runif(1))
  lo <- x - width * stats::runif(1)
  hi <- lo + width
  steps <- 0L
  while (steps < max_steps && log_density(lo) > level) {
    lo <- lo - width
    steps <- steps + 1L
  }
  steps <- 0L
  while (steps < max_steps && log_density(hi) > level) {
    hi <- hi + width
    steps <- steps + 1L
  }
  repeat {
    cand <- lo + (hi - lo) * stats::runif(1)
    if (log_density(cand) > level) return(cand)
    if (cand < x) lo <- cand else hi <- cand
  }
}

# ---- the variance moves of a multi-trait model ----

# The variances of the blocks with their own variance, each given its
# trait's view (so that the half-t steps see the residuals given the other
# traits), then the covariance matrix of every correlated set and its joint
# rescaling.
mt_move_variances <- function(state, model) {
  own <- own_variance_blocks(model)
  if (model$priors$sd$type == "inverse_gamma") {
    state$varcomp[own] <- vapply(own, function(b) {
      term <- model$re[[b]]
      covariance_draw(term$covariance, model$sampler$variance_work[[b]],
                      state$theta[model$p + (term$first:term$last)], model$priors)
    }, 0)
  } else if (length(own)) {
    cond <- residual_conditionals(state$R)
    for (b in own) {
      t <- model$re[[b]]$trait
      view <- model
      own <- conditional_trait_link(model, t, state, cond[[t]]$var)
      view$link <- own$link
      view$thresholds <- model$trait_thresholds[[t]]
      m <- conditional_mean(state, t, cond[[t]])
      vs <- list(theta = state$theta, z = state$z[, t], eta = m, lambda = own$lambda,
                 varcomp = state$varcomp, alpha = state$alpha)
      if (!is.null(model$trait_scale[[t]])) vs$scale_sd <- state$scale_sd[, t]
      vs <- if (identical(model$re[[b]]$covariance$kind, "identity")) {
        collapsed_variance_step(vs, view, b)
      } else {
        expanded_variance_step(vs, view, b)
      }
      state$eta[, t] <- state$eta[, t] + (vs$eta - m)
      state$theta <- vs$theta
      state$varcomp <- vs$varcomp
      state$alpha <- vs$alpha
    }
  }
  for (s in seq_along(model$re_sets)) {
    state <- correlated_set_step(state, model, s)
    state <- mt_set_scale_step(state, model, s)
    state <- set_shear_step(state, model, s)
  }
  state
}

# Shears of a correlated set: for each ordered pair (k, l) of its blocks,
# u_k -> u_k + c u_l and Sigma -> L Sigma L' with L = I + c e_k e_l', which
# moves a covariance together with the effects (the scale steps move the
# variances so).  The effects' density is unchanged by the pair, det L = 1
# and the shears form a group whose invariant measure is dc, so along the
# orbit c has the density L(c) p(L Sigma L'), L(c) the normal likelihood
# of the residuals in c (the predictor of block k's trait moves by c Z_k
# u_l).  c is proposed from L(c) alone and accepted with the ratio of the
# prior of Sigma, with the auxiliary variables of the half-t prior
# integrated out (then drawn anew given Sigma):
#   p(Sigma) ~ |Sigma|^-(nu + 2d) / 2 prod_j (nu (Sigma^-1)_jj + 1 / s_j^2)^-(nu + d) / 2,
# or under the inverse-Wishart(nu0, 2 scale I) prior exp(-scale tr(Sigma^-1)),
# |Sigma| being the same at both ends.
set_shear_step <- function(state, model, s) {
  set <- model$re_sets[[s]]
  d <- length(set$blocks)
  prior <- model$priors$sd
  s2 <- sd_prior_scale2(model)
  # a shear has det L = 1
  map_prior <- set_map_log_prior(model, d)
  log_prior <- function(inv) map_prior(0, inv)
  Rinv <- chol2inv(chol(state$R))
  for (k in seq_len(d)) {
    for (l in seq_len(d)[-k]) {
      bk <- model$re[[set$blocks[k]]]
      bl <- model$re[[set$blocks[l]]]
      ul <- state$theta[model$p + (bl$first:bl$last)]
      w <- ul[bk$index]
      if (!is.null(bk$x)) w <- w * bk$x
      t <- bk$trait
      D <- residual_row_weights(state)
      if (!is.null(D)) {
        # the row weights W_i = D_i^1/2 R^-1 D_i^1/2 on trait t's column
        lt <- D[, t]
        WE <- sqrt(lt) * (scaled_residuals(state) %*% Rinv[, t])
        ww <- sum(lt * w * w)
      } else {
        ww <- sum(w * w)
        WE <- (state$z - state$eta) %*% Rinv[, t]
      }
      if (!(ww > 0)) next
      prec <- Rinv[t, t] * ww
      c <- sum(w * WE) / prec + stats::rnorm(1) / sqrt(prec)
      sigma <- state$sigma[[s]]
      L <- diag(d)
      L[k, l] <- c
      proposed <- L %*% sigma %*% t(L)
      proposed <- (proposed + t(proposed)) / 2
      ratio <- log_prior(chol2inv(chol(proposed))) - log_prior(chol2inv(chol(sigma)))
      if (is.finite(ratio) && log(stats::runif(1)) < ratio) {
        idx <- model$p + (bk$first:bk$last)
        state$theta[idx] <- state$theta[idx] + c * ul
        state$eta[, t] <- state$eta[, t] + c * w
        state$sigma[[s]] <- proposed
        state$varcomp[set$blocks] <- diag(proposed)
      }
    }
  }
  if (prior$type == "half_t") {
    state$hw[[s]] <- 1 / stats::rgamma(d, shape = (prior$df + d) / 2,
                                       rate = prior$df * diag(chol2inv(chol(state$sigma[[s]]))) + 1 / s2)
  }
  state
}

# The joint rescaling of a correlated set (set_scale_step()), with the
# normal part of the residuals of all traits: block k lives in trait t_k,
# so M_kl = (R^-1)_{t_k t_l} sum_i c_ik c_il and the linear term of block k
# is sum_i c_ik (E0 R^-1)_{i t_k}, E0 the residuals without the set.
mt_set_scale_step <- function(state, model, s) {
  set <- model$re_sets[[s]]
  trait <- vapply(model$re[set$blocks], `[[`, 0L, "trait")
  contrib <- vapply(model$re[set$blocks], function(term) {
    u <- state$theta[model$p + (term$first:term$last)]
    m <- u[term$index]
    if (is.null(term$x)) m else m * term$x
  }, double(model$n))
  E0 <- state$z - state$eta
  for (k in seq_along(trait)) E0[, trait[k]] <- E0[, trait[k]] + contrib[, k]
  Rinv <- chol2inv(chol(state$R))
  D <- residual_row_weights(state)
  if (!is.null(D)) {
    # with row weights, on the scaled residuals and contributions
    sl <- sqrt(D)
    contrib_s <- contrib * sl[, trait, drop = FALSE]
    M <- Rinv[trait, trait, drop = FALSE] * crossprod(contrib_s)
    WE <- sl * ((sl * E0) %*% Rinv)
  } else {
    M <- Rinv[trait, trait, drop = FALSE] * crossprod(contrib)
    WE <- E0 %*% Rinv
  }
  cvec <- vapply(seq_along(trait), function(k) sum(contrib[, k] * WE[, trait[k]]), 0)
  scaled <- scale_set(state, model, s, M, cvec)
  state <- scaled$state
  if (!is.null(scaled$g)) {
    for (k in seq_along(trait)) {
      state$eta[, trait[k]] <- state$eta[, trait[k]] + contrib[, k] * (scaled$g[k] - 1)
    }
  }
  state
}
