run_gslambda <- function(lambda, nu, z, x, beta, n, p) {
  call_kernel("gslambda_", lambda = as.double(lambda), as.double(nu),
              as.double(z), as.double(x), as.double(beta), as.integer(n),
              as.integer(p))$lambda
}

test_that("mixing weights match the plain-R model", {
  set.seed(21)
  x <- matrix(rnorm(12), 6, 2)
  cases <- list(
    list(nu = 4, z = rnorm(6), x = x, beta = c(0.5, -1), n = 6, p = 2),
    list(nu = 3, z = c(1, 0), x = 0, beta = 0, n = 2, p = 0),     # no design
    list(nu = 7, z = rnorm(2), x = c(1, 2, 3, 4), beta = c(0.3, 0.7), n = 2, p = 2),
    list(nu = 2, z = double(0), x = 0, beta = 0, n = 0, p = 1),
    list(nu = 2, z = 1, x = 0, beta = 0, n = -2, p = 1)
  )
  for (cs in cases) {
    start <- rep(-1, max(cs$n, 1))
    expect_same_draws(
      function() run_gslambda(start, cs$nu, cs$z, cs$x, cs$beta, cs$n, cs$p),
      function() c(ref_gslambda(start[seq_len(max(cs$n, 0))], cs$nu, cs$z, cs$x,
                                cs$beta, cs$n, cs$p),
                   start[seq_along(start) > cs$n]),
      seed = 22)
  }
  # nu = 3 with residuals 1 and 0: shape 2, scales 0.5 and 2/3
  set.seed(23)
  got <- run_gslambda(c(0, 0), 3, c(1, 0), 0, 0, 2L, 0L)
  set.seed(23)
  expect_identical(got, c(rgamma(1, 2, scale = 0.5), rgamma(1, 2, scale = 1 / 1.5)))
})

run_part <- function(ainv, u, a0, b0, first, last, nblock = length(first),
                     start = rep(-1, max(nblock, 1))) {
  call_kernel("part_", as.double(ainv), as.integer(length(u)), as.double(u),
              varcomp = as.double(start), as.double(a0), as.double(b0),
              as.integer(nblock), as.integer(first), as.integer(last))$varcomp
}

test_that("variance components match the plain-R model over a table of blocks", {
  set.seed(31)
  q <- 7
  a <- crossprod(matrix(rnorm(q * q), q))
  u <- rnorm(q)
  cases <- list(
    "two blocks" = list(first = c(1, 4), last = c(3, 7)),
    "one effect" = list(first = 5, last = 5),
    "empty block" = list(first = c(3, 6), last = c(2, 7)),
    "overlap, out of order" = list(first = c(4, 1, 2), last = c(7, 3, 5)),
    "no blocks" = list(first = integer(0), last = integer(0))
  )
  for (cs in cases) {
    nb <- length(cs$first)
    start <- rep(-1, max(nb, 1))
    expect_same_draws(
      function() run_part(a, u, 1.5, 0.7, cs$first, cs$last, nb, start),
      function() c(ref_part(a, q, u, start[seq_len(nb)], 1.5, 0.7, nb,
                            cs$first, cs$last), start[seq_along(start) > nb]),
      seed = 32)
  }
})

test_that("variance-component shapes and scales are the documented ones", {
  # first 4, last 6, prior (1, 1), quadratic form 2: shape 2.5, scale 0.5
  u <- c(0, 0, 0, 1, 0, 0)
  a <- diag(c(1, 1, 1, 2, 1, 1))
  set.seed(33)
  got <- run_part(a, u, 1, 1, 4L, 6L)
  set.seed(33)
  expect_identical(got, 1 / rgamma(1, shape = 2.5, scale = 0.5))
  # an empty block is drawn from the prior alone, and still takes its draw
  set.seed(34)
  got <- run_part(a, u, 2, 3, c(3L, 1L), c(1L, 1L))
  set.seed(34)
  expect_identical(got, 1 / c(rgamma(1, 2, scale = 1 / 3),
                              rgamma(1, 2.5, scale = 1 / 3)))
  # elements outside every diagonal block are never read
  set.seed(35)
  q <- 6
  a <- crossprod(matrix(rnorm(q * q), q))
  u <- rnorm(q)
  set.seed(36); base <- run_part(a, u, 1, 1, c(1L, 4L), c(3L, 6L))
  a[1, 5] <- 1e6
  a[6, 2] <- NaN
  set.seed(36); changed <- run_part(a, u, 1, 1, c(1L, 4L), c(3L, 6L))
  expect_identical(base, changed)
})

test_that("column-block scaling matches the plain-R model", {
  m <- matrix(as.double(1:12), 3)
  cases <- list(
    list(factor = c(2, 10), first = c(1, 2), last = c(2, 4), nrow = 3),  # overlap
    list(factor = 5, first = 3, last = 2, nrow = 3),                      # empty
    list(factor = 5, first = 1, last = 4, nrow = 0),
    list(factor = double(0), first = integer(0), last = integer(0), nrow = 3)
  )
  for (cs in cases) {
    got <- call_kernel("vua_", as.double(cs$factor), mat = m, as.integer(cs$last),
                       as.integer(cs$first), as.integer(cs$nrow), "anything",
                       length(cs$first))$mat
    expect_identical(got, ref_vua(cs$factor, m, cs$last, cs$first, cs$nrow,
                                  length(cs$first)))
  }
  # nrow 2, one block on columns 2..3: storage positions 2 to 5 (0-based) scaled
  v <- as.double(1:8)
  got <- call_kernel("vua_", 10, mat = v, 3L, 2L, 2L, list(), 1L)$mat
  expect_identical(got, c(1, 2, 30, 40, 50, 60, 7, 8))
})
