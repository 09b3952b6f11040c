# The conjugate-gradient draws of the location move: the compiled recursion
# against its plain-R transcription, the draw against the exact conditional
# of the effects, the pedigree's square root, and what a fit says of them.

# The recursion of conjugate_gradients_() in plain R, sum by sum: C by its
# upper triangle in compressed columns (0-based), Jacobi preconditioner,
# the residual measured in the diagonal's scale.
reference_conjugate_gradients <- function(colptr, rowind, values, diagonal, b, x, tol, max_steps) {
  reference_cg_recursion(function(v) upper_triangle_product(colptr, rowind, values, v),
                         jacobi_preconditioner(diagonal), diagonal, b, x, tol, max_steps)
}

test_that("the compiled conjugate gradients are the plain-R recursion to the last bit", {
  set.seed(3)
  k <- 40
  B <- Matrix::rsparsematrix(k, k, 0.08)
  C <- methods::as(Matrix::forceSymmetric(Matrix::crossprod(B) + Matrix::Diagonal(k, 0.5), "U"),
                   "CsparseMatrix")
  b <- rnorm(k)
  exact <- as.vector(solve(as.matrix(C), b))
  cases <- list(
    list(name = "cold start", x = double(k), tol = 1e-10, max = 500L),
    list(name = "warm start", x = exact + 1e-3 * rnorm(k), tol = 1e-10, max = 500L),
    list(name = "stopped at the most steps", x = double(k), tol = 1e-14, max = 3L),
    list(name = "start at the solution of b = 0", x = double(k), tol = 1e-8, max = 10L, b = double(k))
  )
  for (case in cases) {
    rhs <- if (is.null(case$b)) b else case$b
    diagonal <- C@x[C@p[-1L]]
    got <- native_conjugate_gradients(C@p, C@i, C@x, diagonal, rhs, case$x, case$tol, case$max)
    ref <- reference_conjugate_gradients(C@p, C@i, C@x, diagonal, rhs, case$x, case$tol, case$max)
    expect_identical(got, ref, label = case$name)
  }
  cold <- native_conjugate_gradients(C@p, C@i, C@x, C@x[C@p[-1L]], b, double(k), 1e-10, 500L)
  expect_lt(cold$residual, 1e-10)
  expect_equal(cold$x, exact, tolerance = 1e-8)
  # the start is copied, not solved in place
  start <- double(k)
  native_conjugate_gradients(C@p, C@i, C@x, C@x[C@p[-1L]], b, start, 1e-10, 500L)
  expect_identical(start, double(k))
  expect_error(native_conjugate_gradients(C@p, C@i, C@x, C@x[C@p[-1L]], b[-1L], double(k), 1e-10, 5L),
               "`b` must have length 40 \\(one per equation of the matrix\\), got 39")
  expect_error(native_conjugate_gradients(C@p, C@i[-1L], C@x, C@x[C@p[-1L]], b, double(k), 1e-10, 5L),
               "`colptr` must end at the length of `rowind`")
})

test_that("the conjugate-gradient draw leaves the exact conditional of the effects invariant", {
  # a pedigree term (its own square root) with an iid term in one set of
  # equations, and correlated slopes of a given precision (square root from
  # its factor) beside a crossed term in two blocks under t weights
  ped <- random_pedigree(founders = 6, per_generation = 10, generations = 3, seed = 8)
  sigma <- matrix(c(0.8, -0.3, -0.3, 0.5), 2)
  tridiagonal <- function(m) {
    A <- diag(m) * 2.2 - (abs(outer(1:m, 1:m, `-`)) == 1)
    dimnames(A) <- list(seq_len(m), seq_len(m))
    A
  }
  for (case in c("pedigree, one set of equations", "correlated slopes in blocks, t weights")) {
    set.seed(43)
    if (case == "pedigree, one set of equations") {
      animals <- sample(ped$animal, 60, TRUE)
      d <- data.frame(y = factor(sample(1:3, 60, TRUE)), x = round(rnorm(60), 2),
                      animal = animals, h = factor(sample(1:7, 60, TRUE)))
      model <- prepare_sampler(ordinal_model(y ~ x + (1 | h) + (1 | animal), d,
                                             pedigree = list(animal = ped)), solver = "iterative")
      expect_s3_class(model$sampler$solver, "iterative_solver")
      A <- as.matrix(model$re[[2]]$covariance$precision)
      Za <- outer(model$re[[2]]$index, seq_len(nrow(A)), `==`) * 1
      M <- cbind(1, d$x, outer(as.integer(d$h), 1:7, `==`) * 1, Za)
      state <- initial_state(model, 1L, 1L, 0L)
      state$z <- rnorm(60)
      state$lambda <- rep(1, 60)
      state$varcomp <- c(0.6, 0.4)
      pen <- matrix(0, ncol(M), ncol(M))
      pen[2 + 1:7, 2 + 1:7] <- diag(7) / 0.6
      pen[-(1:9), -(1:9)] <- A / 0.4
    } else {
      m <- 30
      n <- 90
      d <- data.frame(y = factor(sample(1:3, n, TRUE)), x = round(rnorm(n), 2),
                      g = factor(rep(seq_len(m), each = 3)), h = factor(sample(rep_len(1:12, n))))
      A <- tridiagonal(m)
      model <- prepare_sampler(ordinal_model(y ~ x + (1 | h) + (1 + x | g), d, link = t_link(5),
                                             ainv = list(g = A)), blocked = TRUE, solver = "iterative")
      expect_true(all(vapply(model$sampler$solver$blocks,
                             function(b) inherits(b$solver, "iterative_solver"), TRUE)))
      state <- initial_state(model, 1L, 1L, 0L)
      state$z <- rnorm(n)
      state$lambda <- rgamma(n, 3, 3)
      state$sigma[[1]] <- sigma
      state$varcomp <- c(0.6, diag(sigma))
      Zg <- outer(as.integer(d$g), seq_len(m), `==`) * 1
      M <- cbind(1, d$x, outer(as.integer(d$h), 1:12, `==`) * 1, Zg, Zg * d$x)
      pen <- matrix(0, ncol(M), ncol(M))
      pen[2 + 1:12, 2 + 1:12] <- diag(12) / 0.6
      pen[-(1:14), -(1:14)] <- kronecker(solve(sigma), A)
    }
    state <- expect_location_conditional(state, model, M, pen, N = 3000, label = case,
                                         independent = case == "pedigree, one set of equations")
    expect_equal(state$eta, as.vector(M %*% state$theta), tolerance = 1e-12)
    expect_identical(state$cg[["unconverged"]], 0)
    expect_lte(state$cg[["residual"]], 1e-6)
  }
})

test_that("fits say which terms conjugate gradients drew, to what tolerance, and warn when a solve fell short", {
  ped <- random_pedigree(founders = 6, per_generation = 10, generations = 3, seed = 8)
  set.seed(44)
  d <- data.frame(y = factor(sample(1:3, 50, TRUE)), animal = sample(ped$animal, 50, TRUE))
  fit <- function(...) {
    set.seed(9)
    ordinal_mcmc(y ~ 1 + (1 | animal), data = d, pedigree = list(animal = ped), iter = 20,
                 burnin = 5, chains = 2, verbose = FALSE, ...)
  }
  expect_null(fit()$solver)
  f <- fit(solver = "iterative", solver_tolerance = 1e-10)
  expect_identical(f$solver[c("method", "terms", "tolerance", "solves", "unconverged")],
                   list(method = "conjugate gradients", terms = "animal", tolerance = 1e-10,
                        solves = 50, unconverged = 0))
  expect_lte(f$solver$largest_residual, 1e-10)
  expect_output(print(f), "Effects of animal drawn by conjugate gradients to a relative residual of 1e-10")
  # solves cut at two steps
  old <- Quillomarex:::iterative_max_steps
  utils::assignInNamespace("iterative_max_steps", 2L, "Quillomarex")
  on.exit(utils::assignInNamespace("iterative_max_steps", old, "Quillomarex"))
  expect_warning(short <- fit(solver = "iterative", solver_tolerance = 1e-10),
                 "50 of the 50 conjugate-gradient solves of the location move stopped short of the relative tolerance 1e-10 \\(at most 2 steps")
  utils::assignInNamespace("iterative_max_steps", old, "Quillomarex")
  expect_identical(short$solver$unconverged, 50)
  expect_error(fit(solver_tolerance = 0), "`solver_tolerance` must be one number between 0 and 1")
  expect_error(fit(solver = "lu"), "should be one of")
})

test_that("the automatic choice takes conjugate gradients for large known-precision terms only", {
  ped <- random_pedigree(founders = 6, per_generation = 10, generations = 3, seed = 8)
  set.seed(45)
  d <- data.frame(y = factor(sample(1:3, 50, TRUE)), animal = sample(ped$animal, 50, TRUE),
                  h = factor(sample(1:5, 50, TRUE)))
  solver_of <- function(limit, pedigree = list(animal = ped)) {
    old <- Quillomarex:::iterative_min_levels
    utils::assignInNamespace("iterative_min_levels", limit, "Quillomarex")
    on.exit(utils::assignInNamespace("iterative_min_levels", old, "Quillomarex"))
    model <- ordinal_model(y ~ 1 + (1 | h) + (1 | animal), d, pedigree = pedigree)
    class(prepare_sampler(model)$sampler$solver)
  }
  expect_identical(solver_of(10L), "iterative_solver")
  # below the size, a factor: here of the recorded animals' equations, the
  # relatives without records integrated out
  expect_identical(solver_of(1000L), "reduced_solver")
  # iid terms of any size keep their factor
  expect_identical(solver_of(1L, pedigree = NULL), "dense_solver")
})

test_that("the compiled factorisation draws what the Matrix package's factor draws", {
  # the same C, r and normals through the plan (a pedigree block's pattern)
  # and through the Matrix package's update and solves
  ped <- random_pedigree(founders = 20, per_generation = 60, generations = 4, seed = 12)
  A <- pedigree_ainv(ped)
  k <- nrow(A) + 1L
  set.seed(46)
  w <- c(300, rep(1, nrow(A)))
  C <- methods::as(Matrix::forceSymmetric(Matrix::bdiag(0, A / 0.3) + Matrix::Diagonal(k, w), "U"),
                   "CsparseMatrix")
  C[1, 2:11] <- 1
  C <- methods::as(Matrix::forceSymmetric(C, "U"), "CsparseMatrix")
  r <- rnorm(k)
  e <- rnorm(k)
  plan <- factor_draw(C, r, NULL)$factor
  expect_s3_class(plan, "cholesky_plan")
  ch <- Matrix::update(Matrix::Cholesky(C, perm = TRUE, LDL = FALSE, super = FALSE), C)
  expected <- as.vector(Matrix::solve(ch, r, system = "A")) +
    permuted_back(ch, as.vector(Matrix::solve(ch, e, system = "Lt")))
  expect_equal(native_cholesky_draw(plan, C@x, r, e), expected, tolerance = 1e-12)
  # the plan is kept for the same pattern and made anew for another
  expect_identical(factor_draw(C, r, plan)$factor, plan)
  C2 <- C
  C2[1, 12] <- 0.5
  C2 <- methods::as(Matrix::forceSymmetric(C2, "U"), "CsparseMatrix")
  expect_false(identical(factor_draw(C2, r, plan)$factor, plan))
  # equations that are not positive definite stop the draw
  expect_error(native_cholesky_draw(plan, -C@x, r, e), "not positive definite")
})
