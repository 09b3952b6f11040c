# The sampler of a multi-trait model (R/multi-trait-model.R).  The state is
# that of a single-trait chain (R/state.R) with the liabilities `z` and the
# linear predictor `eta` as n x T matrices (one column per trait: the
# liabilities of an ordinal trait, the records of a Gaussian trait on the
# sampler's scale, missing and censored records drawn), `R` the residual
# covariance matrix on that scale, `tau` the thresholds of every ordinal
# trait one after the other, `sd_prop` and `adapt` one per ordinal trait,
# and `lambda` the n x T mixing weights where a trait has the logit or t
# link (1 for the others; R/multi-trait-links.R).
#
# Every row has a complete latent vector, so the residuals of the rows are
# independent N(0, D_i^-1/2 R D_i^-1/2), D_i the row's weights, and the
# location equations have W_i = D_i^1/2 R^-1 D_i^1/2 (R^-1 for every row
# without weights).  Given the other traits, the liabilities of a trait t
# are a single-trait model with the conditional mean m_t = eta_t + (z_-t -
# eta_-t) c' (on the scaled residuals with weights) and the conditional
# variance v_t (residual_conditionals()): its threshold and liability
# moves, and the variance steps of its own random terms, are the
# single-trait moves run on that view (`model$views`, with the trait's own
# link: conditional_trait_link()).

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

# The solver of the location equations of all traits under `method`
# ("auto", "factor" or "iterative", with the meaning location_solver()
# gives them for one trait, uses_iterative()): conjugate gradients on the
# joint equations (mt_iterative_solver()); otherwise the canonical
# transformation where the equations separate into one set per trait
# under one residual covariance for all rows (canonical_solver()), else the joint equations through a factor
# (multi_trait_solver()).  Each is drawn by solver_draw().
multi_trait_location_solver <- function(model, method = "auto", tolerance = iterative_tolerance) {
  if (uses_iterative(model, method)) return(mt_iterative_solver(model, tolerance))
  # the canonical transformation needs the same weights in every row
  canonical <- canonical_form(model) && !length(mixing_traits(model)) && !has_trait_scale(model)
  if (canonical) canonical_solver(model) else multi_trait_solver(model)
}

# Location equations of all traits jointly: C = sum_ts (R^-1)_ts M_t'M_s +
# penalty, on the sparsity pattern of all the pairs' cross-products and the
# penalty, whose values are filled each iteration (precision_pattern() and
# pattern_precision() with the pairs' coefficients as the weights); dense
# matrices (one per pair) without random terms.
multi_trait_solver <- function(model) {
  nt <- length(model$traits)
  M <- lapply(seq_len(nt), function(t) trait_design(model, t))
  pairs <- rbind(rep(seq_len(nt), nt), rep(seq_len(nt), each = nt))
  pairs <- pairs[, pairs[1L, ] <= pairs[2L, ], drop = FALSE]
  G <- lapply(seq_len(ncol(pairs)), function(j) {
    a <- pairs[1L, j]
    b <- pairs[2L, j]
    g <- Matrix::crossprod(M[[a]], M[[b]])
    if (a != b) g <- g + Matrix::t(g)
    g
  })
  beta_prec <- beta_precision(model$priors)
  solver <- list(p = model$p, q = model$q, pairs = pairs, beta_prec = beta_prec,
                 first = vapply(model$re, `[[`, 0L, "first"))
  # with row weights the pairs' cross-products are weighted row by row
  if (length(mixing_traits(model)) || has_trait_scale(model)) solver$M <- M
  if (model$q == 0L) {
    solver$dense <- lapply(G, as.matrix)
    return(structure(solver, class = "mt_dense_solver"))
  }
  penalty_re <- Matrix::bdiag(lapply(model$re, function(term) term$covariance$precision))
  cross <- cross_penalty_pieces(model)
  pattern <- precision_pattern(Reduce(`+`, lapply(G, abs)), model$p, beta_prec, penalty_re,
                               solver$first, cross, constant = FALSE)
  pattern$weighted <- vapply(G, pattern_entries, double(length(pattern$base)), pattern = pattern$matrix)
  solver$pattern <- pattern
  structure(solver, class = "mt_sparse_solver")
}

# The residual weights of the location equations: the precision R^-1 of
# every row's residuals, a T x T matrix, or with the rows' mixing weights
# D_i (residual_row_weights()) each row's own W_i = D_i^1/2 R^-1 D_i^1/2,
# an n x T x T array.
mt_residual_weights <- function(model, state) {
  Rinv <- chol2inv(chol(state$R))
  D <- residual_row_weights(state)
  if (is.null(D)) return(Rinv)
  sl <- sqrt(D)
  nt <- ncol(D)
  w <- array(0, c(nrow(D), nt, nt))
  for (t in seq_len(nt)) {
    for (s in seq_len(nt)) w[, t, s] <- sl[, t] * sl[, s] * Rinv[t, s]
  }
  w
}

# Whether residual weights are one per row (an n x T x T array) rather
# than one T x T matrix for all rows.
per_row_weights <- function(w) length(dim(w)) == 3L

# Each row's liabilities weighted by its residual weights, W_i z_i, as the
# rows of an n x T matrix.
weighted_rows <- function(z, w) {
  if (!per_row_weights(w)) return(z %*% w)
  out <- matrix(0, nrow(z), ncol(z))
  for (t in seq_len(ncol(z))) {
    for (s in seq_len(ncol(z))) out[, t] <- out[, t] + w[, t, s] * z[, s]
  }
  out
}

# Normal rows of covariance W_i from standard normal rows e: e U with U'U
# = W (U = chol(W)), row by row for weights of each row's own.
noise_rows <- function(e, w) {
  if (!per_row_weights(w)) return(e %*% chol(w))
  U <- rows_cholesky(w)
  out <- matrix(0, nrow(e), ncol(e))
  for (s in seq_len(ncol(e))) {
    for (t in seq_len(s)) out[, s] <- out[, s] + e[, t] * U[, t, s]
  }
  out
}

# The upper Cholesky factors U_i (U_i'U_i = W_i) of the rows' T x T
# weights, an n x T x T array, all rows at once.
rows_cholesky <- function(w) {
  nt <- dim(w)[2L]
  U <- array(0, dim(w))
  for (j in seq_len(nt)) {
    above <- seq_len(j - 1L)
    d <- w[, j, j]
    for (k in above) d <- d - U[, k, j]^2
    if (any(!(d > 0))) {
      stop("The residual weights of some row are not positive definite.", call. = FALSE)
    }
    U[, j, j] <- sqrt(d)
    for (l in seq_len(nt)[-seq_len(j)]) {
      v <- w[, j, l]
      for (k in above) v <- v - U[, k, j] * U[, k, l]
      U[, j, l] <- v / U[, j, j]
    }
  }
  U
}

# The right-hand side sum_t M_t' Y_t of the location equations for the
# weighted liabilities Y (n x T): each trait's fixed columns and the level
# sums of its random blocks.
mt_right_side <- function(model, Y) {
  r <- double(model$p + model$q)
  for (t in seq_along(model$traits)) {
    cols <- model$beta_cols[[t]]
    if (length(cols)) r[cols] <- as.vector(crossprod(model$X[[t]], Y[, t]))
  }
  for (b in seq_along(model$re)) {
    term <- model$re[[b]]
    v <- Y[, term$trait]
    r[model$p + term$first:term$last] <- level_sums(model$sampler$terms[[b]],
                                                    if (is.null(term$x)) v else term$x * v)
  }
  r
}

# What a factor's draw of the joint equations needs from the state: the
# right-hand side, the pairs' coefficients (R^-1)_ab and the solver with
# its pairs' cross-products weighted by the rows' mixing weights, if any
# (weighted_pairs_solver()).
mt_factor_equations <- function(solver, model, state) {
  Rinv <- chol2inv(chol(state$R))
  known <- offset_removed(model, state$z)
  D <- residual_row_weights(state)
  if (!is.null(D)) {
    # per-row weights W_i = D_i^1/2 R^-1 D_i^1/2
    sl <- sqrt(D)
    Y <- sl * ((sl * known) %*% Rinv)
    solver <- weighted_pairs_solver(solver, D)
  } else {
    Y <- known %*% Rinv
  }
  list(solver = solver, r = mt_right_side(model, Y), coef = Rinv[t(solver$pairs)])
}

# The joint draw through a factor of the joint equations.
solver_draw.mt_sparse_solver <- function(solver, model, state, pen) {
  eq <- mt_factor_equations(solver, model, state)
  factor_draw(pattern_precision(eq$solver, pen$divisor, pen$cross, eq$coef), eq$r, state$factor)
}

# Without random terms: the dense equations of the fixed effects.
solver_draw.mt_dense_solver <- function(solver, model, state, pen) {
  eq <- mt_factor_equations(solver, model, state)
  C <- Reduce(`+`, Map(`*`, eq$solver$dense, eq$coef)) + diag(solver$beta_prec, model$p)
  list(theta = dense_draw(C, eq$r), factor = NULL)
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

# The location equations' pair cross-products under the rows' mixing
# weights: pair (a, b) contributes (R^-1)_ab M_a' diag(sqrt(lambda_a
# lambda_b)) M_b, the coefficients (R^-1)_ab applied as without weights.
row_weighted_pairs <- function(solver, lambda) {
  lapply(seq_len(ncol(solver$pairs)), function(j) {
    a <- solver$pairs[1L, j]
    b <- solver$pairs[2L, j]
    w <- if (a == b) lambda[, a] else sqrt(lambda[, a] * lambda[, b])
    g <- Matrix::crossprod(solver$M[[a]], w * solver$M[[b]])
    if (a != b) g <- g + Matrix::t(g)
    g
  })
}

weighted_pairs_solver <- function(solver, lambda) {
  G <- row_weighted_pairs(solver, lambda)
  if (is.null(solver$pattern)) {
    solver$dense <- lapply(G, as.matrix)
  } else {
    solver$pattern$weighted <- vapply(G, pattern_entries, double(length(solver$pattern$base)),
                                      pattern = solver$pattern$matrix)
  }
  solver
}

# Trait t's design over all location parameters: its fixed columns and the
# columns of its random blocks.
trait_design <- function(model, t) {
  k <- model$p + model$q
  Xt <- methods::as(Matrix::Matrix(model$X[[t]], sparse = TRUE), "TsparseMatrix")
  i <- Xt@i + 1L
  j <- model$beta_cols[[t]][Xt@j + 1L]
  x <- Xt@x
  for (term in model$re) {
    if (term$trait != t) next
    i <- c(i, seq_len(model$n))
    j <- c(j, model$p + term$first - 1L + term$index)
    x <- c(x, if (is.null(term$x)) rep(1, model$n) else term$x)
  }
  Matrix::sparseMatrix(i = i, j = j, x = x, dims = c(model$n, k))
}

# The entries of a symmetric sparse matrix at the stored (upper) entries of
# a pattern, 0 where it has none.
pattern_entries <- function(g, pattern) {
  k <- nrow(pattern)
  gt <- methods::as(methods::as(g, "generalMatrix"), "TsparseMatrix")
  upper <- gt@i <= gt@j
  key_g <- as.double(gt@j[upper]) * k + gt@i[upper]
  key_p <- as.double(rep.int(seq_len(k) - 1L, diff(pattern@p))) * k + pattern@i
  out <- double(length(key_p))
  pos <- match(key_g, key_p)
  out[pos[!is.na(pos)]] <- gt@x[upper][!is.na(pos)]
  out
}

mt_linear_predictor <- function(model, theta) {
  design <- list(n = model$n, X = model$X, positions = lapply(model$re, `[[`, "index"),
                 values = lapply(model$re, `[[`, "x"), offset = model[["offset"]])
  traits_predictor(design, model$beta_cols, model$re, theta[seq_len(model$p)],
                   theta[model$p + seq_len(model$q)])
}

# The linear predictor (rows x traits) of effects beta and u: `design`
# holds the rows' count `n`, each trait's fixed design `X` (its effects at
# `beta_cols`) and each random block's level `positions` (0 for none) and
# covariate `values` (NULL for an intercept), and the traits' `offset`
# (rows x traits, or NULL); a block without positions is left out.
traits_predictor <- function(design, beta_cols, re, beta, u) {
  eta <- if (is.null(design$offset)) matrix(0, design$n, length(beta_cols)) else design$offset
  for (t in seq_along(beta_cols)) {
    cols <- beta_cols[[t]]
    if (length(cols)) eta[, t] <- eta[, t] + as.vector(design$X[[t]] %*% beta[cols])
  }
  for (b in seq_along(design$positions)) {
    pos <- design$positions[[b]]
    if (is.null(pos)) next
    term <- re[[b]]
    v <- double(design$n)
    seen <- pos > 0L
    v[seen] <- u[term$first - 1L + pos[seen]]
    if (!is.null(design$values[[b]])) v <- v * design$values[[b]]
    eta[, term$trait] <- eta[, term$trait] + v
  }
  eta
}

# The constants of the moves: the random terms' level sums, the variance
# kernels' working copies, the location solver (under `solver` and the
# conjugate gradients' `tolerance`) and each ordinal trait's single-trait
# view.
prepare_multi_trait <- function(model, solver = "auto", tolerance = iterative_tolerance) {
  model$sampler <- list(p = model$p, q = model$q, terms = term_predictors(model$re),
                        beta_prec = beta_precision(model$priors),
                        variance_work = lapply(model$re, function(term) covariance_work(term$covariance)))
  model$sampler$solver <- multi_trait_location_solver(model, solver, tolerance)
  model$views <- lapply(seq_along(model$traits), function(t) model$trait_models[[t]]$view(model, t))
  # each trait's residual scale, for the single-trait moves run on a
  # trait's view (the link's, or with scale effects the link's times s_it)
  model$trait_thresholds <- lapply(model$trait_scale, function(sc) threshold_model(scale = sc))
  # the rule of the two-record rectangles under mixing weights
  # (mixed_ordinal_prob())
  model$quadrature <- gauss_legendre(20L)
  # what a snapshot of the chain holds of the traits' nominal and scale effects
  model$thresholds <- multi_trait_thresholds(model)
  model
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

# Trait t's single-trait link given the others, and the weights its moves
# take (lambda_t / v): its own link for a trait with mixing weights, the
# normal link of the conditional variance v otherwise (the priors of the
# random terms keep the model's unit, `sd_prior_unit`).
conditional_trait_link <- function(model, t, state, v, rows = seq_len(model$n)) {
  link <- model$trait_links[[t]]
  if (!is.null(link$mixing) && !is.null(state$lambda)) {
    return(list(link = link, lambda = state$lambda[rows, t] / v))
  }
  list(link = normal_link(v), lambda = NULL)
}

multi_trait_state <- function(model, chain, chains, burnin) {
  nt <- length(model$traits)
  jitter <- chains > 1L
  theta <- double(model$p + model$q)
  tau <- double(model$K - 1L)
  # the traits with a unit variance first (the order of their draws)
  unit <- unit_variance_traits(model)
  for (t in c(unit, setdiff(seq_len(nt), unit))) {
    start <- model$trait_models[[t]]$start(model, t, theta, tau, jitter)
    theta <- start$theta
    tau <- start$tau
  }
  start <- vapply(model$re, function(term) term$covariance$start, 0)
  varcomp <- if (jitter) exp(stats::rnorm(1, 0, 0.3)) * start else start
  R <- diag(nt)
  adapt <- list(until = burnin, accepted_burnin = 0L, accepted_kept = 0L,
                steps_burnin = 0L, steps_kept = 0L, window = 0L, window_accepted = 0L, windows = 0L)
  state <- list(chain = chain, iteration = 0L, theta = theta, tau = tau, varcomp = varcomp,
       alpha = rep(1, length(model$re)),
       sigma = lapply(model$re_sets, function(set) diag(varcomp[set$blocks], length(set$blocks))),
       hw = lapply(model$re_sets, function(set) rep(1, length(set$blocks))),
       lambda = if (length(mixing_traits(model))) mixing_start(model), R = R,
       link_par = model$link$parameters$start,
       z = NULL, eta = mt_linear_predictor(model, theta), loglik = NA_real_, prob = NULL,
       sd_prop = vapply(model$views[model$ordinal], function(v) sqrt(1 / v$n), 0),
       adapt = rep(list(adapt), length(model$ordinal)), factor = NULL)
  c(state, trait_extra_start(model, burnin))
}

multi_trait_sweep <- function(model, expand) {
  moves <- list(location = mt_move_location)
  if (expand && length(model$ordinal)) moves$scale <- mt_move_ordinal_scale
  if (length(model$re)) moves$variances <- mt_move_variances
  moves$residual <- mt_move_residual
  # the links' mixing weights (and a t trait's estimated df given them)
  if (length(mixing_traits(model))) {
    if (any(vapply(model$trait_links, function(l) !is.null(l$parameters), TRUE))) {
      moves$link <- mt_move_link_parameters
    }
    moves$weights <- mt_move_weights
  }
  moves$liabilities <- function(state, model) mt_move_liabilities(state, model, expand)
  moves
}

# Every trait's missing records and liabilities in turn, each given the
# others; for an ordinal trait first its thresholds (with `expand` the
# stretch of each threshold with its neighbouring liabilities, and the
# Metropolis-Hastings step in every threshold_step_every-th iteration;
# otherwise that step every iteration), then its liabilities.
mt_move_liabilities <- function(state, model, expand = TRUE) {
  cond <- residual_conditionals(state$R)
  if (is.null(state$z)) {
    state$z <- vapply(seq_along(model$traits), function(t) {
      model$trait_models[[t]]$latent_start(model, t, state$eta)
    }, double(model$n))
    if (model$n == 1L) state$z <- matrix(state$z, 1L)
  }
  for (t in seq_along(model$traits)) {
    tm <- model$trait_models[[t]]
    # a trait with nominal or scale effects draws its missing and censored
    # records after those effects' steps, which integrate them out
    late <- trait_has_extra(model, t)
    if (!late) state <- draw_unordered_records(state, model, t, cond[[t]])
    state <- tm$threshold_moves(state, model, t, cond[[t]], expand)
    if (!is.null(model$trait_scale[[t]])) state <- trait_scale_step(state, model, t, cond[[t]])
    if (late) state <- draw_unordered_records(state, model, t, cond[[t]])
    state <- tm$latent_draw(state, model, t, cond[[t]])
  }
  state
}

# Trait t's missing records and censored records from their conditional
# given the other traits.
draw_unordered_records <- function(state, model, t, cond) {
  m <- conditional_mean(state, t, cond)
  sd <- sqrt(cond$var)
  D <- residual_row_weights(state)
  if (!is.null(D)) sd <- sd / sqrt(D[, t])
  missing <- model$missing[[t]]
  if (length(missing)) {
    state$z[missing, t] <- m[missing] + (if (length(sd) > 1L) sd[missing] else sd) * stats::rnorm(length(missing))
  }
  codes <- trait_censoring(model, t)
  if (!is.null(codes)) {
    state$z[, t] <- censored_liabilities(state$z[, t], m, sd, codes, model$y[[t]])
  }
  state
}

# Ordinal trait t's view state given the other traits: its observed rows'
# liabilities, conditional means and weights, thresholds and proposals
# (and nominal and scale effects), with its single-trait link.
trait_view_state <- function(state, model, t, cond) {
  j <- match(t, model$ordinal)
  obs <- model$observed[[t]]
  m <- conditional_mean(state, t, cond)
  own <- conditional_trait_link(model, t, state, cond$var, obs)
  cols <- model$tau_cols[[model$traits[t]]]
  vs <- list(chain = state$chain, iteration = state$iteration, z = state$z[obs, t], eta = m[obs],
             tau = state$tau[cols], lambda = own$lambda, sd_prop = state$sd_prop[j],
             adapt = state$adapt[[j]])
  if (!is.null(state$scale_sd) && !is.null(model$trait_scale[[t]])) vs$scale_sd <- state$scale_sd[obs, t]
  if (!is.null(model$trait_nominal[[t]])) {
    vs$nominal <- state$nominal[[t]]
    vs$ns_prop <- state$ns_prop[[t]]
    icpt <- model$intercept[[t]]
    vs$theta <- if (!is.na(icpt)) state$theta[icpt] else double(0)
  }
  list(state = vs, link = own$link)
}

# The view state's thresholds and proposals back in the chain state.
trait_view_back <- function(state, model, t, vs) {
  j <- match(t, model$ordinal)
  state$tau[model$tau_cols[[model$traits[t]]]] <- vs$tau
  state$sd_prop[j] <- vs$sd_prop
  state$adapt[[j]] <- vs$adapt
  if (!is.null(model$trait_nominal[[t]])) {
    state$nominal[[t]] <- vs$nominal
    state$ns_prop[[t]][names(vs$ns_prop)] <- vs$ns_prop
    icpt <- model$intercept[[t]]
    # the first block's moves of the intercept carry the trait's whole
    # linear predictor with them
    if (!is.na(icpt) && vs$theta != state$theta[icpt]) {
      state$eta[, t] <- state$eta[, t] + (vs$theta - state$theta[icpt])
      state$theta[icpt] <- vs$theta
    }
  }
  state
}

# Ordinal trait t's threshold moves with its liabilities integrated out:
# with `expand` the stretch of each threshold with its neighbouring
# liabilities, and the Metropolis-Hastings step in every
# threshold_step_every-th iteration (otherwise that step every iteration);
# the blocks of its nominal effects for a trait with them.
trait_threshold_moves <- function(state, model, t, cond, expand) {
  view <- model$views[[t]]
  if (view$K <= 2L && is.null(model$trait_nominal[[t]])) return(state)
  own <- trait_view_state(state, model, t, cond)
  view$link <- own$link
  vs <- own$state
  if (!is.null(model$trait_nominal[[t]])) {
    vs <- move_nominal_thresholds(vs, view)
  } else if (expand) {
    from <- vs$tau
    vs$tau <- stretched_thresholds(view, vs$z, from, from, vs$eta, residual_precision(view, vs))
    vs$z <- native_stretch_write_back(view$sampler, view$K, vs$z, from, vs$tau)
    state$z[model$observed[[t]], t] <- vs$z
    vs <- move_thresholds_now_and_then(vs, view)
  } else {
    vs <- move_thresholds(vs, view)
  }
  trait_view_back(state, model, t, vs)
}

# Ordinal trait t's liabilities from their truncated conditionals.
trait_liabilities <- function(state, model, t, cond) {
  view <- model$views[[t]]
  own <- trait_view_state(state, model, t, cond)
  view$link <- own$link
  vs <- move_liabilities(own$state, view)
  state$z[model$observed[[t]], t] <- vs$z
  state
}

# Whether the location equations separate into one set per trait by the
# canonical transformation: every trait with the same fixed design (and a
# flat prior on it), and either no random terms or one correlated set of
# one random intercept per trait over the same factor.
canonical_form <- function(model) {
  X <- lapply(model$X, unname)
  same_design <- all(vapply(X, identical, TRUE, X[[1L]]))
  if (!same_design || beta_precision(model$priors) > 0) return(FALSE)
  if (!length(model$re)) return(TRUE)
  if (length(model$re_sets) != 1L) return(FALSE)
  blocks <- model$re_sets[[1L]]$blocks
  length(blocks) == length(model$re) && length(model$re) == length(model$traits) &&
    setequal(vapply(model$re, `[[`, 0L, "trait"), seq_along(model$traits)) &&
    all(vapply(model$re, function(term) is.null(term$x) && identical(term$index, model$re[[1L]]$index), TRUE))
}

# The equations of one trait of the canonical transformation: the design
# M = [X Z] every trait shares, with residual variance 1 and the random
# term's precision A divided by the trait's canonical variance.
canonical_solver <- function(model) {
  X <- model$X[[1L]]
  p1 <- ncol(X)
  solver <- list(kind = "canonical", p = p1, q = if (length(model$re)) model$re[[1L]]$size else 0L)
  M <- Matrix::Matrix(X, sparse = TRUE)
  if (length(model$re)) {
    M <- cbind(M, re_term_matrix(model$re[[1L]], positions = model$re[[1L]]$index))
    solver$pattern <- precision_pattern(Matrix::crossprod(M), p1, 0, model$re[[1L]]$covariance$precision,
                                        1L, list(), constant = TRUE)
    solver$first <- 1L
    solver$last <- solver$q
    # the random term of each trait, in the order of the traits
    solver$blocks <- order(vapply(model$re, `[[`, 0L, "trait"))
    solver$design <- location_design(list(X = X, p = p1, q = solver$q, re = model$re[1L]))
  } else {
    solver$MtM <- crossprod(X)
    solver$design <- list(X = X, p = p1, terms = list())
  }
  structure(solver, class = "canonical_solver")
}

# The canonical draw: with R = L L' and L^-1 Sigma L^-T = V D V', Q = V'
# L^-1 gives Q R Q' = I and Q Sigma Q' = D, so the liabilities z Q' are T
# independent single-trait models (residual variance 1, random term
# variance D_t) whose effects, drawn each from its own equations, are
# mapped back by Q^-1.
canonical_draw <- function(state, model) {
  loc <- solver_draw(model$sampler$solver, model, state, NULL)
  state$theta <- loc$theta
  state$factor <- loc$factor
  state
}

# The canonical draw as a solver's: the penalty comes from the state's
# covariance matrix itself (`pen` is not used).
solver_draw.canonical_solver <- function(solver, model, state, pen) {
  if (!is.null(residual_row_weights(state))) {
    stop("The canonical transformation needs one residual covariance for all rows.", call. = FALSE)
  }
  nt <- length(model$traits)
  Linv <- solve(t(chol(state$R)))
  if (solver$q) {
    set <- model$re_sets[[1L]]
    trait_of <- vapply(model$re[set$blocks], `[[`, 0L, "trait")
    sigma <- matrix(0, nt, nt)
    sigma[trait_of, trait_of] <- state$sigma[[1L]]
    e <- eigen(Linv %*% sigma %*% t(Linv), symmetric = TRUE)
    Q <- t(e$vectors) %*% Linv
    D <- pmax(e$values, .Machine$double.eps * max(e$values))
  } else {
    Q <- Linv
  }
  Zt <- offset_removed(model, state$z) %*% t(Q)
  k <- solver$p + solver$q
  draws <- matrix(0, k, nt)
  factor <- state$factor
  for (t in seq_len(nt)) {
    r <- design_crossprod(solver$design, Zt[, t])
    if (solver$q) {
      loc <- factor_draw(pattern_precision(solver, D[t]), r, factor)
      factor <- loc$factor
      draws[, t] <- loc$theta
    } else {
      draws[, t] <- dense_draw(solver$MtM, r)
    }
  }
  back <- draws %*% t(solve(Q))
  theta <- double(model$p + model$q)
  for (t in seq_len(nt)) {
    theta[model$beta_cols[[t]]] <- back[seq_len(solver$p), t]
    if (solver$q) {
      term <- model$re[[solver$blocks[t]]]
      theta[model$p + (term$first:term$last)] <- back[solver$p + seq_len(solver$q), t]
    }
  }
  list(theta = theta, factor = factor)
}

# The joint equations drawn by conjugate gradients, as the single-trait
# iterative solver draws them (iterative_draw()) but with the products of
# the equations taken without forming them: the penalty of the fixed
# effects' prior and of the terms with a variance of their own on its
# fixed pattern (precision_pattern(), the values filled each iteration);
# each correlated set's Sigma^-1 (x) A from its A alone, one pass over A
# for all its blocks; and the design by rows, each row's entries of every
# trait (a column, a value and the trait), for M'WM v row by row under one
# T x T matrix of weights or each row's own.  The preconditioner is the
# diagonal (with the diagonal of M'M per trait, its squared designs'
# column sums), the 2 x 2 block of each level of a correlated set of two
# blocks in place of its two diagonal entries (set_pairs()): the two
# traits' effects of one animal, which Sigma^-1 and R^-1 couple.  The
# stopping rule stays in the diagonal's scale.
mt_iterative_solver <- function(model, tolerance = iterative_tolerance) {
  nt <- length(model$traits)
  p <- model$p
  q <- model$q
  k <- p + q
  beta_prec <- beta_precision(model$priors)
  first <- vapply(model$re, `[[`, 0L, "first")
  last <- vapply(model$re, `[[`, 0L, "last")
  in_set <- seq_along(model$re) %in% unlist(lapply(model$re_sets, `[[`, "blocks"))
  # the set terms' columns stay empty in the pattern
  penalty_re <- Matrix::bdiag(lapply(seq_along(model$re), function(b) {
    term <- model$re[[b]]
    if (in_set[b]) Matrix::sparseMatrix(i = integer(0), j = integer(0), x = double(0),
                                        dims = rep(term$size, 2L))
    else term$covariance$precision
  }))
  none <- Matrix::sparseMatrix(i = integer(0), j = integer(0), x = double(0), dims = c(k, k))
  pattern <- precision_pattern(none, p, beta_prec, penalty_re, first, list(), constant = FALSE)
  sets <- lapply(model$re_sets, function(set) {
    A <- model$re[[set$blocks[1L]]]$covariance$precision
    A <- methods::as(Matrix::triu(methods::as(A, "generalMatrix")), "CsparseMatrix")
    list(colptr = A@p, rowind = A@i, values = A@x, diagonal = Matrix::diag(A),
         starts = as.integer(p + first[set$blocks] - 1L), blocks = set$blocks)
  })
  parts <- lapply(seq_len(nt), function(t) {
    Mt <- methods::as(trait_design(model, t), "TsparseMatrix")
    list(i = Mt@i, j = Mt@j, x = Mt@x, trait = rep.int(t - 1L, length(Mt@x)))
  })
  row <- unlist(lapply(parts, `[[`, "i"))
  # by row, each row's entries trait by trait (a stable order)
  ord <- order(row, method = "radix")
  entries <- unlist(lapply(parts, `[[`, "x"))[ord]
  cols <- unlist(lapply(parts, `[[`, "j"))[ord]
  trait <- unlist(lapply(parts, `[[`, "trait"))[ord]
  row <- row[ord]
  rows <- list(rowptr = c(0L, cumsum(tabulate(row + 1L, model$n))), cols = as.integer(cols),
               trait = as.integer(trait), entries = as.double(entries), traits = nt,
               row = as.integer(row))
  # column sums of each trait's squared design: the diagonal of M_t'M_t
  squares <- vapply(seq_len(nt), function(t) {
    on <- trait == t - 1L
    out <- double(k)
    sums <- rowsum(entries[on]^2, cols[on], reorder = TRUE)
    out[as.integer(rownames(sums)) + 1L] <- sums[, 1L]
    out
  }, double(k))
  pairs <- lapply(seq_along(sets), function(s) {
    set_pairs(sets[[s]], rows, vapply(model$re[sets[[s]]$blocks], `[[`, 0L, "trait"))
  })
  structure(list(p = p, q = q, first = first, last = last, sizes = last - first + 1L,
                 beta_prec = beta_prec, pattern = pattern, pairs = pairs,
                 # the last stored entry of a column of the upper triangle
                 # is its diagonal; the set terms' columns have none
                 diagonal_at = pattern$matrix@p[-1L], stored = diff(pattern$matrix@p) > 0L,
                 correlated = sets, rows = rows, squares = matrix(squares, k, nt),
                 roots = shared_roots(model), sets = lapply(model$re_sets, `[[`, "blocks"),
                 tolerance = tolerance, max_steps = iterative_max_steps),
            class = c("mt_iterative_solver", "iterative_solver"))
}

# precision_root() of each random term, once for a correlated set (whose
# blocks share one precision matrix, the pedigree's of every trait).
shared_roots <- function(model) {
  roots <- vector("list", length(model$re))
  for (b in seq_along(model$re)) {
    set <- Filter(function(set) b %in% set$blocks, model$re_sets)
    lead <- if (length(set)) min(set[[1L]]$blocks) else b
    roots[b] <- list(if (lead < b) roots[[lead]] else precision_root(model$re[[b]]$covariance))
  }
  roots
}

# What the preconditioner of a correlated set of two blocks needs: the
# positions (0-based) of the two effects of each level, the traits of the
# blocks, and the records that hold both effects of one level (a row with
# both traits' effects of one animal): their row, level and product of
# the two design values, and the products summed by level.  NULL for a set
# of more than two blocks, which the diagonal alone preconditions.
set_pairs <- function(set, rows, traits) {
  if (length(set$blocks) != 2L) return(NULL)
  L <- length(set$diagonal)
  in_block <- function(l) {
    at <- which(rows$cols >= set$starts[l] & rows$cols < set$starts[l] + L)
    list(row = rows$row[at], level = rows$cols[at] - set$starts[l], x = rows$entries[at])
  }
  one <- in_block(1L)
  two <- in_block(2L)
  m <- match(one$row, two$row)
  both <- which(!is.na(m))
  both <- both[one$level[both] == two$level[m[both]]]
  prod <- one$x[both] * two$x[m[both]]
  level <- one$level[both]
  sums <- double(L)
  if (length(level)) {
    by_level <- rowsum(prod, level, reorder = TRUE)
    sums[as.integer(rownames(by_level)) + 1L] <- by_level[, 1L]
  }
  list(first = as.integer(set$starts[1L] + seq_len(L) - 1L),
       second = as.integer(set$starts[2L] + seq_len(L) - 1L), traits = traits,
       row = one$row[both], level = level, prod = prod, sums = sums)
}

# The inverse 2 x 2 blocks of C of every two-block set's levels, for the
# preconditioner: each level's diagonal entries (from `diagonal`) and its
# coupling (Sigma^-1)_12 A_jj + sum over its records of W_12 x1 x2.
pair_blocks <- function(solver, sigma_inv, w, diagonal) {
  parts <- Filter(Negate(is.null), Map(function(pr, set, inv) {
    if (is.null(pr)) return(NULL)
    t1 <- pr$traits[1L]
    t2 <- pr$traits[2L]
    data <- if (!per_row_weights(w)) {
      w[t1, t2] * pr$sums
    } else {
      out <- double(length(pr$sums))
      if (length(pr$level)) {
        by_level <- rowsum(w[cbind(pr$row + 1L, t1, t2)] * pr$prod, pr$level, reorder = TRUE)
        out[as.integer(rownames(by_level)) + 1L] <- by_level[, 1L]
      }
      out
    }
    b11 <- diagonal[pr$first + 1L]
    b22 <- diagonal[pr$second + 1L]
    b12 <- inv[1L, 2L] * set$diagonal + data
    det <- b11 * b22 - b12 * b12
    list(first = pr$first, second = pr$second, inv11 = b22 / det, inv12 = -b12 / det,
         inv22 = b11 / det)
  }, solver$pairs, solver$correlated, sigma_inv))
  field <- function(name, empty) if (length(parts)) unlist(lapply(parts, `[[`, name)) else empty
  list(field("first", integer(0)), field("second", integer(0)), field("inv11", double(0)),
       field("inv12", double(0)), field("inv22", double(0)))
}

# Each correlated set's Sigma^-1 from the penalty's divisors and cross
# coefficients (location_penalty()), in the order of the sets.
set_precisions <- function(solver, pen) {
  end <- 0L
  lapply(solver$correlated, function(set) {
    d <- length(set$blocks)
    pairs <- utils::combn(d, 2L)
    coef <- pen$cross[end + seq_len(ncol(pairs))]
    end <<- end + ncol(pairs)
    inv <- diag(1 / pen$divisor[set$blocks], d)
    inv[t(pairs)] <- coef
    inv[t(pairs[2:1, , drop = FALSE])] <- coef
    inv
  })
}

# A draw of the effects of all traits from N(C^-1 r, C^-1) by perturbation
# and conjugate gradients (iterative_draw() for one trait): with the
# weights W_i of the rows,
#   b = sum_t M_t' (W z + W^1/2 e1)_t + (beta_prec)^1/2 e2 + R_pen' e3,
# the rows of W^1/2 e1 being e1_i U_i (U_i'U_i = W_i), is N(r, C), so the
# solution of C theta = b is N(C^-1 r, C^-1).  The normals come in that
# order: an n x T matrix (trait by trait), one per fixed effect (only under
# a proper prior), then the penalty's (penalty_perturbation()).  The solve
# starts from the current effects and stops at the solver's relative
# tolerance.
solver_draw.mt_iterative_solver <- function(solver, model, state, pen) {
  mt_iterative_draw(solver, model, state, pen, mt_residual_weights(model, state))
}

# The draw above under residual weights `w` (a T x T matrix or n x T x T).
mt_iterative_draw <- function(solver, model, state, pen, w) {
  z <- offset_removed(model, state$z)
  e <- matrix(stats::rnorm(length(z)), nrow(z), ncol(z))
  b <- mt_right_side(model, weighted_rows(z, w) + noise_rows(e, w))
  p <- solver$p
  if (p && solver$beta_prec > 0) b[seq_len(p)] <- b[seq_len(p)] + sqrt(solver$beta_prec) * stats::rnorm(p)
  b <- b + penalty_perturbation(solver, pen$divisor, pen$cross)
  P <- pattern_precision(solver, pen$divisor)
  sigma_inv <- set_precisions(solver, pen)
  diagonal <- mt_diagonal(solver, P, sigma_inv, w)
  cg <- native_trait_conjugate_gradients(P, trait_sets(solver, sigma_inv), solver$rows, w,
                                         diagonal, pair_blocks(solver, sigma_inv, w, diagonal),
                                         b, state$theta, solver$tolerance, solver$max_steps)
  converged <- cg$residual <= solver$tolerance * (1 + 1e-12)
  list(theta = cg$x, factor = NULL, steps = rbind(cg$iterations, cg$residual, converged))
}

# The correlated sets as the compiled product takes them: A's upper
# triangle, the first position of each block and Sigma^-1.
trait_sets <- function(solver, sigma_inv) {
  Map(function(set, inv) list(set$colptr, set$rowind, set$values, set$starts, as.double(inv)),
      solver$correlated, sigma_inv)
}

# The diagonal of C = P + S + M'WM: the penalty's, the sets'
# (Sigma^-1)_kk A_jj, and sum_t W_tt times trait t's squared design summed
# by column (row by row under weights of each row's own).
mt_diagonal <- function(solver, P, sigma_inv, w) {
  d <- double(length(solver$stored))
  d[solver$stored] <- P@x[solver$diagonal_at[solver$stored]]
  for (s in seq_along(solver$correlated)) {
    set <- solver$correlated[[s]]
    for (l in seq_along(set$blocks)) {
      at <- set$starts[l] + seq_along(set$diagonal)
      d[at] <- d[at] + sigma_inv[[s]][l, l] * set$diagonal
    }
  }
  if (!per_row_weights(w)) return(d + as.vector(solver$squares %*% diag(w)))
  rows <- solver$rows
  wtt <- w[cbind(rows$row + 1L, rows$trait + 1L, rows$trait + 1L)]
  sums <- rowsum(rows$entries^2 * wtt, rows$cols, reorder = TRUE)
  at <- as.integer(rownames(sums)) + 1L
  d[at] <- d[at] + sums[, 1L]
  d
}

# Conjugate gradients on the equations of several traits, C = P + S +
# M'WM, without forming S or M'WM (src/conjugate_gradients.cpp): the
# penalty P by its upper triangle (a dsCMatrix), the correlated sets S
# (trait_sets()), the design by rows (mt_iterative_solver()'s `rows`),
# `weights` a T x T matrix or an n x T x T array of each row's own; the
# preconditioner the diagonal with the inverse 2 x 2 blocks of `pairs`
# (pair_blocks()).
native_trait_conjugate_gradients <- function(penalty, sets, rows, weights, diagonal, pairs, b, x,
                                             tolerance, max_steps) {
  .Call("trait_conjugate_gradients_call", as.integer(penalty@p), as.integer(penalty@i),
        as.double(penalty@x), sets, rows$rowptr, rows$cols, rows$trait, rows$entries,
        as.double(weights), as.integer(rows$traits), as.double(diagonal), pairs, as.double(b),
        as.double(x), as.double(tolerance), as.integer(max_steps), PACKAGE = "Quillomarex")
}

# The effects of all traits from their joint full conditional, by the
# model's location solver; conjugate-gradient solves are tallied as a
# single-trait chain's.
mt_move_location <- function(state, model) {
  loc <- solver_draw(model$sampler$solver, model, state, location_penalty(model, state))
  state$theta <- loc$theta
  state$factor <- loc$factor
  if (!is.null(loc$steps)) state$cg <- tally_iterative_solves(state$cg, loc$steps)
  state$eta <- mt_linear_predictor(model, state$theta)
  state
}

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

# The scale move of each ordinal trait t in turn: its liabilities, its
# thresholds and its effects (fixed and random) multiplied by one g > 0,
# which keeps every liability in its category (the first threshold is 0)
# and leaves the other traits, R, the covariance matrices and the trait's
# offset as they are (its residuals are then g a - offset, a the residuals
# with the offset put back, which changes A and B only).
# Along that orbit, under the invariant measure dg / g with Jacobian g^N
# (N the quantities scaled), the density of g is
#   g^N exp(-(A g^2 + 2 B g) / 2) / g,
# A and B the coefficients of the normal densities in g: the residuals
# (the trait's own, A, and its cross-products with the other traits'
# through R^-1, B), the random effects under their variances or
# covariance matrices (a correlated set's blocks of other traits give B)
# and the fixed effects under a proper prior.  g is drawn by slice sampling
# on log g from g = 1, which leaves that density invariant (the
# single-trait scale move's g^2 ~ Gamma(N / 2, A / 2) is the case B = 0).
mt_move_ordinal_scale <- function(state, model) {
  for (t in unit_variance_traits(model)) state <- ordinal_scale_step(state, model, t)
  state
}

ordinal_scale_step <- function(state, model, t) {
  sp <- model$sampler
  E <- scaled_residuals(state)
  Rinv <- chol2inv(chol(state$R))
  off <- if (!is.null(model[["offset"]])) model[["offset"]][, t]
  D <- residual_row_weights(state)
  # the offset on the scale of the scaled residuals
  if (!is.null(off) && !is.null(D)) off <- sqrt(D[, t]) * off
  if (is.null(off)) {
    A <- Rinv[t, t] * sum(E[, t]^2)
    B <- sum(E[, t] * (E[, -t, drop = FALSE] %*% Rinv[-t, t]))
  } else {
    # the offset is not scaled: the trait's residuals are g a - off
    a <- E[, t] + off
    A <- Rinv[t, t] * sum(a^2)
    B <- sum(a * (E[, -t, drop = FALSE] %*% Rinv[-t, t] - Rinv[t, t] * off))
  }
  beta <- state$theta[model$beta_cols[[t]]]
  # the nominal effects, multiplied with the effects, have their prior
  gamma <- state$nominal[[t]]
  A <- A + sp$beta_prec * (sum(beta^2) + sum(gamma^2))
  mine <- vapply(model$re, function(term) term$trait == t, TRUE)
  for (b in intersect(which(mine), own_variance_blocks(model))) {
    term <- model$re[[b]]
    A <- A + covariance_quad(term$covariance, sp$variance_work[[b]],
                             state$theta[model$p + (term$first:term$last)]) / state$varcomp[b]
  }
  for (s in seq_along(model$re_sets)) {
    set <- model$re_sets[[s]]
    inside <- mine[set$blocks]
    if (!any(inside)) next
    U <- set_effects(model, state$theta, set)
    prec <- model$re[[set$blocks[1]]]$covariance$precision
    Q <- chol2inv(chol(state$sigma[[s]])) * as.matrix(crossprod(U, as.matrix(prec %*% U)))
    A <- A + sum(Q[inside, inside])
    B <- B + sum(Q[inside, !inside])
  }
  N <- model$n + length(beta) + sum(vapply(model$re[mine], `[[`, 0L, "size")) +
    (model$K_trait[[t]] - 2L) + length(gamma)
  log_density <- function(h) N * h - (A * exp(2 * h) + 2 * B * exp(h)) / 2
  g <- exp(slice_1d(0, log_density, width = 1 / sqrt(max(N, 1))))
  state$z[, t] <- g * state$z[, t]
  raw_off <- if (!is.null(model[["offset"]])) model[["offset"]][, t]
  state$eta[, t] <- if (is.null(raw_off)) g * state$eta[, t] else raw_off + g * (state$eta[, t] - raw_off)
  cols <- c(model$beta_cols[[t]],
            unlist(lapply(model$re[mine], function(term) model$p + (term$first:term$last))))
  state$theta[cols] <- g * state$theta[cols]
  tau_cols <- model$tau_cols[[model$traits[t]]]
  state$tau[tau_cols] <- g * state$tau[tau_cols]
  if (!is.null(gamma)) state$nominal[[t]] <- g * gamma
  state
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

# Each row's probability (density, for the Gaussian records, on the scale
# of the data) of its records given the linear predictor, the residual
# covariance and the thresholds: the uncensored Gaussian records' normal
# density, and the probability given them of the intervals of the other
# records, the ordinal categories and the censored records': the box of
# their intervals under the conditional normal of their liabilities
# (normal_box_prob(), R/rectangle.R), for any number of them.  `mix`
# (trait_mixing_nodes()), where some ordinal traits have logit or t links:
# the probability of one or two such records is integrated over their
# mixing weights (mixed_ordinal_prob()); NA for a row with three or more
# records of which some have mixing weights.  `extra`: the rows' nominal
# and scale effects (row_extra()), NULL for none.
record_probabilities <- function(model, eta, R, tau, mix = NULL, extra = NULL) {
  log_jacobian <- 0
  if (!is.null(extra)) {
    std <- standardized_records(model, eta, tau, extra)
    model <- std$model
    eta <- std$eta
    log_jacobian <- std$log_jacobian
  }
  n <- model$n
  nt <- length(model$traits)
  kinds <- matrix(record_kind_matrix(model), n)
  unit <- unit_variance_traits(model)
  key <- as.vector(kinds %*% 3^(seq_len(nt) - 1L))
  prob <- double(n)
  for (pattern in unique(key)) {
    rows <- which(key == pattern)
    kind <- kinds[rows[1L], ]
    # the records known by their values, and those known by an interval
    # (ordinal categories, censored values), the unit-variance traits' first
    g <- which(kind == 1L)
    interval <- which(kind == 2L)
    o <- c(intersect(interval, unit), setdiff(interval, unit))
    logp <- double(length(rows))
    mean_o <- eta[rows, o, drop = FALSE]
    cov_o <- R[o, o, drop = FALSE]
    if (length(g)) {
      Y <- vapply(g, function(t) model$y[[t]][rows], double(length(rows)))
      if (length(rows) == 1L) Y <- matrix(Y, 1L)
      D <- Y - eta[rows, g, drop = FALSE]
      Rg <- chol(R[g, g, drop = FALSE])
      W <- D %*% backsolve(Rg, diag(length(g)))
      logp <- -0.5 * rowSums(W * W) - sum(log(diag(Rg))) - length(g) / 2 * log(2 * pi) -
        sum(log(model$y_scale[g]))
      if (length(o)) {
        B <- R[o, g, drop = FALSE] %*% chol2inv(Rg)
        mean_o <- mean_o + D %*% t(B)
        cov_o <- cov_o - B %*% R[g, o, drop = FALSE]
      }
    }
    mixed <- length(o) && any(!vapply(mix[o], is.null, TRUE))
    if (mixed && length(o) <= 2L) {
      logp <- logp + log(mixed_ordinal_prob(model, o, rows, tau, eta, mean_o - eta[rows, o, drop = FALSE],
                                            cov_o, mix, none_gaussian = !length(g)))
    } else if (mixed) {
      logp <- NA_real_
    } else if (length(o)) {
      bounds <- lapply(o, function(t) record_bounds(model, t, rows, tau))
      lo <- matrix(vapply(bounds, `[[`, double(length(rows)), "lo"), length(rows))
      hi <- matrix(vapply(bounds, `[[`, double(length(rows)), "hi"), length(rows))
      logp <- logp + log(normal_box_prob(lo, hi, mean_o, cov_o))
    }
    prob[rows] <- exp(logp)
  }
  prob * exp(-log_jacobian)
}

# The interval (lo, hi] of each row's record of trait t: its observed
# category for an ordinal trait, its censoring interval for a censored
# record (all `rows` censored).
record_bounds <- function(model, t, rows, tau) trait_models_of(model)[[t]]$interval_bounds(model, t, rows, tau)

# The probability of the rows' records of the ordinal (and censored) traits
# `o` (one or two) given the uncensored Gaussian ones, some of `o` with
# mixing weights.  Given the weights the scaled residuals s_o = sqrt(lambda_o) e_o are normal
# with mean `shift` (rows x traits) and covariance `cov_o`, and the
# weights are independent of the Gaussian records (whose own weights are
# 1), so the probability is the integral over the weights' prior of the
# normal probability of the scaled interval: the product rule of each
# trait's quadrature nodes (trait_mixing_nodes(), the coarser ones for
# two ordinal records).  A single ordinal
# record without Gaussian ones has its link's probability exactly.
mixed_ordinal_prob <- function(model, o, rows, tau, eta, shift, cov_o, mix, none_gaussian) {
  b <- lapply(o, function(t) {
    bd <- record_bounds(model, t, rows, tau)
    list(lo = bd$lo - eta[rows, t], hi = bd$hi - eta[rows, t])
  })
  if (length(o) == 1L && none_gaussian) {
    return(symmetric_interval_prob(mix[[o]]$cdf, b[[1L]]$lo, b[[1L]]$hi))
  }
  # the product rule of two traits on the coarser nodes
  nodes <- lapply(o, function(t) {
    if (is.null(mix[[t]])) list(lambda = 1, weight = 1) else if (length(o) == 2L) mix[[t]]$coarse else mix[[t]]
  })
  grid <- expand.grid(lapply(nodes, function(nd) seq_along(nd$lambda)))
  total <- double(length(rows))
  scaled <- function(bd, l) list(lo = sqrt(l) * bd$lo, hi = sqrt(l) * bd$hi)
  for (k in seq_len(nrow(grid))) {
    at <- as.integer(grid[k, ])
    w <- prod(vapply(seq_along(o), function(j) nodes[[j]]$weight[at[j]], 0))
    l <- vapply(seq_along(o), function(j) nodes[[j]]$lambda[at[j]], 0)
    if (length(o) == 1L) {
      s <- sqrt(cov_o[1L, 1L])
      bd <- scaled(b[[1L]], l[1L])
      p <- symmetric_interval_prob(stats::pnorm, (bd$lo - shift[, 1L]) / s, (bd$hi - shift[, 1L]) / s)
    } else {
      p <- rectangle_prob(scaled(b[[1L]], l[1L]), scaled(b[[2L]], l[2L]), shift, cov_o, model$quadrature)
    }
    total <- total + w * p
  }
  total
}

# P(lo1 < X1 <= hi1, lo2 < X2 <= hi2) for X ~ N(mean (rows x 2), S): the
# integral over u = Phi((x1 - m1) / s1) between its bounds of the
# conditional probability of the second interval, by the quadrature `rule`
# (about 1e-4 relative with 20 points): the two-record rectangles of
# mixed_ordinal_prob(), evaluated at every pair of mixing nodes, where the
# finer normal_box_prob() would cost ten times as much.
rectangle_prob <- function(b1, b2, mean, S, rule) {
  s1 <- sqrt(S[1L, 1L])
  beta <- S[1L, 2L] / S[1L, 1L]
  s2 <- sqrt(S[2L, 2L] - beta * S[1L, 2L])
  ua <- stats::pnorm((b1$lo - mean[, 1L]) / s1)
  ub <- stats::pnorm((b1$hi - mean[, 1L]) / s1)
  total <- double(nrow(mean))
  for (k in seq_along(rule$nodes)) {
    u <- ua + (ub - ua) * rule$nodes[k]
    x1 <- mean[, 1L] + s1 * stats::qnorm(u)
    m2 <- mean[, 2L] + beta * (x1 - mean[, 1L])
    total <- total + rule$weights[k] *
      symmetric_interval_prob(stats::pnorm, (b2$lo - m2) / s2, (b2$hi - m2) / s2)
  }
  total * (ub - ua)
}

# Gauss-Legendre nodes and weights on (0, 1) (Golub and Welsch 1969).
gauss_legendre <- function(m) {
  k <- seq_len(m - 1L)
  b <- k / sqrt(4 * k * k - 1)
  J <- matrix(0, m, m)
  J[cbind(k, k + 1L)] <- b
  J[cbind(k + 1L, k)] <- b
  e <- eigen(J, symmetric = TRUE)
  ord <- order(e$values)
  list(nodes = (e$values[ord] + 1) / 2, weights = e$vectors[1L, ord]^2)
}
