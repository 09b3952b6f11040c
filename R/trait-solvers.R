# The location solvers of a multi-trait model, each a solver object drawn
# by solver_draw() (R/solvers.R): the joint equations of all traits
# through a factor (dense without random terms), the canonical
# transformation where the equations separate into one set per trait, and
# conjugate gradients; and the location move that draws from them.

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
