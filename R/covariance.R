# Covariance structures of random-effect terms.  A structure describes the
# prior of one term's effects u ~ N(0, v A^-1), with A the identity or a
# known precision matrix (an inverse relationship matrix, say).  It is plain
# data, kept by the fit as it is (no closures, nothing dense):
#
#   kind               "identity" or "known precision"
#   size               number of effects
#   precision          A, as a sparse matrix (the penalty of the equations)
#   start              starting value of v
#   root               (from a pedigree only) R with R'R = A, no denser
#                      than the pedigree, for the conjugate-gradient draws
#
# The sampler keeps a working copy of a small A (covariance_work()), which
# covariance_quad() and covariance_draw() take.

# Largest term whose quadratic form u'Au is summed as the dense variance
# kernel sums it (row by row, in double); larger ones take a sparse u'Au
# summed as R sums.
dense_block_limit <- 2000L

scaled_precision <- function(A, kind) {
  A <- methods::as(Matrix::Matrix(A, sparse = TRUE), "CsparseMatrix")
  structure(list(kind = kind, size = nrow(A), precision = A, start = 0.5),
            class = "ordinal_covariance")
}

# The working copy of A while the term is small, NULL otherwise (the sparse
# A is used then): A stored whole in compressed columns, which
# native_sparse_quad_form() sums to the same doubles as the variance kernel
# and R's dense product of the dense A, at the cost of A's stored entries
# rather than of all q^2 (and without handing the kernel a dense copy on
# every call).
covariance_work <- function(cov) {
  if (cov$size > dense_block_limit) return(NULL)
  A <- methods::as(methods::as(cov$precision, "generalMatrix"), "CsparseMatrix")
  list(col_start = A@p, row = A@i, value = A@x, size = nrow(A))
}

# u' A u.  The identity's is u'u, which is the same double as the product
# with a dense identity (every sum adds u_i to zeros); with a working copy,
# the double of sum(u * (A %*% u)) for the dense A.
covariance_quad <- function(cov, work, u) {
  if (identical(cov$kind, "identity")) return(sum(u * u))
  if (!is.null(work)) return(native_sparse_quad_form(work, u)$quad_long)
  A <- cov$precision
  # (the same double, without the product's vector or Matrix's dispatch)
  if (methods::is(A, "dsCMatrix") && A@uplo == "U") return(native_symmetric_quad_form(A, u))
  sum(u * as.vector(A %*% u))
}

# v from its inverse-gamma full conditional given u, for the inverse-gamma
# prior `prior` (shape, scale).
covariance_draw <- function(cov, work, u, prior) {
  q <- cov$size
  # with a working copy, u'Au summed as the variance kernel sums it over the
  # dense A, and its gamma draw made by the same operations, so the draw is
  # the kernel's
  quad <- if (!is.null(work)) native_sparse_quad_form(work, u)$quad else covariance_quad(cov, NULL, u)
  shape <- ((prior$shape + prior$shape) + q) * 0.5
  1 / stats::rgamma(1, shape = shape, scale = 1 / ((quad + (prior$scale + prior$scale)) * 0.5))
}

# Effects of m levels not seen in the fit, for each draw of the variance v
# (draws x levels).
new_level_effects <- function(m, v) stats::rnorm(as.double(length(v)) * m) * sqrt(v)

identity_covariance <- function(q) scaled_precision(Matrix::Diagonal(q), "identity")

# A known precision that is the identity is the identity structure: the
# same prior, and the same draws as a term without `ainv`.
known_precision_covariance <- function(A) {
  if (is_identity_matrix(A)) return(identity_covariance(nrow(A)))
  scaled_precision(A, "known precision")
}

is_identity_matrix <- function(A) {
  if (is.matrix(A)) return(all(diag(A) == 1) && sum(A != 0) == nrow(A))
  Matrix::isDiagonal(A) && all(Matrix::diag(A) == 1)
}

# A precision matrix given by the user for the term `name`: square, named
# by levels that cover the grouping factor's, finite, symmetric and positive
# definite; returned as a sparse matrix.  Every check works on the sparse
# matrix (positive definiteness by a sparse Cholesky factor), so a large
# inverse relationship matrix is never copied densely.  Row names alone name
# the columns too (as the relationship matrices of nadiv, MCMCglmm and
# pedigreemm come); `what` says in messages where the matrix came from.
check_precision <- function(A, name, g, arg = sprintf("ainv$%s", name),
                            what = "a matrix", definite = FALSE) {
  if (is.data.frame(A)) {
    stop(sprintf("`%s` must be a precision matrix; got a data frame of %d x %d. For a pedigree (animal, sire, dam) give `pedigree = list(%s = ped)`, or `ainv = list(%s = pedigree_ainv(ped))`.",
                 arg, nrow(A), ncol(A), name, name), call. = FALSE)
  }
  if (!((is.matrix(A) && is.numeric(A)) || methods::is(A, "Matrix"))) {
    stop_arg(arg, "a square precision matrix (a numeric matrix or a Matrix-package matrix)", A)
  }
  if (nrow(A) != ncol(A)) stop_arg(arg, "a square precision matrix", A)
  lev <- rownames(A)
  if (is.null(lev)) lev <- colnames(A)
  if (is.null(lev)) {
    stop_arg(arg, sprintf("a matrix with row and column names (or row names alone) that are the levels of '%s'", name),
             given = sprintf("a matrix without names; set them with dimnames(m) <- list(ids, ids), the ids in the order of the rows"))
  }
  if (!is.null(colnames(A)) && !identical(colnames(A), lev)) {
    stop_arg(arg, "a matrix whose row and column names are the same levels in the same order",
             given = "different row and column names")
  }
  dup <- lev[duplicated(lev)]
  if (length(dup)) {
    stop_arg(arg, "a matrix whose row names are distinct levels",
             given = sprintf("level '%s' more than once", dup[1]))
  }
  missing_levels <- setdiff(levels(g), lev)
  if (length(missing_levels)) {
    fix <- if (what == "a pedigree") {
      "add those animals to the pedigree (with unknown parents when they have none)"
    } else {
      "give a matrix over all levels (or drop the rows of the missing levels)"
    }
    stop_arg(arg, sprintf("%s that covers every level of '%s'", what, name),
             given = sprintf("no row for level '%s' (%d level(s) missing); %s",
                             missing_levels[1], length(missing_levels), fix))
  }
  A <- Matrix::Matrix(A, sparse = TRUE)
  if (!methods::is(A, "symmetricMatrix")) {
    # every stored entry, unit diagonals of triangular storage included
    G <- methods::as(methods::as(methods::as(A, "CsparseMatrix"), "generalMatrix"), "dMatrix")
    check_finite_entries(G@x, arg)
    asym <- G - Matrix::t(G)
    asym <- methods::as(asym, "CsparseMatrix")
    if (length(asym@x) && max(abs(asym@x)) > 1e-8 * max(abs(G@x))) {
      stop_arg(arg, "a symmetric matrix", given = "a non-symmetric matrix")
    }
    A <- Matrix::forceSymmetric(G, "U")
  }
  A <- methods::as(methods::as(A, "CsparseMatrix"), "dMatrix")
  check_finite_entries(A@x, arg)
  # `definite`: positive definite by construction (pedigree_ainv()), which
  # spares a factorisation that costs seconds at 10^5 animals.  CHOLMOD
  # chooses a supernodal factor where that is faster.  The factor is made
  # of a copy, so that it is not cached in the matrix the sampler keeps.
  factor <- if (definite) TRUE else {
    tryCatch(Matrix::Cholesky(A + 0, perm = TRUE, LDL = FALSE, super = NA),
             error = function(e) NULL, warning = function(w) NULL)
  }
  if (is.null(factor)) {
    stop_arg(arg, "a positive definite matrix", given = "a matrix that is not (its Cholesky factorisation fails)")
  }
  dimnames(A) <- list(lev, lev)
  A
}

check_finite_entries <- function(x, arg) {
  if (any(!is.finite(x))) stop_arg(arg, "a finite matrix", given = "missing or infinite entries")
}
