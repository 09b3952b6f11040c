# The mixed-model equations of the location parameters theta = (beta, u)
# and the constants the moves share, computed once per model.  The linear
# predictor is eta = M theta (+ offset), with M = [X Z].

# Largest number of location parameters solved with dense matrices.
dense_limit <- 200L

# Factors of the sparse equations with more entries than this are made
# supernodal.  The pedigree block's factor at 150 000 animals (4 x 10^6
# entries) updated in 2.0-2.5 s against 3.6 s simplicial; at 30 000
# animals (2.6 x 10^5 entries) the supernodal one was slower (0.043 s
# against 0.032 s).
supernodal_min_entries <- 1e6

# Smallest term with a known precision matrix (a pedigree, say) that the
# location move draws as a block apart from the model's other random terms.
location_block_min <- 5000L

# Adds `model$sampler`: the design M, the penalty of the equations, the
# constant cross-product and fixed sparsity pattern (when the residual
# weights are constant), the observations of each category, and the blocks
# of the location move (see location_blocks()).
prepare_sampler <- function(model, blocked = NA) {
  re <- model$re
  p <- model$p
  q <- model$q
  dense <- p + q <= dense_limit
  X <- model$X
  # Z in sparse form: the products M'v go through it, the linear predictor
  # through each term's index (term_predictors)
  Z <- if (q > 0L) {
    do.call(cbind, lapply(re, function(term) re_term_matrix(term, positions = term$index)))
  }
  # the sparse equations are assembled from M = [X Z]; the dense ones from
  # the blocks of M'M, so that no dense n x (p + q) matrix is formed
  M <- if (!dense) {
    if (q > 0L) cbind(Matrix::Matrix(X, sparse = TRUE), Z) else Matrix::Matrix(X, sparse = TRUE)
  }
  beta_prec <- if (is.finite(model$priors$beta_var)) 1 / model$priors$beta_var else 0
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
  constant_weights <- is.null(model$link$draw_weights)
  # constant cross-product when the residual weights do not change
  MtM <- if (constant_weights) {
    model$link$residual_weights(NULL) * (if (dense) dense_crossprod(X, Z) else Matrix::crossprod(M))
  }
  # with weights that change (t link), M'WM is a fixed linear map of the
  # weights over the entries of M'M (weighted_crossprod_map())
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
  y <- model$y
  K <- model$K
  middle <- middle_by_category(y, K)
  model$sampler <- list(
    X = X, Z = Z, M = M, terms = term_predictors(re),
    dense = dense, p = p, q = q, first = first, last = last,
    penalty = penalty, penalty_re = penalty_re, beta_prec = beta_prec, MtM = MtM,
    cross = cross,
    sizes = last - first + 1L,
    pattern = pattern, weighted = weighted,
    ystore = as.integer(y),
    codes = seq_len(K),
    middle_index = middle,
    middle_category = as.integer(y)[middle],
    first_index = which(y == 1L),
    second_index = which(y == 2L),
    higher_index = which(y > 2L),
    middle_ends = cumsum(tabulate(y, K)[-c(1L, K)]),
    top_index = which(y == K),
    n_by_category = tabulate(y, K),
    # spread of each covariate (1 for the intercept and constant columns), to
    # see fixed effects run away under separation
    x_spread = covariate_spread(model$X, model$link$sigma2)
  )
  if (constant_weights) {
    w <- model$link$residual_weights(NULL)
    for (b in seq_along(re)) {
      model$sampler$terms[[b]]$weight_sums <- level_weight_sums(model$sampler$terms[[b]], w)
    }
  }
  model$sampler$blocks <- location_blocks(model, blocked)
  model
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
# never.
location_blocks <- function(model, blocked = NA) {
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
         sampler = prepare_sampler(view, blocked = FALSE)$sampler,
         link = model$link, offset = NULL)
  })
}

# The model restricted to some random terms (and the fixed effects or
# none), its effects renumbered from 1: what prepare_sampler() needs to set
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
# without any), in the order of the observations.
level_sums <- function(term, v) as.vector(Matrix::crossprod(term$levels, v))

# Sum of w x^2 over the observations of each level of a term (x = 1 for an
# intercept): the precisions that the term's effects get from the data.
level_weight_sums <- function(term, w) {
  x <- if (is.null(term$x)) 1 else term$x
  level_sums(term, rep_len(w * x * x, length(term$index)))
}

# M theta, term by term: X beta, then u[index] (x) of each random term in
# turn.  Adds in the order of the columns of M, so the result is the same
# double as the product with M itself.
design_product <- function(sp, theta) {
  eta <- if (sp$p) as.vector(sp$X %*% theta[seq_len(sp$p)]) else double(nrow(sp$X))
  for (term in sp$terms) {
    u <- theta[sp$p + term$index + (term$first - 1L)]
    eta <- eta + (if (is.null(term$x)) u else u * term$x)
  }
  eta
}

# M'v as (X'v, Z'v), the random effects' part summed level by level in the
# order of the observations, as the product with M sums it.
design_crossprod <- function(sp, v) {
  c(if (sp$p) as.vector(crossprod(sp$X, v)),
    unlist(lapply(sp$terms, function(term) {
      level_sums(term, if (is.null(term$x)) v else term$x * v)
    })))
}

# The dense M'M from its blocks X'X, X'Z and Z'Z.
dense_crossprod <- function(X, Z) {
  if (is.null(Z)) return(crossprod(X))
  xz <- as.matrix(Matrix::crossprod(X, Z))
  rbind(cbind(crossprod(X), xz), cbind(t(xz), as.matrix(Matrix::crossprod(Z))))
}

# Joint draw of fixed and random effects from N(C^-1 r, C^-1), with
# C = M'WM + penalty and r = M'W(z - offset), through a Cholesky factor of
# C.  `cholesky` is the previous sparse factor (or NULL), updated in place of
# a new symbolic analysis; the new one is returned with theta.
update_location <- function(model, z, lambda, varcomp, cholesky, cross_coef = NULL) {
  sp <- model$sampler
  w <- model$link$residual_weights(lambda)
  if (!is.null(model$offset)) z <- z - model$offset
  MtWM <- if (!is.null(sp$MtM)) sp$MtM
          else if (sp$dense) weighted_dense_crossprod(sp$weighted, w, sp$p + sp$q)
          else if (is.null(sp$pattern)) Matrix::crossprod(sp$M, Matrix::Diagonal(x = w) %*% sp$M)
  r <- design_crossprod(sp, w * z)
  k <- sp$p + sp$q
  if (sp$dense) {
    pen <- sp$penalty
    if (sp$q > 0L) {
      pen[] <- native_scale_column_blocks(1 / varcomp, pen, sp$last + sp$p,
                                          sp$first + sp$p, k, length(varcomp))
      for (j in seq_along(cross_coef)) {
        idx <- sp$p + seq_len(sp$q)
        pen[idx, idx] <- pen[idx, idx] + cross_coef[j] * as.matrix(sp$cross[[j]])
      }
    }
    R <- chol(MtWM + pen)
    v <- forwardsolve(R, r, upper.tri = TRUE, transpose = TRUE)
    return(list(theta = backsolve(R, v + stats::rnorm(k)), cholesky = NULL))
  }
  C <- if (!is.null(sp$pattern)) pattern_precision(sp, varcomp, cross_coef, w)
       else sparse_precision(sp, MtWM, varcomp, cross_coef)
  # A first factorisation goes through LDL' and differs in the last bits
  # from a numeric update of an existing factor; updating the new factor
  # once makes the values depend on C alone, so a chain resumed from a
  # snapshot (which does not keep the factor) draws as it would have.
  if (is.null(cholesky)) {
    cholesky <- Matrix::Cholesky(C, perm = TRUE, LDL = FALSE, super = FALSE)
    if (length(cholesky@x) > supernodal_min_entries) {
      cholesky <- Matrix::Cholesky(C, perm = TRUE, LDL = FALSE, super = TRUE)
    }
  }
  ch <- Matrix::update(cholesky, C)
  # C = P' L L' P: the mean C^-1 r plus P' L'^-1 e with e ~ N(0, I)
  centre <- Matrix::solve(ch, r, system = "A")
  e <- Matrix::solve(ch, stats::rnorm(k), system = "Lt")
  list(theta = as.vector(centre + Matrix::solve(ch, e, system = "Pt")),
       cholesky = ch)
}

# Sparse mixed-model equations C = M'WM + penalty, assembled with Matrix.
sparse_precision <- function(sp, MtWM, varcomp, cross_coef = NULL) {
  pen <- Matrix::Diagonal(sp$p, sp$beta_prec)
  if (sp$q > 0L) {
    pen_re <- sp$penalty_re %*% Matrix::Diagonal(x = rep(1 / varcomp, sp$sizes))
    for (j in seq_along(cross_coef)) pen_re <- pen_re + cross_coef[j] * sp$cross[[j]]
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
  list(matrix = pattern, base = base, in_re = in_re,
       re_values = re_values[in_re], block = block[in_re], cross_values = cross_values)
}

pattern_precision <- function(sp, varcomp, cross_coef = NULL, w = NULL) {
  pat <- sp$pattern
  C <- pat$matrix
  x <- pat$base
  if (!is.null(pat$weighted)) x <- x + as.vector(pat$weighted %*% w)
  x[pat$in_re] <- x[pat$in_re] + pat$re_values / varcomp[pat$block]
  for (j in seq_along(cross_coef)) {
    x[pat$in_re] <- x[pat$in_re] + cross_coef[j] * pat$cross_values[[j]]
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
# its transpose.  Ordered as correlated_penalty() orders the coefficients.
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

covariate_spread <- function(X, sigma2) {
  spread <- if (nrow(X) > 1L) vapply(seq_len(ncol(X)), function(j) stats::sd(X[, j]), 0)
            else rep(0, ncol(X))
  spread[!(spread > 0)] <- 1
  spread / sqrt(sigma2)
}
