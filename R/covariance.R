# Covariance structures of random-effect terms.  A structure describes the
# prior of one term's effects u ~ N(0, v A^-1), with A the identity or a
# known precision matrix (an inverse relationship matrix, say), and carries
# what the sampler and prediction do with it:
#
#   size               number of effects
#   precision          A, as a sparse matrix (the penalty of the equations)
#   quad(u)            u' A u
#   draw(u, prior)     v from its inverse-gamma full conditional
#   new_levels(m, v)   effects of m levels not seen in the fit, per draw of v
#   start              starting value of v

# Largest term whose precision matrix is handed to the variance kernel as a
# dense matrix; larger ones draw the same inverse gamma from a sparse u'Au.
dense_block_limit <- 2000L

scaled_precision <- function(A, kind) {
  A <- methods::as(Matrix::Matrix(A, sparse = TRUE), "CsparseMatrix")
  q <- nrow(A)
  # the kernel's working copy: dense while that is small
  work <- if (q <= dense_block_limit) as.matrix(A) else A
  quad <- function(u) sum(u * as.vector(work %*% u))
  draw <- function(u, prior) {
    if (is.matrix(work)) {
      native_variance_components(work, q, u, 0, prior$shape, prior$scale, 1L, 1L, q)
    } else {
      shape <- ((prior$shape + prior$shape) + q) * 0.5
      1 / stats::rgamma(1, shape = shape,
                        scale = 1 / ((quad(u) + (prior$scale + prior$scale)) * 0.5))
    }
  }
  structure(list(
    kind = kind, size = q, precision = A, start = 0.5, quad = quad, draw = draw,
    new_levels = function(m, v) stats::rnorm(length(v) * m) * sqrt(v)
  ), class = "ordinal_covariance")
}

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
# by levels that cover the grouping factor's, symmetric, positive definite.
check_precision <- function(A, name, g) {
  arg <- sprintf("ainv$%s", name)
  if (!(is.matrix(A) || methods::is(A, "Matrix")) || nrow(A) != ncol(A)) {
    stop_arg(arg, "a square precision matrix", A)
  }
  if (is.null(rownames(A)) || is.null(colnames(A)) || !identical(rownames(A), colnames(A))) {
    stop_arg(arg, "a matrix whose row and column names are the levels of the factor",
             given = "a matrix without matching row and column names")
  }
  missing_levels <- setdiff(levels(g), rownames(A))
  if (length(missing_levels)) {
    stop_arg(arg, sprintf("a matrix that covers every level of '%s'", name),
             given = sprintf("no row for level '%s'", missing_levels[1]))
  }
  A <- as.matrix(A)
  if (any(!is.finite(A)) || max(abs(A - t(A))) > 1e-8 * max(abs(A))) {
    stop_arg(arg, "a finite symmetric matrix", given = "a non-symmetric or non-finite matrix")
  }
  ch <- tryCatch(chol(A), error = function(e) NULL)
  if (is.null(ch)) stop_arg(arg, "a positive definite matrix", given = "a matrix that is not")
  A
}
