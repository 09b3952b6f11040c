# The compiled sums of src/sampler_sums.cpp against the R expressions they
# stand in for: identical doubles, so that the draws do not change.

sums_precisions <- function() {
  set.seed(31)
  q <- 40
  band <- Matrix::bandSparse(q, k = c(0, 1), diagonals = list(rep(2.2, q), rep(-1, q - 1)),
                             symmetric = TRUE)
  ped <- data.frame(animal = 1:12, sire = c(NA, NA, NA, 1, 1, 1, 4, 4, 2, 7, 7, 9),
                    dam = c(NA, NA, NA, 2, 3, NA, 5, 6, 3, 8, NA, 10))
  R <- Matrix::rsparsematrix(25, 25, 0.1)
  list(identity = identity_covariance(30),
       band = known_precision_covariance(band),
       pedigree = known_precision_covariance(pedigree_ainv(ped)),
       random = known_precision_covariance(Matrix::crossprod(R) + Matrix::Diagonal(25)))
}

test_that("the sparse quadratic form gives the variance kernel's draw and R's sum", {
  for (name in names(sums_precisions())) {
    cov <- sums_precisions()[[name]]
    q <- cov$size
    work <- covariance_work(cov)
    dense <- as.matrix(cov$precision)
    for (seed in 1:5) {
      set.seed(seed)
      u <- stats::rnorm(q) * 10^stats::runif(1, -4, 2)
      u[sample.int(q, 3)] <- 0
      # row sums as R forms them one rounded product at a time
      rows <- vapply(seq_len(q), function(r) {
        t <- 0
        for (c in seq_len(q)) t <- t + dense[r, c] * u[c]
        t
      }, 0)
      out <- native_sparse_quad_form(work, u)
      expect_identical(out$row_sums, rows, label = name)
      expect_identical(out$quad_long, sum(u * as.vector(dense %*% u)), label = name)
      expect_identical(covariance_quad(cov, work, u), sum(u * as.vector(dense %*% u)),
                       label = name)
      prior <- list(shape = 1.5, scale = 0.7)
      set.seed(seed + 100)
      kernel <- native_variance_components(dense, q, u, 0, prior$shape, prior$scale, 1L, 1L, q)
      set.seed(seed + 100)
      expect_identical(covariance_draw(cov, work, u, prior), kernel, label = name)
    }
  }
})

test_that("level sums are those of the sparse indicator's cross-product", {
  set.seed(32)
  cases <- list(all_levels = sample(1:8, 50, TRUE),
                empty_levels = sample(c(1, 3, 9), 40, TRUE),
                unknown_levels = c(sample(1:5, 30, TRUE), NA, 0L, NA))
  for (name in names(cases)) {
    index <- as.integer(cases[[name]])
    size <- max(index, na.rm = TRUE) + 2L
    term <- term_predictors(list(list(first = 1L, last = size, index = index, size = size)))[[1]]
    v <- stats::rnorm(length(index)) * 10^stats::runif(length(index), -3, 3)
    expect_identical(level_sums(term, v), as.vector(Matrix::crossprod(term$levels, v)),
                     label = name)
  }
})

test_that("the location draws' shortcuts give the doubles of the Matrix and LAPACK paths", {
  # P' e of a sparse factor by indexing, against CHOLMOD's solve
  for (super in c(FALSE, TRUE)) {
    set.seed(33)
    A <- Matrix::rsparsematrix(300, 300, 0.01)
    C <- Matrix::forceSymmetric(Matrix::crossprod(A) + 3 * Matrix::Diagonal(300))
    f <- Matrix::Cholesky(C, perm = TRUE, LDL = FALSE, super = super)
    e <- stats::rnorm(300)
    expect_identical(permuted_back(f, e), as.vector(Matrix::solve(f, e, system = "Pt")),
                     label = sprintf("super = %s", super))
  }
  # a diagonal C: two divisions against the Cholesky factor and its solves,
  # on both sides of LAPACK's block size
  for (k in c(5L, 150L)) {
    set.seed(34)
    C <- diag(stats::rexp(k) * 10^stats::runif(k, -3, 3))
    r <- stats::rnorm(k)
    set.seed(35)
    dense <- dense_draw(C, r)
    set.seed(35)
    expect_identical(diagonal_draw(C, r), dense, label = sprintf("%d effects", k))
  }
})

test_that("the sparse upper triangular solve gives backsolve()'s doubles", {
  # a pedigree's factor (mostly zeros), a dense one, and right-hand sides
  # with zeros (whose columns the solve skips)
  ped <- data.frame(animal = 1:40, sire = c(rep(NA, 5), sample(1:5, 35, TRUE)),
                    dam = c(rep(NA, 8), sample(6:8, 32, TRUE)))
  set.seed(36)
  B <- matrix(stats::rnorm(900), 30)
  roots <- list(pedigree = chol(as.matrix(pedigree_ainv(ped))), dense = chol(crossprod(B) + diag(30)))
  for (name in names(roots)) {
    R <- roots[[name]]
    work <- upper_triangle_work(R)
    for (seed in 1:3) {
      set.seed(seed)
      b <- stats::rnorm(nrow(R)) * 10^stats::runif(1, -3, 3)
      b[sample.int(nrow(R), 4)] <- 0
      expect_identical(native_upper_solve(work, b), backsolve(R, b), label = name)
    }
  }
})
