# The constants the moves share, computed once per model: the design of the
# location parameters theta = (beta, u), whose linear predictor is
# eta = M theta (+ offset) with M = [X Z], formed term by term and never as
# a dense M; the observations of each category; and the solver of the
# location equations (R/solvers.R).

# Adds `model$sampler`: the design (X, the random terms' predictors), the
# observations of each category, the working copies of the variance
# kernel, and the solver of the location equations (R/solvers.R), chosen
# there once.
prepare_sampler <- function(model, blocked = NA, solver = "auto",
                            tolerance = iterative_tolerance) {
  re <- model$re
  beta_prec <- beta_precision(model$priors)
  model$sampler <- c(location_design(model), list(beta_prec = beta_prec),
                     category_indices(model$y, model$K), list(
    # spread of each covariate (1 for the intercept and constant columns), to
    # see fixed effects run away under separation
    x_spread = covariate_spread(model$X, model$link$sigma2),
    variance_work = lapply(re, function(term) covariance_work(term$covariance))
  ))
  if (constant_residual_weights(model)) {
    w <- model$link$residual_weights(NULL)
    in_sets <- unlist(lapply(model$re_sets, `[[`, "blocks"))
    for (b in seq_along(re)) {
      model$sampler$terms[[b]]$weight_sums <- level_weight_sums(model$sampler$terms[[b]], w)
      if (!(b %in% in_sets)) {
        model$sampler$terms[[b]]$spectral <- known_precision_spectral(
          re[[b]]$covariance, model$sampler$terms[[b]]$weight_sums, re[[b]]$index)
      }
    }
  }
  model$sampler$nominal_blocks <- model$thresholds$bounds$prepare(model)
  model$sampler$predictor_sums <- random_predictor_sums(model)
  model$sampler$solver <- location_solver(model, blocked, solver, tolerance)
  model
}

# Largest number of observed levels of a known-precision term whose
# variance the half-t prior's variance step draws with the effects
# integrated out (collapsed_variance_step()); larger terms (an animal
# model's, with a record per animal) take the parameter-expanded step,
# whose cost does not grow with the square of the observed levels.
collapsed_observed_limit <- 500L

# What the collapsed variance step of a known-precision term needs, or NULL
# for a term that it does not take (the identity, a term over
# dense_block_limit levels or with more than collapsed_observed_limit
# observed ones, or one whose records of a level all have a covariate of 0,
# so that the level has records but no precision from them).  `index`
# gives each record's level.  With constant residual weights, level j of the term gets
# the precision a_j = sum w x^2 from the data; over the levels `obs` with
# a_j > 0 the effects' prior is N(0, v G), G = (A^-1)[obs, obs], and the
# scaled effects s = D^(1/2) u[obs] (D = diag(a[obs])) have the prior
# N(0, v H), H = D^(1/2) G D^(1/2) = Q diag(lambda) Q', G^-1 the
# observed levels' precision (observed_precision).  The other levels
# given u[obs] are N(mean_map u[obs], v A_uu^-1), A_uu = R'R (R =
# unobserved_root, kept as its nonzero entries: a pedigree's factor is
# mostly zeros).  All of it is formed once here.
known_precision_spectral <- function(cov, a, index) {
  if (!identical(cov$kind, "known precision") || cov$size > dense_block_limit) return(NULL)
  obs <- sort(unique(index[!is.na(index) & index > 0L]))
  if (!length(obs) || length(obs) > collapsed_observed_limit || any(!(a[obs] > 0))) return(NULL)
  unobs <- setdiff(seq_len(cov$size), obs)
  A <- as.matrix(cov$precision)
  mean_map <- NULL
  root <- NULL
  if (length(unobs)) {
    root <- chol(A[unobs, unobs, drop = FALSE])
    # -A_uu^-1 A_uo
    mean_map <- -backsolve(root, forwardsolve(t(root), A[unobs, obs, drop = FALSE]))
    schur <- A[obs, obs, drop = FALSE] + crossprod(A[unobs, obs, drop = FALSE], mean_map)
  } else {
    schur <- A
  }
  G <- chol2inv(chol(schur))
  root_a <- sqrt(a[obs])
  eig <- eigen(G * outer(root_a, root_a), symmetric = TRUE)
  if (!all(eig$values > 0)) return(NULL)
  list(obs = obs, unobs = unobs, root_a = root_a, vectors = eig$vectors,
       lambda = eig$values, mean_map = mean_map, observed_precision = schur,
       unobserved_root = if (!is.null(root)) upper_triangle_work(root))
}

# The observations of each category, as the liability and threshold moves
# read them: codes, the middle categories' observations ordered by
# category with the ends of each category's run, the lowest, second and
# top categories' observations and the counts.
category_indices <- function(y, K) {
  middle <- middle_by_category(y, K)
  list(
    ystore = as.integer(y),
    codes = seq_len(K),
    middle_index = middle,
    middle_category = as.integer(y)[middle],
    first_index = which(y == 1L),
    second_index = which(y == 2L),
    higher_index = which(y > 2L),
    middle_ends = cumsum(tabulate(y, K)[-c(1L, K)]),
    top_index = which(y == K),
    n_by_category = tabulate(y, K))
}

# What the linear predictor eta = X beta + sum of the random terms needs:
# the fixed design and each random term's predictor (term_predictors()),
# with the effects' positions in theta = (beta, u).
location_design <- function(model) {
  re <- model$re
  first <- vapply(re, `[[`, 0L, "first")
  last <- vapply(re, `[[`, 0L, "last")
  list(X = model$X, X_finite = finite_matrix(model$X), p = model$p,
       q = model$q, terms = term_predictors(re), first = first, last = last,
       sizes = last - first + 1L)
}

# A double matrix with finite entries only (no copy of it for the check).
finite_matrix <- function(X) {
  is.matrix(X) && is.double(X) && (!length(X) || is.finite(min(X)) && is.finite(max(X)))
}

# Prior precision of each fixed effect (0 for the flat prior).
beta_precision <- function(priors) if (is.finite(priors$beta_var)) 1 / priors$beta_var else 0

# Observations of the middle categories, ordered by category.
middle_by_category <- function(y, K) {
  mid <- which(y > 1L & y < K)
  mid[order(y[mid])]
}

linear_predictor <- function(model, theta) {
  eta <- design_product(model$sampler, theta)
  if (is.null(model$offset)) eta else eta + model$offset
}

# What each random term adds to the linear predictor: its effect u[index],
# times the covariate x of a slope; and `levels`, the indicator matrix of
# the observations' levels, which sums a vector level by level
# (level_sums()).
term_predictors <- function(re) {
  lapply(re, function(term) {
    known <- which(term$index > 0L)
    list(first = term$first, last = term$last, index = term$index, x = term$x,
         levels = Matrix::sparseMatrix(i = known, j = term$index[known], x = 1,
                                       dims = c(length(term$index), term$size)))
  })
}

# Sum of v over the observations of each level of a term (0 for a level
# without any), in the order of the observations: the sums of
# crossprod(term$levels, v), without the Matrix-class dispatch.  The
# number of levels is read from the slot, since ncol() of a Matrix-class
# object needs the Matrix package loaded, which a cluster worker may not
# have.
level_sums <- function(term, v) native_level_sums(term$index, v, term$levels@Dim[2L])

# Sum of w x^2 over the observations of each level of a term (x = 1 for an
# intercept): the precisions that the term's effects get from the data.
level_weight_sums <- function(term, w) {
  x <- if (is.null(term$x)) 1 else term$x
  level_sums(term, rep_len(w * x * x, length(term$index)))
}

# M theta, term by term: X beta, then u[index] (x) of each random term in
# turn.  Adds in the order of the columns of M, so the result is the same
# double as the product with M itself.  Compiled (native_design_product());
# the R form, for designs the compiled one does not take, is the reference
# of tests/testthat/test-sampler-vectors.R.
design_product <- function(sp, theta) {
  if (native_design_ready(sp)) {
    eta <- native_design_product(sp, theta)
    if (!is.null(eta)) return(eta)
  }
  eta <- if (sp$p) as.vector(sp$X %*% theta[seq_len(sp$p)]) else double(nrow(sp$X))
  for (term in sp$terms) {
    u <- theta[sp$p + term$index + (term$first - 1L)]
    eta <- eta + (if (is.null(term$x)) u else u * term$x)
  }
  eta
}

# X b alone: design_product() of the fixed design without the random terms.
fixed_product <- function(sp, b) {
  design_product(list(X = sp$X, X_finite = sp$X_finite, p = sp$p, terms = list()), b)
}

# M'v as (X'v, Z'v), the random effects' part summed level by level in the
# order of the observations, as the product with M sums it.
design_crossprod <- function(sp, v) {
  c(if (sp$p) as.vector(crossprod(sp$X, v)),
    unlist(lapply(sp$terms, function(term) {
      level_sums(term, if (is.null(term$x)) v else term$x * v)
    })))
}

# M'(w z), w one weight or one per observation, without the n-length w z
# in R.
weighted_design_crossprod <- function(sp, z, w) {
  if (native_design_ready(sp)) {
    r <- native_design_crossprod(sp, z, w)
    if (!is.null(r)) return(r)
  }
  design_crossprod(sp, w * z)
}

covariate_spread <- function(X, sigma2) {
  spread <- if (nrow(X) > 1L) vapply(seq_len(ncol(X)), function(j) stats::sd(X[, j]), 0)
            else rep(0, ncol(X))
  spread[!(spread > 0)] <- 1
  spread / sqrt(sigma2)
}
