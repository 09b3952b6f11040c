# The moves of the Markov chain.  Every move has the signature
# `state <- move(state, model)` (state: R/state.R; model: R/model.R with
# the constants of R/equations.R) and leaves the posterior invariant.  The
# sweep is the ordered list of moves one iteration runs.

model_sweep <- function(model, expand) {
  K <- model$K
  nominal <- has_nominal(model)
  moves <- list()
  # the stretch moves hold liabilities at their places between thresholds
  # common to all observations; nominal thresholds move by their own steps
  if (expand && K > 2L && !nominal) moves$stretch <- move_stretch
  moves$location <- move_location
  # the scale move multiplies the whole linear predictor, which a fixed
  # offset does not allow
  if (expand && is.null(model$offset)) moves$scale <- move_scale
  if (length(model$re)) moves$variances <- move_variances
  # a link's own parameters given the residuals, then the weights given them
  if (!is.null(model$link$parameters)) moves$link <- model$link$parameters$move
  if (!is.null(model$link$mixing)) moves$weights <- move_weights
  # the threshold-side steps integrate the liabilities out, so they run
  # just before the liabilities are drawn anew
  if (nominal) {
    moves$nominal <- move_nominal_thresholds
  } else if (K > 2L) {
    moves$thresholds <- if (expand) move_thresholds_now_and_then else move_thresholds
  }
  if (has_scale(model)) moves$scale_effects <- move_scale_effects
  # the fixed effects and thresholds on their marginal posterior
  # (R/marginal-move.R), where the model has the proposal's state
  if (expand && !is.null(marginal_start(model, 1e9))) {
    moves$marginal <- move_marginal
  }
  # variances with their effects, the liabilities integrated out
  # (R/variance-scale-move.R)
  if (expand && length(variance_scale_blocks(model))) moves$variance_scales <- move_variance_scales
  # the liabilities last: the probabilities their draw computes are those of
  # the state the iteration ends in, which is the state kept
  moves$liabilities <- move_liabilities
  moves
}

# Next to the stretch moves, the Metropolis-Hastings step of the thresholds
# adds nothing measurable to their mixing (the effective sample sizes of
# 4000 draws were the same with it, every 5th or 20th time, or never, at
# n = 600 and 10^4) and costs a quarter of an iteration.  With them it runs
# in every `threshold_step_every`-th iteration (its proposal adapting over
# the steps of the burn-in).
threshold_step_every <- 10L

move_thresholds_now_and_then <- function(state, model) {
  if (state$iteration %% threshold_step_every != 0L) return(state)
  move_thresholds(state, model)
}

# Metropolis-Hastings move of the free thresholds (liabilities integrated
# out), with the proposal deviation adapted during burn-in.
move_thresholds <- function(state, model) {
  mh <- update_thresholds(model, state$tau, state$eta, state$lambda, state$sd_prop,
                          scale_sd = state$scale_sd)
  state$tau <- mh$tau
  adapt_threshold_proposal(state, mh$accepted)
}

# Every liability from its truncated distribution given the state.
move_liabilities <- function(state, model) {
  sp <- model$sampler
  link <- model$link
  liab <- if (has_nominal(model)) {
    sampler_row_liabilities(sp$ystore, sp$codes, model$K, 1L, model$K, state$eta,
                            threshold_columns(model, state$tau, state$nominal),
                            liability_sd_by_observation(model, state),
                            z = state$eta, prob = state$eta)
  } else if (has_scale(model)) {
    sampler_liabilities("per_observation", sp$ystore, sp$codes, model$K, 1L, model$K,
                        state$eta, state$tau, liability_sd_by_observation(model, state),
                        z = state$eta, prob = state$eta)
  } else {
    sampler_liabilities(link$kernel, sp$ystore, sp$codes, model$K, 1L, model$K,
                        state$eta, state$tau, link$liability_sd(state$lambda),
                        z = state$eta, prob = state$eta)
  }
  # a sum of finite liabilities is finite, one that is not flags a non-finite one
  if (!is.finite(liab$loglik) || !is.finite(sum(liab$z))) {
    stop_non_finite(state$chain, state$iteration, liab$loglik, model)
  }
  state$z <- liab$z
  state$loglik <- liab$loglik
  state$prob <- liab$prob
  state
}

# The stretch moves: of the intercept (when the model has one) and of the
# thresholds, the sweep running both, one after the other, with the
# liabilities formed once at the end.  Both hold the liabilities at their
# relative positions under the thresholds the move starts from (the
# relative positions in their categories' intervals), which the intercept
# stretch leaves as they are, so the threshold stretch starts from the same
# ones.
move_stretch <- function(state, model, intercept = TRUE, thresholds = TRUE) {
  from <- state$tau
  icpt <- model$intercept
  w <- residual_precision(model, state)
  if (intercept && !is.na(icpt)) {
    delta <- intercept_shift(model, state$z, from, state$eta, state$theta[icpt], w)
    state$tau[-1L] <- state$tau[-1L] + delta
    state$eta <- state$eta + delta
    state$theta[icpt] <- state$theta[icpt] + delta
  }
  if (thresholds) state$tau <- stretched_thresholds(model, state$z, from, state$tau, state$eta, w)
  state$z <- native_stretch_write_back(model$sampler, model$K, state$z, from, state$tau)
  state
}

move_stretch_intercept <- function(state, model) move_stretch(state, model, thresholds = FALSE)

move_stretch_thresholds <- function(state, model) move_stretch(state, model, intercept = FALSE)

# The fixed and random effects from their full conditional, by the model's
# solver of the location equations (R/solvers.R).
move_location <- function(state, model) {
  loc <- solver_draw(model$sampler$solver, model, state, location_penalty(model, state))
  theta <- loc$theta
  state$factor <- loc$factor
  if (!is.null(loc$steps)) state$cg <- tally_iterative_solves(state$cg, loc$steps)
  p <- model$p
  if (p && is.infinite(model$priors$beta_var)) {
    # the intercept is left out: it is held by the thresholds, and with a
    # random term of few levels it can wander far legitimately
    away <- abs(theta[seq_len(p)]) * model$sampler$x_spread > runaway_effect
    if (!is.na(model$intercept)) away[model$intercept] <- FALSE
    if (any(away)) stop_runaway(state$chain, state$iteration, colnames(model$X)[away], model, state)
  }
  state$theta <- theta
  state$eta <- linear_predictor(model, theta)
  state
}

# The running count of a chain's conjugate-gradient solves: solves, steps,
# solves that ended at the most steps short of the tolerance, and the
# largest final relative residual.  `steps` is iterative_draw()'s.
tally_iterative_solves <- function(cg, steps) {
  if (is.null(cg)) cg <- c(solves = 0, steps = 0, unconverged = 0, residual = 0)
  cg[["solves"]] <- cg[["solves"]] + ncol(steps)
  cg[["steps"]] <- cg[["steps"]] + sum(steps[1L, ])
  cg[["unconverged"]] <- cg[["unconverged"]] + sum(steps[3L, ] == 0)
  cg[["residual"]] <- max(cg[["residual"]], steps[2L, ])
  cg
}

move_scale <- function(state, model) {
  g <- draw_scale(model, state$z, state$eta, state$theta, state$tau, state$lambda,
                  state$varcomp, state$sigma, w = residual_precision(model, state),
                  nominal = state$nominal)
  state$z <- g * state$z
  state$eta <- g * state$eta
  state$theta <- g * state$theta
  state$tau <- g * state$tau
  if (!is.null(state$nominal)) state$nominal <- g * state$nominal
  state
}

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
    s2 <- prior$scale^2 * model$link$sigma2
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
    s2 <- prior$scale^2 * model$link$sigma2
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
  s2 <- prior$scale^2 * model$link$sigma2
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
linear_set <- function(state, model, s, M, cvec) {
  set <- model$re_sets[[s]]
  d <- length(set$blocks)
  vec_G <- likelihood_proposal(M, cvec)
  if (is.null(vec_G)) return(list(state = state, G = NULL))
  G <- matrix(vec_G, d, d)
  sigma <- state$sigma[[s]]
  sigma_inv <- chol2inv(chol(sigma))
  prior <- model$priors$sd
  s2 <- prior$scale^2 * model$link$sigma2
  # log of the prior part at G, from log |det G| and P = (G Sigma G')^-1
  log_prior_part <- if (prior$type == "half_t") {
    function(log_det, P) {
      (1 - prior$df - 2 * d) * log_det - (prior$df + d) / 2 * sum(log(prior$df * diag(P) + 1 / s2))
    }
  } else {
    nu0 <- 2 * prior$shape + d - 1
    function(log_det, P) -(nu0 + d) * log_det - prior$scale * sum(diag(P))
  }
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

# The penalty of the location equations in the state: a divisor of each
# block's precision (its variance, or 1 / (Sigma^-1)_kk in a correlated
# set) and the coefficients (Sigma^-1)_kl of the correlated sets'
# off-diagonal blocks, in the order of cross_penalty_pieces().
location_penalty <- function(model, state) {
  divisor <- state$varcomp
  cross <- NULL
  for (s in seq_along(model$re_sets)) {
    set <- model$re_sets[[s]]
    inv <- chol2inv(chol(state$sigma[[s]]))
    divisor[set$blocks] <- 1 / diag(inv)
    pairs <- utils::combn(length(set$blocks), 2L)
    cross <- c(cross, inv[t(pairs)])
  }
  list(divisor = divisor, cross = cross)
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
  s2 <- prior$scale^2 * model$link$sigma2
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
  a_obs <- a[obs]
  b2_obs <- b_sum[obs]^2
  s2 <- prior$scale^2 * model$link$sigma2
  nu <- prior$df
  # log density of log v: likelihood, half-t prior of sqrt(v) as a density
  # of v, and the Jacobian v
  log_density <- function(lv) {
    v <- exp(lv)
    d <- 1 + v * a_obs
    -0.5 * sum(log(d)) + 0.5 * v * sum(b2_obs / d) -
      0.5 * (nu + 1) * log1p(v / (nu * s2)) + 0.5 * lv
  }
  v <- exp(slice_1d(log(state$varcomp[b]), log_density, width = 2))
  prec <- a + 1 / v
  u_new <- b_sum / prec + stats::rnorm(term$size) / sqrt(prec)
  state$theta[idx] <- u_new
  state$eta <- native_predictor_update(state$eta, u_new - u, term$index, term$x)
  state$varcomp[b] <- v
  state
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
  e <- lambda * g * g
  s2 <- prior$scale^2 * model$link$sigma2
  nu <- prior$df
  log_density <- function(lv) {
    v <- exp(lv)
    d <- 1 + v * lambda
    -0.5 * sum(log(d)) + 0.5 * v * sum(e / d) -
      0.5 * (nu + 1) * log1p(v / (nu * s2)) + 0.5 * lv
  }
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

move_weights <- function(state, model) {
  state$lambda <- model$link$mixing$draw(state, model)
  state
}

# Metropolis-Hastings step of the free thresholds: proposal from truncated
# normals, likelihood ratio from the category probabilities under both
# sets, and the proposal's truncation masses for the forward and the
# reverse move.  Each threshold is proposed between its proposed lower and
# its current upper neighbour, so the reverse move draws tau[k] below the
# proposed tau_new[k + 1]: where some current tau[k] is at or above it, the
# reverse move cannot return to the current thresholds, the Hastings ratio
# is 0 and the proposal is rejected.
update_thresholds <- function(model, tau, eta, lambda, sd_prop, scale_sd = NULL) {
  sp <- model$sampler
  K <- model$K
  link <- model$link
  tau_ext <- c(tau, Inf)
  proposal <- native_propose_thresholds(link$kernel, c(0, double(K - 2L)), tau_ext,
                                        sd_prop, link$threshold_count(K))
  nt <- K - 2L
  reachable <- nt < 2L || all(tau[2:nt] < proposal[3:(nt + 1L)])
  if (!reachable) return(list(tau = tau, accepted = FALSE))
  # scale effects give every observation a scale of its own
  scale <- link$probability_scale(lambda, model$n)
  kernel <- link$probability_kernel
  if (!is.null(scale_sd)) {
    scale <- if (is.null(scale)) scale_sd else scale * scale_sd
    kernel <- "per_observation"
  }
  pr <- sampler_two_set_probabilities(kernel, sp$ystore, sp$codes, K, 1L, K,
                                      eta, tau, proposal, scale, prob = eta, prob_new = eta)
  bounds <- native_truncation_terms(link$kernel, tau_ext, c(proposal, Inf), sd_prop, nt)
  forward <- bounds[seq_len(nt)] - bounds[nt + seq_len(nt)]
  reverse <- bounds[2L * nt + seq_len(nt)] - bounds[3L * nt + seq_len(nt)]
  # a truncation mass that rounds to 0 or below (far in a tail) leaves no
  # usable Hastings ratio: reject rather than take logarithms of it
  if (any(!(forward > 0)) || any(!(reverse > 0))) return(list(tau = tau, accepted = FALSE))
  log_ratio <- native_log_ratio_sum(pr$prob_new, pr$prob) +
    sum(log(forward)) - sum(log(reverse))
  accept <- is.finite(log_ratio) && log(stats::runif(1)) < log_ratio
  list(tau = if (accept) proposal else tau, accepted = accept)
}

# Scale move: liabilities, thresholds and all effects are multiplied by one
# factor g > 0, drawn from its conditional distribution along that orbit.
# Scaling keeps every liability in its category's interval (the first
# threshold is 0), and under the multiplicative group's invariant measure
# dg / g with Jacobian g^N the conditional is g^2 ~ Gamma(N / 2, rate S / 2),
# N counting the scaled quantities and S the quadratic form that scales by
# g^2 (residuals, random effects under their variances, fixed effects under
# a proper prior).  The move leaves the posterior invariant and lets the
# chain travel along the direction in which thresholds and effects grow
# together, which the liability augmentation otherwise explores slowly.
draw_scale <- function(model, z, eta, theta, tau, lambda, varcomp, sigma = list(),
                       w = model$link$residual_weights(lambda), nominal = NULL) {
  sp <- model$sampler
  S <- native_residual_square_sum(z, eta, w)
  beta <- theta[seq_len(sp$p)]
  if (sp$beta_prec > 0) S <- S + sp$beta_prec * (sum(beta^2) + sum(nominal^2))
  for (b in own_variance_blocks(model)) {
    term <- model$re[[b]]
    S <- S + covariance_quad(term$covariance, sp$variance_work[[b]],
                             theta[sp$p + (term$first:term$last)]) / varcomp[b]
  }
  for (s in seq_along(model$re_sets)) {
    set <- model$re_sets[[s]]
    U <- set_effects(model, theta, set)
    A <- model$re[[set$blocks[1]]]$covariance$precision
    S <- S + sum(chol2inv(chol(sigma[[s]])) * as.matrix(crossprod(U, as.matrix(A %*% U))))
  }
  N <- model$n + sp$p + sp$q + (model$K - 2L) + length(nominal)
  sqrt(stats::rgamma(1, shape = N / 2, rate = S / 2))
}

# Stretch move of each free threshold together with the liabilities of its
# two adjacent categories.  The liabilities of the category below are held
# at their relative position f in (t[k-1], t[k]], those of the category above
# at their relative position in (t[k], t[k+1]] (or at their distance above
# t[k] for the highest category), and t[k] is updated in these coordinates.
# Its conditional density there is
#   exp(-Q(t) / 2) (t - t[k-1])^n_below (t[k+1] - t)^n_above,
# the second factor being the Jacobian of the map from relative positions
# back to liabilities, with Q quadratic in t because every liability is
# linear in t.  A few random-walk Metropolis steps on that density (each
# O(1) once Q's coefficients are summed) move the threshold by about its
# posterior spread, which a threshold pinned between liabilities cannot.
#
# The thresholds 2..K-1 are moved one after the other, given the
# liabilities' relative positions under `from`,
# `tau` being the thresholds they start from (`from` after an intercept
# stretch).
stretched_thresholds <- function(model, z, from, tau, eta, w, steps = 6L) {
  K <- model$K
  sums <- stretch_sums(model, z, from, eta, w)
  top_w <- sums$top_w
  top_b <- sums$top_b
  sums <- sums$sums
  sp <- model$sampler
  n_cat <- sp$n_by_category
  for (k in 2:(K - 1L)) {
    lo <- tau[k - 1L]
    hi <- if (k < K - 1L) tau[k + 1L] else Inf
    # residuals of category k are lo (1 - r) + t r - eta, those of k + 1 are
    # t (1 - r) + hi r - eta (or t + d - eta at the top): Q(t) = A t^2 + 2 B t + C
    A <- sums[k, 1L]
    B <- lo * sums[k, 2L] - sums[k, 4L]
    if (is.finite(hi)) {
      A <- A + sums[k + 1L, 3L]
      B <- B + hi * sums[k + 1L, 2L] - sums[k + 1L, 5L]
    } else {
      A <- A + top_w
      B <- B + top_b
    }
    n_lo <- n_cat[k]
    n_hi <- if (is.finite(hi)) n_cat[k + 1L] else 0
    log_density <- function(t) {
      -0.5 * (A * t * t + 2 * B * t) + n_lo * log(t - lo) +
        (if (n_hi > 0) n_hi * log(hi - t) else 0)
    }
    tau[k] <- random_walk_1d(tau[k], log_density, 2 / sqrt(A), steps,
                             function(t) t > lo && t < hi)
  }
  tau
}

# The sums that make the threshold stretch's quadratic forms, from the
# liabilities z at their relative positions under the thresholds `from`
# and the predictor eta: row c of `sums` (category c, row 1 unused) holds
# sum w r^2, sum w r (1 - r), sum w (1 - r)^2, sum w r eta and
# sum w (1 - r) eta over the middle category's observations; top_w and
# top_b are sum w and sum w (d - eta) over the top category's.  The sums by
# category are differences of running sums at the category ends (the
# middle observations are stored by category), and with one weight for
# all its sums are its multiples.
stretch_sums <- function(model, z, from, eta, w) {
  sp <- model$sampler
  K <- model$K
  out <- native_stretch_sums(sp, K, z, eta, from, w)
  s <- out$sums
  if (length(w) == 1L) {
    s[, 1L] <- w * sp$n_by_category[-c(1L, K)]
    s[, 5L] <- w * s[, 5L]
  }
  list(sums = rbind(0, cbind(s[, 3L], s[, 2L] - s[, 3L], s[, 1L] - 2 * s[, 2L] + s[, 3L],
                             s[, 4L], s[, 5L] - s[, 4L])),
       top_w = out$top[1L], top_b = out$top[2L])
}

# Stretch move of the intercept.  The intercept and every threshold above
# the first move together by delta; the liabilities of the lowest category
# stay where they are, those of the second category keep their relative
# position in (0, t[2]] and all higher ones move by delta.  (This is the
# stretch move of the first threshold in the equivalent model without an
# intercept whose first threshold is free.)  In these coordinates delta has
# the density exp(-Q(delta) / 2) (t[2] + delta)^n_2, Q quadratic in delta
# through the residuals of the two lowest categories, since the others do
# not change; a few random-walk Metropolis steps draw from it.
#
# intercept_shift() draws delta; the second category's relative positions
# are those of its liabilities z under the thresholds `tau`.
intercept_shift <- function(model, z, tau, eta, intercept, w, steps = 6L) {
  sp <- model$sampler
  second <- sp$second_index
  sums <- native_intercept_stretch_sums(sp, z, eta, tau, w)
  # residuals: e1 - delta (lowest), e2 - delta (1 - r) (second)
  A <- (if (length(w) == 1L) w * length(sp$first_index) else sums[1L]) + sums[2L] + sp$beta_prec
  B <- -sums[3L] - sums[4L] + sp$beta_prec * intercept
  n2 <- length(second)
  log_density <- function(delta) {
    -0.5 * (A * delta * delta + 2 * B * delta) + n2 * log(tau[2L] + delta)
  }
  random_walk_1d(0, log_density, 2 / sqrt(A), steps, function(d) tau[2L] + d > 0)
}

# A few random-walk Metropolis steps on a one-dimensional density known up
# to a constant, restricted to where `inside` holds.
random_walk_1d <- function(x, log_density, step, steps, inside) {
  moves <- step * stats::rnorm(steps)
  log_u <- log(stats::runif(steps))
  current <- log_density(x)
  for (j in seq_len(steps)) {
    cand <- x + moves[j]
    if (inside(cand)) {
      proposed <- log_density(cand)
      if (log_u[j] < proposed - current) {
        x <- cand
        current <- proposed
      }
    }
  }
  x
}

stop_non_finite <- function(chain, iteration, loglik, model) {
  causes <- model_trouble(model)
  stop(sprintf(paste(
    "Chain %d, iteration %d: the log-likelihood is %s. An observed category lies",
    "so far in the tail of its predicted liability distribution that its",
    "probability is 0 in double precision. %s"), chain, iteration, format(loglik),
    if (length(causes)) paste(causes, collapse = " ") else paste(
      "This usually means (quasi-)separation: a covariate or group that predicts the",
      "categories almost perfectly, or a covariate on a very large scale. Check the data,",
      "rescale the covariates, or give `beta_prior_var` a finite value.")),
    call. = FALSE)
}
