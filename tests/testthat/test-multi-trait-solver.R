# The location solvers of multi-trait models: the compiled conjugate
# gradients of several traits against their plain-R recursion, the
# conjugate-gradient draw against the exact solve of the same perturbed
# equations, the factor's equations under weights of each row's own, and
# whole fits by conjugate gradients against fits through a factor.

# The recursion of trait_conjugate_gradients_call() in plain R, sum by sum:
# the penalty by its upper triangle in compressed columns (0-based), each
# correlated set's Sigma^-1 (x) A (u = A v for all blocks in one pass over
# A's upper triangle, then Sigma^-1 u level by level), then the records row
# by row (m_s = sum of value p_col over the row's entries
# of trait s, y_t = sum_s W_ts m_s, then value y_trait added to q_col);
# Jacobi preconditioner, the residual in the diagonal's scale.
reference_trait_cg <- function(P, sets, rows, w, diagonal, pairs, b, x, tol, max_steps) {
  nt <- rows$traits
  per_row <- length(dim(w)) == 3L
  product <- function(v) {
    out <- upper_triangle_product(P@p, P@i, P@x, v)
    for (set in sets) {
      cp <- set[[1]]
      ri <- set[[2]]
      a <- set[[3]]
      starts <- set[[4]]
      inv <- matrix(set[[5]], length(starts))
      L <- length(cp) - 1L
      vs <- vapply(starts, function(st) v[st + seq_len(L)], double(L))
      u <- matrix(0, L, length(starts))
      for (j in seq_len(L)) {
        for (e in seq_len(cp[j + 1L] - cp[j]) + cp[j]) {
          i <- ri[e] + 1L
          if (i == j) {
            u[j, ] <- u[j, ] + a[e] * vs[j, ]
          } else {
            u[i, ] <- u[i, ] + a[e] * vs[j, ]
            u[j, ] <- u[j, ] + a[e] * vs[i, ]
          }
        }
      }
      for (j in seq_len(L)) {
        for (k in seq_along(starts)) {
          s <- 0
          for (l in seq_along(starts)) s <- s + inv[k, l] * u[j, l]
          out[starts[k] + j] <- out[starts[k] + j] + s
        }
      }
    }
    for (i in seq_len(length(rows$rowptr) - 1L)) {
      ents <- seq_len(rows$rowptr[i + 1L] - rows$rowptr[i]) + rows$rowptr[i]
      m <- double(nt)
      for (e in ents) {
        s <- rows$trait[e] + 1L
        m[s] <- m[s] + rows$entries[e] * v[rows$cols[e] + 1L]
      }
      y <- double(nt)
      for (t in seq_len(nt)) {
        for (s in seq_len(nt)) y[t] <- y[t] + (if (per_row) w[i, t, s] else w[t, s]) * m[s]
      }
      for (e in ents) {
        j <- rows$cols[e] + 1L
        out[j] <- out[j] + rows$entries[e] * y[rows$trait[e] + 1L]
      }
    }
    out
  }
  # the diagonal, then each pair's inverse block; r'D^-1 r and r'z
  precondition <- function(r) {
    z <- r / diagonal
    rd <- plain_dot(r, z)
    for (g in seq_along(pairs[[1]])) {
      i <- pairs[[1]][g] + 1L
      j <- pairs[[2]][g] + 1L
      a <- r[i]
      c <- r[j]
      z[i] <- pairs[[3]][g] * a + pairs[[4]][g] * c
      z[j] <- pairs[[4]][g] * a + pairs[[5]][g] * c
    }
    list(z = z, rd = rd, rz = plain_dot(r, z))
  }
  reference_cg_recursion(product, precondition, diagonal, b, x, tol, max_steps)
}

# A two-trait animal model: ease (ordinal) and weight (Gaussian) of 70
# records on a small pedigree, correlated animal effects across the traits,
# and, with `pen`, a pen effect of weight alone; its liabilities, residual
# covariance and covariance matrix fixed.
two_trait_animal <- function(solver = "iterative", pen = FALSE, beta_prior_var = Inf, seed = 21,
                             third = FALSE) {
  ped <- random_pedigree(founders = 6, per_generation = 12, generations = 3, seed = 8)
  set.seed(seed)
  n <- 70
  d <- data.frame(animal = sample(ped$animal, n, TRUE), x = round(rnorm(n), 2),
                  pen = factor(sample(1:5, n, TRUE)))
  d$ease <- factor(sample(c("a", "b", "c"), n, TRUE), ordered = TRUE)
  d$weight <- rnorm(n, 30, 4)
  d$weight[1:8] <- NA
  d$gain <- rnorm(n)
  weight <- if (pen) weight ~ x + (1 |g| animal) + (1 | pen) else weight ~ x + (1 |g| animal)
  formulas <- list(ease ~ 1 + (1 |g| animal), weight)
  # with `third`, a third trait in the correlated set
  if (third) formulas <- c(formulas, gain ~ 1 + (1 |g| animal))
  model <- prepare_multi_trait(multi_trait_model(
    multi_trait_formulas(formulas), d,
    priors = model_priors(beta_prior_var, sd = half_t()), pedigree = list(animal = ped)),
    solver = solver)
  state <- multi_trait_state(model, 1L, 1L, 0L)
  state$z <- cbind(rnorm(n), c(rnorm(8), model$y[[2]][-(1:8)]), if (third) d$gain)
  state$R <- matrix(c(1, 0.35, 0.35, 1.4), 2)
  state$sigma[[1]] <- matrix(c(0.6, 0.25, 0.25, 0.9), 2)
  if (third) {
    state$R <- rbind(cbind(state$R, c(0.2, -0.3)), c(0.2, -0.3, 0.8))
    state$sigma[[1]] <- rbind(cbind(state$sigma[[1]], c(-0.1, 0.2)), c(-0.1, 0.2, 0.5))
  }
  state$varcomp[model$re_sets[[1]]$blocks] <- diag(state$sigma[[1]])
  if (pen) state$varcomp[3] <- 0.3
  state$theta <- rnorm(model$p + model$q, sd = 0.1)
  list(model = model, state = state, d = d)
}

# The dense penalty of the location equations from the model's own
# precisions: beta_prec I, each own-variance block's precision over its
# variance, Sigma^-1 (x) A over a correlated set's blocks.
dense_penalty <- function(model, state) {
  k <- model$p + model$q
  out <- matrix(0, k, k)
  diag(out)[seq_len(model$p)] <- beta_precision(model$priors)
  cols <- function(b) model$p + model$re[[b]]$first:model$re[[b]]$last
  in_set <- unlist(lapply(model$re_sets, `[[`, "blocks"))
  for (b in setdiff(seq_along(model$re), in_set)) {
    out[cols(b), cols(b)] <- as.matrix(model$re[[b]]$covariance$precision) / state$varcomp[b]
  }
  for (s in seq_along(model$re_sets)) {
    blocks <- model$re_sets[[s]]$blocks
    inv <- solve(state$sigma[[s]])
    A <- as.matrix(model$re[[blocks[1]]]$covariance$precision)
    for (k1 in seq_along(blocks)) {
      for (k2 in seq_along(blocks)) out[cols(blocks[k1]), cols(blocks[k2])] <- inv[k1, k2] * A
    }
  }
  out
}

# sum_i M_i' W_i M_i, densely, for weights one T x T matrix or n x T x T.
dense_data_precision <- function(model, w) {
  M <- lapply(seq_along(model$traits), function(t) as.matrix(trait_design(model, t)))
  out <- 0
  for (t in seq_along(M)) {
    for (s in seq_along(M)) {
      wts <- if (length(dim(w)) == 3L) w[, t, s] else rep(w[t, s], model$n)
      out <- out + crossprod(M[[t]], wts * M[[s]])
    }
  }
  out
}

row_weights <- function(R, n, seed) {
  set.seed(seed)
  Rinv <- solve(R)
  nt <- nrow(R)
  d <- matrix(rgamma(nt * n, 4, 4), n)
  w <- array(0, c(n, nt, nt))
  for (t in 1:nt) for (s in 1:nt) w[, t, s] <- sqrt(d[, t] * d[, s]) * Rinv[t, s]
  w
}

# The compiled solve against the plain-R recursion (a case per weights and
# start), the dense equations, and the checks of its input.
trait_cg_cases <- function(fx) {
  model <- fx$model
  state <- fx$state
  solver <- model$sampler$solver
  pen <- location_penalty(model, state)
  P <- pattern_precision(solver, pen$divisor)
  inv <- set_precisions(solver, pen)
  expect_equal(inv[[1]], solve(state$sigma[[1]]))
  sets <- trait_sets(solver, inv)
  k <- model$p + model$q
  nt <- length(model$traits)
  set.seed(5)
  b <- rnorm(k)
  Rinv <- solve(state$R)
  cases <- list(
    list(name = "one matrix of weights", w = Rinv, x = double(k), tol = 1e-10, max = 500L),
    list(name = "weights of each row", w = row_weights(state$R, model$n, 2), x = double(k),
         tol = 1e-10, max = 500L),
    list(name = "warm start", w = Rinv, x = rnorm(k), tol = 1e-8, max = 500L),
    list(name = "stopped at the most steps", w = Rinv, x = double(k), tol = 1e-14, max = 4L),
    list(name = "the diagonal alone", w = Rinv, x = double(k), tol = 1e-10, max = 500L,
         diagonal_only = TRUE))
  for (case in cases) {
    diagonal <- mt_diagonal(solver, P, inv, case$w)
    pairs <- if (isTRUE(case$diagonal_only)) list(integer(0), integer(0), double(0), double(0), double(0))
             else pair_blocks(solver, inv, case$w, diagonal)
    got <- native_trait_conjugate_gradients(P, sets, solver$rows, case$w, diagonal, pairs, b,
                                            case$x, case$tol, case$max)
    ref <- reference_trait_cg(P, sets, solver$rows, case$w, diagonal, pairs, b, case$x, case$tol,
                              case$max)
    expect_identical(got, ref, label = case$name)
  }
  # the diagonal and the solution are those of the dense equations
  for (w in list(Rinv, row_weights(state$R, model$n, 3))) {
    C <- dense_penalty(model, state) + dense_data_precision(model, w)
    expect_equal(mt_diagonal(solver, P, inv, w), diag(C), tolerance = 1e-13)
    pairs <- pair_blocks(solver, inv, w, diag(C))
    # the pairs' blocks are the inverse 2 x 2 blocks of C
    for (g in if (length(pairs[[1]])) c(1, 20, 40)) {
      at <- c(pairs[[1]][g], pairs[[2]][g]) + 1L
      expect_equal(unname(c(pairs[[3]][g], pairs[[4]][g], pairs[[5]][g])),
                   solve(C[at, at])[c(1, 2, 4)], tolerance = 1e-12)
    }
    if (nt > 2L) expect_length(pairs[[1]], 0L)
    cg <- native_trait_conjugate_gradients(P, sets, solver$rows, w, diag(C), pairs, b, double(k),
                                           1e-12, 2000L)
    expect_lt(cg$residual, 1e-12)
    expect_equal(cg$x, solve(C, b), tolerance = 1e-9)
  }
  expect_error(native_trait_conjugate_gradients(P, sets, solver$rows, Rinv[1, ], diag(C), pairs, b, double(k), 1e-8, 5L),
               sprintf("`weights` must have length %d \\(a %d x %d matrix\\) or %d", nt^2, nt, nt, 70 * nt^2))
  rows <- solver$rows
  rows$cols[3] <- as.integer(k)
  expect_error(native_trait_conjugate_gradients(P, sets, rows, Rinv, diag(C), pairs, b, double(k), 1e-8, 5L),
               "`cols` must hold 0-based columns")
  bad <- sets
  bad[[1]][[4]][2] <- as.integer(k)
  expect_error(native_trait_conjugate_gradients(P, bad, solver$rows, Rinv, diag(C), pairs, b, double(k), 1e-8, 5L),
               "starts must place each block")
}

test_that("the compiled conjugate gradients of several traits are the plain-R recursion to the last bit", {
  # two traits (the set's compiled pass for two blocks) and three (the
  # general pass)
  for (third in c(FALSE, TRUE)) trait_cg_cases(two_trait_animal(pen = TRUE, beta_prior_var = 10, third = third))
})

test_that("the conjugate-gradient draw of several traits solves the exactly perturbed equations", {
  # the same normals as the draw, the perturbed right-hand side built from
  # the dense equations, the pedigree's square root and chol(Sigma^-1),
  # then solved exactly: b ~ N(r, C), so its solution is N(C^-1 r, C^-1)
  cases <- list(
    list(name = "flat prior, one matrix of weights", pen = FALSE, beta = Inf, rows = FALSE),
    list(name = "proper prior, a pen term, weights of each row", pen = TRUE, beta = 10, rows = TRUE))
  for (case in cases) {
    fx <- two_trait_animal(pen = case$pen, beta_prior_var = case$beta)
    model <- fx$model
    state <- fx$state
    w <- if (case$rows) row_weights(state$R, model$n, 4) else mt_residual_weights(model, state)
    solver <- model$sampler$solver
    expect_s3_class(solver, "mt_iterative_solver")
    solver$tolerance <- 1e-11
    model$sampler$solver <- solver
    pen <- location_penalty(model, state)
    set.seed(9)
    loc <- mt_iterative_draw(solver, model, state, pen, w)
    # the reference, from the same stream
    set.seed(9)
    n <- model$n
    k <- model$p + model$q
    e1 <- matrix(rnorm(2 * n), n)
    U <- if (case$rows) NULL else chol(w)
    noise <- if (case$rows) {
      t(vapply(seq_len(n), function(i) as.vector(e1[i, ] %*% chol(w[i, , ])), double(2)))
    } else {
      e1 %*% U
    }
    Wz <- if (case$rows) t(vapply(seq_len(n), function(i) as.vector(w[i, , ] %*% state$z[i, ]), double(2)))
          else state$z %*% w
    Y <- Wz + noise
    b <- as.vector(Matrix::crossprod(trait_design(model, 1), Y[, 1]) +
                     Matrix::crossprod(trait_design(model, 2), Y[, 2]))
    bp <- beta_precision(model$priors)
    if (bp > 0) b[seq_len(model$p)] <- b[seq_len(model$p)] + sqrt(bp) * rnorm(model$p)
    cols <- function(t) model$p + model$re[[t]]$first:model$re[[t]]$last
    blocks <- model$re_sets[[1]]$blocks
    A <- as.matrix(model$re[[blocks[1]]]$covariance$precision)
    root <- as.matrix(precision_root(model$re[[blocks[1]]]$covariance))
    expect_equal(crossprod(root), A, tolerance = 1e-12, ignore_attr = TRUE)
    E <- matrix(rnorm(nrow(root) * 2), nrow(root)) %*% chol(solve(state$sigma[[1]]))
    V <- crossprod(root, E)
    for (j in 1:2) b[cols(blocks[j])] <- b[cols(blocks[j])] + V[, j]
    if (case$pen) b[cols(3)] <- b[cols(3)] + rnorm(length(cols(3))) / sqrt(state$varcomp[3])
    C <- dense_penalty(model, state) + dense_data_precision(model, w)
    exact <- solve(C, b)
    expect_equal(loc$theta, exact, tolerance = 1e-8, label = case$name)
    expect_equal(unname(loc$steps[3, 1]), 1)
    # the whole move: the effects, their predictor and the tally of the solve
    if (case$rows) next
    set.seed(9)
    moved <- mt_move_location(state, model)
    expect_identical(moved$theta, loc$theta)
    expect_equal(moved$eta, mt_linear_predictor(model, loc$theta))
    expect_identical(moved$cg[["solves"]], 1)
    expect_identical(moved$cg[["steps"]], unname(loc$steps[1, 1]))
  }
})

test_that("the rows' weights of the conjugate gradients are those the factor's equations take", {
  # the factor's joint equations under the rows' mixing weights D_i, and
  # the weights W_i = D_i^1/2 R^-1 D_i^1/2 of mt_residual_weights(), give
  # the same dense equations and right-hand side
  fx <- two_trait_animal(solver = "factor", pen = TRUE, beta_prior_var = 10)
  model <- fx$model
  state <- fx$state
  solver <- model$sampler$solver
  expect_s3_class(solver, "mt_sparse_solver")
  solver$M <- lapply(1:2, function(t) trait_design(model, t))
  pen <- location_penalty(model, state)
  set.seed(6)
  state$lambda <- matrix(rgamma(2 * model$n, 4, 4), model$n)
  w <- mt_residual_weights(model, state)
  expect_equal(w[5, , ], diag(sqrt(state$lambda[5, ])) %*% solve(state$R) %*% diag(sqrt(state$lambda[5, ])))
  eq <- mt_factor_equations(solver, model, state)
  C <- as.matrix(pattern_precision(eq$solver, pen$divisor, pen$cross, eq$coef))
  C[lower.tri(C)] <- t(C)[lower.tri(C)]
  expect_equal(C, dense_penalty(model, state) + dense_data_precision(model, w), tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_equal(eq$r, mt_right_side(model, weighted_rows(state$z, w)))
  U <- rows_cholesky(w)
  expect_equal(crossprod(U[7, , ]), w[7, , ])
  e <- matrix(rnorm(2 * model$n), model$n)
  expect_equal(noise_rows(e, w)[9, ], as.vector(e[9, ] %*% chol(w[9, , ])))
})

test_that("the solver of a multi-trait model is chosen by `solver` as for one trait", {
  cases <- list(list(solver = "auto", class = "mt_sparse_solver"),
                list(solver = "factor", class = "mt_sparse_solver"),
                list(solver = "iterative", class = "mt_iterative_solver"))
  for (case in cases) {
    model <- two_trait_animal(solver = case$solver)$model
    expect_s3_class(model$sampler$solver, case$class)
  }
  # the canonical form keeps its transformation under a factor, and takes
  # conjugate gradients when asked
  d <- two_trait_animal()$d
  f <- multi_trait_formulas(list(ease ~ 1 + (1 |h| pen), weight ~ 1 + (1 |h| pen)))
  canonical <- prepare_multi_trait(multi_trait_model(f, d), solver = "factor")
  expect_s3_class(canonical$sampler$solver, "canonical_solver")
  expect_s3_class(prepare_multi_trait(multi_trait_model(f, d), solver = "iterative")$sampler$solver,
                  "mt_iterative_solver")
  # without random terms the equations stay dense
  none <- prepare_multi_trait(multi_trait_model(multi_trait_formulas(list(ease ~ x, weight ~ 1)), d),
                              solver = "iterative")
  expect_s3_class(none$sampler$solver, "mt_dense_solver")
})

test_that("a two-trait animal model by conjugate gradients has the posterior of the factor's", {
  skip_on_cran()
  d <- two_trait_animal()$d
  ped <- random_pedigree(founders = 6, per_generation = 12, generations = 3, seed = 8)
  set.seed(31)
  # records with some signal: a shared animal effect and correlated residuals
  d$weight <- 30 + 3 * d$x + rnorm(nrow(d), sd = 3)
  fits <- lapply(c(iterative = "iterative", factor = "factor"), function(solver) {
    set.seed(17)
    suppressWarnings(ordinal_mcmc(list(ease ~ 1 + (1 |g| animal), weight ~ x + (1 |g| animal)),
                                  data = d, pedigree = list(animal = ped), iter = 2000, burnin = 300,
                                  chains = 2, verbose = FALSE, solver = solver))
  })
  expect_identical(fits$iterative$solver$method, "conjugate gradients")
  expect_identical(fits$iterative$solver$terms, c("animal:ease", "animal:weight"))
  expect_identical(fits$iterative$solver$unconverged, 0)
  expect_null(fits$factor$solver)
  expect_match(paste(utils::capture.output(print(fits$iterative)), collapse = "\n"),
               "Effects of animal:ease, animal:weight drawn by conjugate gradients")
  m <- lapply(fits, function(fit) as.matrix(fit$draws))
  se <- lapply(m, function(x) apply(x, 2, stats::sd) / sqrt(coda::effectiveSize(coda::mcmc(x))))
  z <- (colMeans(m$iterative) - colMeans(m$factor)) / sqrt(se$iterative^2 + se$factor^2)
  expect_lt(max(abs(z)), 4)
})
