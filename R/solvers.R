# Solvers of the location equations: the joint normal full conditional of
# theta = (beta, u) given the latent values z, the residual precisions w and
# the penalty of the random terms,
#   theta ~ N(C^-1 M'W(z - offset), C^-1),  C = M'WM + penalty,
# with M = [X Z].  location_solver() chooses the solver once per model and
# prepares what it keeps; solver_draw() draws theta in an iteration:
#
#   dense_solver    dense Cholesky factor of C (at most dense_limit effects)
#   sparse_solver   sparse factor of C; its symbolic analysis is kept in the
#                   state (`state$factor`) and refactored numerically, by
#                   our compiled code up to supernodal_min_entries entries
#                   (factor_draw())
#   blocked_solver  the effects in blocks, each drawn from its conditional
#                   given the others by a solver of its own
#   iterative_solver  the sparse equations without a factor: a draw by
#                   perturbing the right-hand side and solving by
#                   preconditioned conjugate gradients, exact to a stated
#                   relative tolerance (iterative_draw())
#
# A solver's factor lives in the chain state, its choice here only.

# Largest number of location parameters solved with dense matrices.
dense_limit <- 200L

# Factors of the sparse equations with more entries than this are made
# supernodal (the Matrix package's); smaller ones are refactored by our
# compiled simplicial code.  The pedigree block's factor at 150 000 animals
# (4 x 10^6 entries) updated in 2.0-2.5 s against 3.6 s simplicial; at
# 30 000 animals (2.6 x 10^5 entries) the supernodal one was slower (0.043
# s against 0.032 s).
supernodal_min_entries <- 1e6

# Smallest term with a known precision matrix (a pedigree, say) that the
# location move draws as a block apart from the model's other random terms.
# At 3000 animals with herd-year-seasons (bench/pedigree-results.md) the
# blocks took 0.7-0.8 of the joint draw's time per iteration for the same
# or a larger ESS of var(animal); a sire model's few hundred sires stay in
# one joint draw.
location_block_min <- 1000L

# Smallest term of known precision whose equations the "auto" choice
# draws by conjugate gradients rather than through a Cholesky factor.  The
# factor of a pedigree block fills in faster than the pedigree grows (4 x
# 10^6 entries and 2-2.5 s per update at 150 000 animals), while the
# conjugate-gradient steps stay at 50-80 at every size; at 30 000 animals
# the two cost about the same.
iterative_min_levels <- 100000L

# Relative residual to which the conjugate-gradient draws are solved by
# default, in the diagonal's scale: sqrt(r'D^-1 r / b'D^-1 b), r = b - C x.
# At 10^-6 a draw's error is a few 10^-6 of its own spread
# (bench/pedigree-cg.R); each further factor of 10 costs about 9 steps of
# the 50-80 a solve takes in an animal model.  The most steps one solve may
# take.
iterative_tolerance <- 1e-6
iterative_max_steps <- 5000L

# `method`: "auto" (conjugate gradients for the equations of a term of
# known precision with at least iterative_min_levels levels, a factor
# otherwise), "factor" or "iterative" (conjugate gradients for every set of
# equations with random effects); `tolerance` the conjugate gradients'.
location_solver <- function(model, blocked = NA, method = "auto",
                            tolerance = iterative_tolerance) {
  blocks <- location_blocks(model, blocked, method, tolerance)
  if (!is.null(blocks)) return(structure(list(blocks = blocks), class = "blocked_solver"))
  # the reduced equations serve sire models, whose terms are far below the
  # sizes that conjugate gradients take
  if (!uses_iterative(model, method)) {
    reduced <- reduced_solver(model)
    if (!is.null(reduced)) return(reduced)
  }
  chosen_solver(model, method, tolerance)
}

# Whether `method` draws the equations of `model` (a set of them) by
# conjugate gradients.
uses_iterative <- function(model, method) {
  model$q > 0L && switch(method, factor = FALSE, iterative = TRUE,
    auto = any(vapply(model$re, function(term) {
      identical(term$covariance$kind, "known precision") && term$size >= iterative_min_levels
    }, TRUE)))
}

# The solver of one set of equations under `method`.
chosen_solver <- function(model, method, tolerance) {
  if (uses_iterative(model, method)) iterative_solver(model, tolerance) else equations_solver(model)
}

# The location equations of the observed levels alone, for a model whose
# known-precision terms have levels without records (the ancestors of a
# sire model) and the collapsed variance step's preparation
# (known_precision_spectral()): the records do not involve the unobserved
# levels, so the effects are drawn as
#   (beta, other terms, u[obs]) from their conditional with u[unobs]
#   integrated out, u[obs] having the prior N(0, v G), G^-1 the observed
#   levels' precision, then u[unobs] given u[obs] from its prior
#   N(mean_map u[obs], v A_uu^-1),
# which is the joint conditional of all effects.  A few hundred ancestors
# then cost nothing in the equations, which can become dense.  NULL when no
# term has unobserved levels to leave out.
reduced_solver <- function(model) {
  spectral <- lapply(model$sampler$terms, `[[`, "spectral")
  reduced <- which(vapply(spectral, function(sp) !is.null(sp) && length(sp$unobs) > 0L, TRUE))
  if (!length(reduced)) return(NULL)
  view <- model
  columns <- list(seq_len(model$p))
  end <- 0L
  for (b in seq_along(model$re)) {
    term <- model$re[[b]]
    full <- model$p + (term$first:term$last)
    if (b %in% reduced) {
      sp <- spectral[[b]]
      term$index <- match(term$index, sp$obs)
      term$size <- length(sp$obs)
      term$levels <- term$levels[sp$obs]
      term$covariance <- scaled_precision(sp$observed_precision, "known precision")
      full <- full[sp$obs]
    }
    term$first <- end + 1L
    term$last <- end + length(full)
    end <- term$last
    view$re[[b]] <- term
    columns[[b + 1L]] <- full
  }
  view$q <- end
  structure(list(solver = equations_solver(view), design = location_design(view),
                 columns = unlist(columns), reduced = reduced, spectral = spectral[reduced]),
            class = "reduced_solver")
}

# The dense or sparse solver of the model's whole equations: the penalty's
# fixed parts, the constant cross-product and fixed sparsity pattern (when
# the residual weights are constant), or the linear map of the weights onto
# M'WM (when they change, under a mixing link).  `sparse` TRUE asks for the
# sparse equations at any size.
equations_solver <- function(model, sparse = FALSE) {
  re <- model$re
  p <- model$p
  q <- model$q
  dense <- !sparse && p + q <= dense_limit
  X <- model$X
  # Z in sparse form; the sparse equations are assembled from M = [X Z], the
  # dense ones from the blocks of M'M, so that no dense n x (p + q) matrix
  # is formed
  Z <- if (q > 0L) {
    do.call(cbind, lapply(re, function(term) re_term_matrix(term, positions = term$index)))
  }
  M <- if (!dense) {
    if (q > 0L) cbind(Matrix::Matrix(X, sparse = TRUE), Z) else Matrix::Matrix(X, sparse = TRUE)
  }
  beta_prec <- beta_precision(model$priors)
  first <- vapply(re, `[[`, 0L, "first")
  last <- vapply(re, `[[`, 0L, "last")
  penalty <- NULL
  penalty_re <- NULL
  if (dense) {
    penalty <- matrix(0, p + q, p + q)
    diag(penalty)[seq_len(p)] <- beta_prec
    for (term in re) {
      idx <- p + (term$first:term$last)
      penalty[idx, idx] <- as.matrix(term$covariance$precision)
    }
  } else if (q > 0L) {
    penalty_re <- Matrix::bdiag(lapply(re, function(term) term$covariance$precision))
  }
  # the off-diagonal blocks of correlated terms' penalty Sigma^-1 (x) A: one
  # sparse matrix (in random-effect coordinates) per pair of blocks, scaled
  # by the pair's entry of Sigma^-1
  cross <- cross_penalty_pieces(model)
  constant_weights <- constant_residual_weights(model)
  # constant cross-product when the residual weights do not change
  MtM <- if (constant_weights) {
    model$link$residual_weights(NULL) * (if (dense) dense_crossprod(X, Z) else Matrix::crossprod(M))
  }
  # with weights that change, M'WM is a fixed linear map of the weights over
  # the entries of M'M (weighted_crossprod_map())
  pattern <- if (!dense && q > 0L) {
    precision_pattern(if (constant_weights) MtM else Matrix::crossprod(abs(M)), p, beta_prec,
                      penalty_re, first, cross, constant = constant_weights)
  }
  weighted <- if (!constant_weights && dense) {
    weighted_crossprod_map(cbind(Matrix::Matrix(X, sparse = TRUE), Z))
  }
  if (!constant_weights && !is.null(pattern)) {
    pattern$weighted <- weighted_crossprod_map(M, pattern$matrix)$map
  }
  # dense equations that are diagonal in every iteration (a term of
  # independent effects whose records have no other effect in the block,
  # as the herd-year-seasons of an animal model's second block)
  diagonal <- dense && !length(cross) && all(penalty[upper.tri(penalty)] == 0) &&
    (if (constant_weights) all(MtM[upper.tri(MtM)] == 0)
     else all(weighted$upper == weighted$lower))
  structure(list(p = p, q = q, first = first, last = last, sizes = last - first + 1L,
                 beta_prec = beta_prec,
                 # the sparse design, kept only where M'WM is formed from it in
                 # every draw (at 10^6 rows and 5 fixed effects, 60 MB)
                 M = if (is.null(pattern) && is.null(MtM)) M,
                 penalty = penalty, penalty_re = penalty_re,
                 MtM = MtM, cross = cross, pattern = pattern, weighted = weighted,
                 diagonal = diagonal),
            class = if (dense) "dense_solver" else "sparse_solver")
}

# The location parameters in blocks that the location move draws in turn,
# each from its full conditional given the others: the fixed effects with
# the terms of a known precision matrix (and the terms correlated with
# them), then the other random terms.  A pedigree term's equations alone
# fill in far less when factorised than they do joined to a crossed term
# such as a herd-year-season (whose records tie together animals of many
# families), so the blocks cost a fraction of the joint factor.  NULL for
# one joint draw: the default unless a known-precision term has at least
# location_block_min levels and other random terms exist; `blocked` TRUE
# splits wherever a known-precision term and another term exist, FALSE
# never.  Each block keeps its columns of theta, its pairs among the cross
# coefficients of the penalty, its design (for its part of the linear
# predictor) and its own solver.
location_blocks <- function(model, blocked = NA, method = "auto",
                            tolerance = iterative_tolerance) {
  re <- model$re
  if (length(re) < 2L || isFALSE(blocked)) return(NULL)
  known <- vapply(re, function(term) identical(term$covariance$kind, "known precision"), TRUE)
  lead <- if (isTRUE(blocked)) known
          else known & vapply(re, function(term) term$covariance$size, 0) >= location_block_min
  for (set in model$re_sets) if (any(lead[set$blocks])) lead[set$blocks] <- TRUE
  if (!any(lead) || all(lead)) return(NULL)
  # where each set's pairs sit among the cross coefficients of the penalty
  pairs <- vapply(model$re_sets, function(set) choose(length(set$blocks), 2), 0)
  ends <- cumsum(pairs)
  lapply(list(list(terms = which(lead), fixed = TRUE),
              list(terms = which(!lead), fixed = FALSE)), function(blk) {
    in_block <- vapply(model$re_sets, function(set) all(set$blocks %in% blk$terms), TRUE)
    view <- location_view(model, blk$terms, blk$fixed)
    columns <- c(if (blk$fixed) seq_len(model$p),
                 unlist(lapply(re[blk$terms], function(term) model$p + term$first:term$last)))
    list(terms = blk$terms, columns = columns,
         cross = unlist(lapply(which(in_block), function(s) ends[s] - pairs[s] + seq_len(pairs[s]))),
         design = location_design(view), solver = chosen_solver(view, method, tolerance))
  })
}

# The model restricted to some random terms (and the fixed effects or
# none), its effects renumbered from 1: what equations_solver() needs to set
# up the equations of one block.
location_view <- function(model, terms, fixed) {
  view <- model
  if (!fixed) view$X <- model$X[, 0L, drop = FALSE]
  view$p <- ncol(view$X)
  end <- 0L
  view$re <- lapply(model$re[terms], function(term) {
    size <- term$last - term$first + 1L
    term$first <- end + 1L
    term$last <- end + size
    end <<- end + size
    term
  })
  view$q <- end
  sets <- Filter(function(set) all(set$blocks %in% terms), model$re_sets)
  view$re_sets <- lapply(sets, function(set) {
    set$blocks <- match(set$blocks, terms)
    set
  })
  view$offset <- NULL
  view
}

# theta drawn from its full conditional given the state, and the solver's
# factor to keep: list(theta, factor, steps), `steps` the conjugate-gradient
# steps, final relative residual and whether it reached the tolerance, of
# each iterative solve (a 3-row matrix, a column per solve; NULL without).
# `pen` is location_penalty()'s.
solver_draw <- function(solver, model, state, pen) UseMethod("solver_draw")

# One set of equations for all effects; a dense solver keeps no factor.
solver_draw.dense_solver <- function(solver, model, state, pen) {
  equations_draw(solver, model$sampler, offset_removed(model, state$z),
                 residual_precision(model, state), pen$divisor, pen$cross, state$factor)
}

solver_draw.sparse_solver <- solver_draw.dense_solver

# Conjugate gradients keep no factor; they start from the current effects.
solver_draw.iterative_solver <- function(solver, model, state, pen) {
  iterative_draw(solver, model$sampler, offset_removed(model, state$z),
                 residual_precision(model, state), pen$divisor, pen$cross, state$theta)
}

# Each block from its conditional given the others' current values, the
# linear predictor kept up to date between the blocks.
solver_draw.blocked_solver <- function(solver, model, state, pen) {
  blocks <- solver$blocks
  theta <- state$theta
  factor <- if (is.null(state$factor)) vector("list", length(blocks)) else state$factor
  w <- residual_precision(model, state)
  eta <- linear_predictor(model, theta)
  steps <- NULL
  for (k in seq_along(blocks)) {
    blk <- blocks[[k]]
    own <- design_product(blk$design, theta[blk$columns])
    resid <- state$z - eta + own
    loc <- if (inherits(blk$solver, "iterative_solver")) {
      iterative_draw(blk$solver, blk$design, resid, w, pen$divisor[blk$terms],
                     pen$cross[blk$cross], theta[blk$columns])
    } else {
      equations_draw(blk$solver, blk$design, resid, w, pen$divisor[blk$terms],
                     pen$cross[blk$cross], factor[[k]])
    }
    theta[blk$columns] <- loc$theta
    factor[k] <- list(loc$factor)
    steps <- cbind(steps, loc$steps)
    if (k < length(blocks)) eta <- eta - own + design_product(blk$design, loc$theta)
  }
  list(theta = theta, factor = factor, steps = steps)
}

# The observed levels' equations, then every reduced term's levels without
# records given its observed ones (reduced_solver()).
solver_draw.reduced_solver <- function(solver, model, state, pen) {
  loc <- equations_draw(solver$solver, solver$design, offset_removed(model, state$z),
                        residual_precision(model, state), pen$divisor, pen$cross, state$factor)
  theta <- double(model$p + model$q)
  theta[solver$columns] <- loc$theta
  for (k in seq_along(solver$reduced)) {
    b <- solver$reduced[k]
    sp <- solver$spectral[[k]]
    offset <- model$p + model$re[[b]]$first - 1L
    theta[offset + sp$unobs] <- as.vector(sp$mean_map %*% theta[offset + sp$obs]) +
      sqrt(state$varcomp[b]) * native_upper_solve(sp$unobserved_root,
                                                  stats::rnorm(length(sp$unobs)))
  }
  list(theta = theta, factor = loc$factor)
}

# The liabilities less the model's offset (a vector, or rows x traits for
# several traits): what the effects' equations fit.  By its exact name: a
# view without the offset must not find `offset_call` (or a multi-trait
# model's `offset_calls`) by partial matching.
offset_removed <- function(model, z) {
  offset <- model[["offset"]]
  if (is.null(offset)) z else z - offset
}

# The dense M'M from its blocks X'X, X'Z and Z'Z.
dense_crossprod <- function(X, Z) {
  if (is.null(Z)) return(crossprod(X))
  xz <- as.matrix(Matrix::crossprod(X, Z))
  rbind(cbind(crossprod(X), xz), cbind(t(xz), as.matrix(Matrix::crossprod(Z))))
}

# Joint draw of the effects of one set of equations from N(C^-1 r, C^-1),
# with C = M'WM + penalty and r = M'Wz, through a Cholesky factor of C.
# `design` gives M'v (design_crossprod()); `factor` is the previous sparse
# factor (or NULL), updated in place of a new symbolic analysis, and
# returned with theta.
equations_draw <- function(solver, design, z, w, varcomp, cross_coef, factor) {
  r <- weighted_design_crossprod(design, z, w)
  k <- solver$p + solver$q
  if (inherits(solver, "dense_solver")) {
    MtWM <- if (!is.null(solver$MtM)) solver$MtM
            else weighted_dense_crossprod(solver$weighted, w, k)
    pen <- solver$penalty
    if (solver$q > 0L) {
      pen[] <- native_scale_column_blocks(1 / varcomp, pen, solver$last + solver$p,
                                          solver$first + solver$p, k, length(varcomp))
      for (j in seq_along(cross_coef)) {
        idx <- solver$p + seq_len(solver$q)
        pen[idx, idx] <- pen[idx, idx] + cross_coef[j] * as.matrix(solver$cross[[j]])
      }
    }
    draw <- if (isTRUE(solver$diagonal)) diagonal_draw else dense_draw
    return(list(theta = draw(MtWM + pen, r), factor = NULL))
  }
  C <- if (!is.null(solver$pattern)) {
    pattern_precision(solver, varcomp, cross_coef, w)
  } else {
    MtWM <- if (!is.null(solver$MtM)) solver$MtM
            else Matrix::crossprod(solver$M, Matrix::Diagonal(x = w) %*% solver$M)
    sparse_precision(solver, MtWM, varcomp, cross_coef)
  }
  factor_draw(C, r, factor)
}

# A draw from N(C^-1 r, C^-1) for a dense C through its Cholesky factor.
dense_draw <- function(C, r) {
  R <- chol(C)
  v <- forwardsolve(R, r, upper.tri = TRUE, transpose = TRUE)
  backsolve(R, v + stats::rnorm(length(r)))
}

# dense_draw() of a diagonal C: the Cholesky factor's diagonal is sqrt(C_ii)
# and its two triangular solves divide by it, so the same doubles come from
# two divisions per effect (the solves' other terms are products with the
# factor's zeros, which change no sum).
diagonal_draw <- function(C, r) {
  d <- sqrt(diag(C))
  (r / d + stats::rnorm(length(r))) / d
}

# A draw from N(C^-1 r, C^-1) for sparse C through its Cholesky factor,
# `factor` the previous one (or NULL); returns the draw and the factor.
# Factors of up to `supernodal_min_entries` entries are refactored and
# solved by our own compiled code (src/sparse_cholesky.cpp) in the pattern
# and permutation of the Matrix package's first simplicial factor (a
# cholesky_plan()); larger ones are the Matrix package's supernodal
# factor, updated numerically.  Either way the draw depends on C alone, so
# a chain resumed from a snapshot (which does not keep the factor) draws
# as it would have.
factor_draw <- function(C, r, factor) {
  k <- length(r)
  # a plan is for one pattern of C
  if (inherits(factor, "cholesky_plan") && !(identical(factor$Cp, C@p) && identical(factor$Ci, C@i))) {
    factor <- NULL
  }
  if (is.null(factor)) {
    factor <- Matrix::Cholesky(C, perm = TRUE, LDL = FALSE, super = FALSE)
    factor <- if (length(factor@x) > supernodal_min_entries) {
      Matrix::Cholesky(C, perm = TRUE, LDL = FALSE, super = TRUE)
    } else {
      cholesky_plan(C, factor)
    }
  }
  if (inherits(factor, "cholesky_plan")) {
    theta <- native_cholesky_draw(factor, C@x, r, stats::rnorm(k))
    return(list(theta = theta, factor = factor))
  }
  # A first factorisation goes through LDL' and differs in the last bits
  # from a numeric update of an existing factor; updating the new factor
  # once makes the values depend on C alone.
  ch <- Matrix::update(factor, C)
  # C = P' L L' P: the mean C^-1 r plus P' L'^-1 e with e ~ N(0, I)
  # plain vectors: the same sums without the Matrix classes' dispatch
  centre <- as.vector(Matrix::solve(ch, r, system = "A"))
  e <- as.vector(Matrix::solve(ch, stats::rnorm(k), system = "Lt"))
  list(theta = centre + permuted_back(ch, e), factor = ch)
}

# What the compiled factorisation of C's fixed pattern needs, from a
# simplicial factor `ch` of it: the permutation, L's pattern, and A =
# C[perm, perm]'s lower triangle with, for each of its entries, the
# position of its value among C's stored values (C holds its upper
# triangle, dsCMatrix).
cholesky_plan <- function(C, ch) {
  k <- nrow(C)
  perm <- ch@perm + 1L
  ids <- C
  ids@x <- as.double(seq_along(C@x))
  A <- methods::as(Matrix::tril(methods::as(ids, "generalMatrix")[perm, perm]), "CsparseMatrix")
  plan <- list(Cp = C@p, Ci = C@i, ids = as.integer(A@x), Ap = A@p, Ai = A@i, perm = ch@perm,
               Lp = ch@p[seq_len(k)], Lnz = ch@nz, Li = ch@i)
  # every entry of A lies in L's pattern, whose columns start at the
  # diagonal with rows increasing (what the compiled code assumes, and
  # checks)
  L <- Matrix::sparseMatrix(i = ch@i[unlist(lapply(seq_len(k), function(j) ch@p[j] + seq_len(ch@nz[j])))] + 1L,
                            j = rep.int(seq_len(k), ch@nz), dims = c(k, k))
  Apat <- Matrix::sparseMatrix(i = A@i + 1L, j = rep.int(seq_len(k), diff(A@p)), dims = c(k, k))
  stopifnot(Matrix::nnzero(Apat & L) == length(A@x))
  structure(plan, class = "cholesky_plan")
}

# P' e for the fill-reducing permutation P of a sparse factor (C = P' L L'
# P): entry k of e goes to place perm[k] (0-based in the factor's slot).
# The same vector as solve(factor, e, system = "Pt"), which moves entries
# and computes nothing, without a call into the Matrix package.
permuted_back <- function(factor, e) {
  out <- e
  out[factor@perm + 1L] <- e
  out
}

# The sparse equations' solver drawn by conjugate gradients: the fixed
# pattern of C (precision_pattern()) in compressed columns, where its
# diagonal sits, and a square root R of each random term's precision
# (R'R = A; NULL for the identity) for the perturbation of iterative_draw().
iterative_solver <- function(model, tolerance = iterative_tolerance) {
  # sparse equations at any size, small models included
  solver <- equations_solver(model, sparse = TRUE)
  pattern <- solver$pattern$matrix
  solver$colptr <- pattern@p
  solver$rowind <- pattern@i
  # the diagonal is the last stored entry of each column of the upper triangle
  solver$diagonal_at <- pattern@p[-1L]
  solver$roots <- lapply(model$re, function(term) precision_root(term$covariance))
  solver$sets <- lapply(model$re_sets, `[[`, "blocks")
  solver$tolerance <- tolerance
  solver$max_steps <- iterative_max_steps
  # M'WM comes from the pattern (and its map of the weights): the design
  # itself need not be kept
  solver$M <- NULL
  class(solver) <- "iterative_solver"
  solver
}

# A sparse R with R'R = A for a term's precision A: the pedigree's own
# D^-1/2 (I - P) when the term came from one (no fill), else from a
# Cholesky factor of A (A = P'LL'P, R = L'P).  NULL for the identity.
precision_root <- function(cov) {
  if (identical(cov$kind, "identity")) return(NULL)
  if (!is.null(cov$root)) return(cov$root)
  ch <- Matrix::Cholesky(cov$precision + 0, perm = TRUE, LDL = FALSE, super = FALSE)
  parts <- Matrix::expand(ch)
  methods::as(Matrix::t(parts$L) %*% parts$P, "CsparseMatrix")
}

# A draw of theta from N(C^-1 r, C^-1), C = M'WM + penalty and r = M'Wz, by
# perturbation and optimisation: with
#   b = M'(Wz + W^1/2 e1) + (beta_prec)^1/2 e2 + R_pen' e3,
# e1, e2, e3 standard normal and R_pen'R_pen the random terms' penalty, b
# is N(r, C), so the solution of C theta = b is N(C^-1 r, C^-1).  The
# normals are drawn in that order: one per observation, one per fixed
# effect (only under a proper prior), then term by term, a correlated set's
# at its first term (a matrix E, levels x terms: the set's part of the
# penalty is Sigma^-1 (x) A, whose root gives R' E chol(Sigma^-1)).  The
# solve by conjugate gradients starts from the current effects `start` and
# stops at the solver's relative tolerance, to which the draw is exact.
iterative_draw <- function(solver, design, z, w, varcomp, cross_coef, start) {
  C <- pattern_precision(solver, varcomp, cross_coef, w)
  b <- design_crossprod(design, w * z + sqrt(w) * stats::rnorm(length(z)))
  p <- solver$p
  if (p && solver$beta_prec > 0) b[seq_len(p)] <- b[seq_len(p)] + sqrt(solver$beta_prec) * stats::rnorm(p)
  b <- b + penalty_perturbation(solver, varcomp, cross_coef)
  cg <- native_conjugate_gradients(solver$colptr, solver$rowind, C@x, C@x[solver$diagonal_at],
                                   b, start, solver$tolerance, solver$max_steps)
  # the recursion stops at r'D^-1 r <= tol^2 b'D^-1 b; the square root of
  # the ratio may differ from the tolerance in the last bit
  converged <- cg$residual <= solver$tolerance * (1 + 1e-12)
  list(theta = cg$x, factor = NULL, steps = rbind(cg$iterations, cg$residual, converged))
}

# R_pen' e for the random terms' penalty R_pen'R_pen, in theta's positions
# (zero at the fixed effects), drawn as iterative_draw() says.
penalty_perturbation <- function(solver, divisor, cross_coef) {
  out <- double(solver$p + solver$q)
  in_set <- integer(0)
  pair_end <- 0L
  for (b in seq_along(solver$roots)) {
    if (b %in% in_set) next
    set <- Filter(function(blocks) b %in% blocks, solver$sets)
    root <- solver$roots[[b]]
    rows <- if (is.null(root)) solver$sizes[b] else nrow(root)
    if (!length(set)) {
      e <- stats::rnorm(rows)
      v <- if (is.null(root)) e else as.vector(Matrix::crossprod(root, e))
      idx <- solver$p + (solver$first[b]:solver$last[b])
      out[idx] <- v / sqrt(divisor[b])
      next
    }
    blocks <- set[[1L]]
    in_set <- c(in_set, blocks)
    d <- length(blocks)
    pairs <- utils::combn(d, 2L)
    coef <- cross_coef[pair_end + seq_len(ncol(pairs))]
    pair_end <- pair_end + ncol(pairs)
    sigma_inv <- diag(1 / divisor[blocks], d)
    sigma_inv[t(pairs)] <- coef
    sigma_inv[t(pairs[2:1, , drop = FALSE])] <- coef
    E <- matrix(stats::rnorm(rows * d), rows, d) %*% chol(sigma_inv)
    V <- if (is.null(root)) E else as.matrix(Matrix::crossprod(root, E))
    for (k in seq_len(d)) {
      out[solver$p + (solver$first[blocks[k]]:solver$last[blocks[k]])] <- V[, k]
    }
  }
  out
}

# Sparse mixed-model equations C = M'WM + penalty, assembled with Matrix.
sparse_precision <- function(solver, MtWM, varcomp, cross_coef = NULL) {
  pen <- Matrix::Diagonal(solver$p, solver$beta_prec)
  if (solver$q > 0L) {
    pen_re <- solver$penalty_re %*% Matrix::Diagonal(x = rep(1 / varcomp, solver$sizes))
    for (j in seq_along(cross_coef)) pen_re <- pen_re + cross_coef[j] * solver$cross[[j]]
    pen <- Matrix::bdiag(pen, pen_re)
  }
  methods::as(Matrix::forceSymmetric(MtWM + pen), "CsparseMatrix")
}

# When M'WM is constant (normal link) the equations keep one sparsity
# pattern, and only the values of the random-effect blocks change with the
# variance components: C's stored values are base + A-entry / var(block).
# Filling the values of a fixed pattern avoids rebuilding the matrix and
# lets the Cholesky factor be updated numerically.
precision_pattern <- function(MtM, p, beta_prec, penalty_re, first, cross = list(),
                              constant = TRUE) {
  k <- nrow(MtM)
  re_blocks <- abs(penalty_re)
  for (piece in cross) re_blocks <- re_blocks + abs(piece)
  all_blocks <- Matrix::bdiag(Matrix::Diagonal(p, 1), re_blocks)
  pattern <- methods::as(Matrix::forceSymmetric(abs(MtM) + all_blocks, "U"),
                         "CsparseMatrix")
  i <- pattern@i + 1L
  j <- rep.int(seq_len(k), diff(pattern@p))
  # M'WM is part of the fixed values when W is constant, added by
  # pattern_precision() when it is not
  base <- (if (constant) as.vector(MtM[cbind(i, j)]) else 0) +
    ifelse(i == j & i <= p, beta_prec, 0)
  in_re <- i > p & j > p
  re_values <- double(length(i))
  re_values[in_re] <- as.vector(penalty_re[cbind(i[in_re] - p, j[in_re] - p)])
  block <- integer(length(i))
  block[in_re] <- findInterval(j[in_re] - p, first)
  # the entries of the correlated terms' off-diagonal blocks; the diagonal
  # blocks' entries come from penalty_re
  cross_values <- lapply(cross, function(piece) {
    as.vector(piece[cbind(i[in_re] - p, j[in_re] - p)])
  })
  list(matrix = pattern, base = base, re_at = which(in_re),
       re_values = re_values[in_re], block = block[in_re], cross_values = cross_values)
}

pattern_precision <- function(solver, varcomp, cross_coef = NULL, w = NULL) {
  pat <- solver$pattern
  C <- pat$matrix
  x <- pat$base
  if (!is.null(pat$weighted)) x <- x + as.vector(pat$weighted %*% w)
  x <- native_penalty_values(x, pat$re_at, pat$re_values, pat$block, varcomp)
  for (j in seq_along(cross_coef)) {
    x[pat$re_at] <- x[pat$re_at] + cross_coef[j] * pat$cross_values[[j]]
  }
  C@x <- x
  C
}

# M'WM for weights w that change from one iteration to the next, as a
# fixed linear map of w: entry (a, b) of the upper triangle of M'M is
# sum_i M_ia M_ib w_i, so with one row per such entry and one column per
# observation, `map` %*% w gives all of them, summed over the observations
# in their order.  The entries are those of `pattern` (a sparse upper
# triangle holding M'M's pattern) or, without one, every pair that some
# observation has, at `upper` and `lower` in a dense k x k matrix.
weighted_crossprod_map <- function(M, pattern = NULL) {
  k <- ncol(M)
  Mt <- methods::as(methods::as(M, "generalMatrix"), "TsparseMatrix")
  ord <- order(Mt@i, Mt@j)
  obs <- Mt@i[ord] + 1L
  col <- Mt@j[ord] + 1L
  val <- Mt@x[ord]
  # the pairs a <= b of nonzero columns in each row: entry e with entry e + d
  # of the same row, d = 0, 1, ...
  pairs <- list()
  longest <- max(tabulate(obs, nrow(M)))
  for (d in seq_len(longest) - 1L) {
    e1 <- seq_len(length(obs) - d)
    e2 <- e1 + d
    same <- obs[e1] == obs[e2]
    e1 <- e1[same]
    e2 <- e2[same]
    pairs[[d + 1L]] <- list(a = col[e1], b = col[e2], obs = obs[e1], x = val[e1] * val[e2])
  }
  a <- unlist(lapply(pairs, `[[`, "a"))
  b <- unlist(lapply(pairs, `[[`, "b"))
  key <- (b - 1) * k + a
  if (is.null(pattern)) {
    keys <- sort(unique(key))
  } else {
    keys <- rep.int(seq_len(k), diff(pattern@p)) - 1
    keys <- keys * k + pattern@i + 1
  }
  entry <- match(key, keys)
  map <- Matrix::sparseMatrix(i = entry, j = unlist(lapply(pairs, `[[`, "obs")),
                              x = unlist(lapply(pairs, `[[`, "x")),
                              dims = c(length(keys), nrow(M)))
  row <- (keys - 1) %% k + 1
  column <- (keys - 1) %/% k + 1
  list(map = map, upper = keys, lower = (row - 1) * k + column)
}

weighted_dense_crossprod <- function(weighted, w, k) {
  v <- as.vector(weighted$map %*% w)
  out <- matrix(0, k, k)
  out[weighted$lower] <- v
  out[weighted$upper] <- v
  out
}

# One sparse q x q matrix per pair (k < l) of blocks of a correlated set:
# the precision A in the rows of block k and the columns of block l, and
# its transpose.  Ordered as location_penalty() orders the coefficients.
cross_penalty_pieces <- function(model) {
  q <- model$q
  pieces <- list()
  for (set in model$re_sets) {
    A <- model$re[[set$blocks[1]]]$covariance$precision
    A <- methods::as(methods::as(A, "generalMatrix"), "TsparseMatrix")
    pairs <- utils::combn(set$blocks, 2L)
    for (j in seq_len(ncol(pairs))) {
      bk <- model$re[[pairs[1L, j]]]
      bl <- model$re[[pairs[2L, j]]]
      rows <- bk$first - 1L + A@i + 1L
      cols <- bl$first - 1L + A@j + 1L
      pieces <- c(pieces, list(Matrix::sparseMatrix(
        i = c(rows, cols), j = c(cols, rows), x = c(A@x, A@x), dims = c(q, q))))
    }
  }
  pieces
}

