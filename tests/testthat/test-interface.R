# The exported functions give exactly the kernels' results, and refuse bad
# input before anything is drawn.

expect_stream_unmoved <- function(expr, pattern) {
  set.seed(77)
  before <- .Random.seed
  expect_error(expr, pattern)
  expect_identical(.Random.seed, before)
}

set.seed(10)
n <- 12L
y <- rep(1:4, 3)
eta <- rnorm(n)
tau <- c(0, 0.7, 1.5)
sc <- runif(n, 0.5, 2)

test_that("the checked functions return exactly what the kernels return", {
  direct <- function(name, sd) {
    call_kernel(name, y, z = double(n), 1:4, 4L, 1L, 4L, n, prob = double(n),
                eta, tau, sd, loglik = 0)[c("z", "prob", "loglik")]
  }
  expect_same_draws(function() draw_liabilities(y, eta, tau, codes = 1:4, sigma2 = 2),
                    function() direct("acumN", 2))
  expect_same_draws(function() draw_liabilities(factor(y), eta, tau, link = "t", scale = sc),
                    function() direct("acumt", sc))
  tn <- c(0, 0.8, 1.4)
  expect_identical(
    category_probabilities(y, eta, tau, tn, codes = 1:4, link = "t", scale = sc),
    call_kernel("probtaut", y, prob = double(n), prob_new = double(n), 1:4, 4L,
                1L, 4L, n, eta, tau, tn, sc)[c("prob", "prob_new")])
  tt <- c(0, 0.7, 1.5, Inf)
  for (link in c("normal", "t")) {
    expect_same_draws(function() propose_thresholds(tt, 0.2, link = link),
                      function() c(ref_taun(c(0, 0, 0), tt, 0.2, 2), Inf))
  }
  tn <- c(0, 0.8, 1.4, Inf)
  expect_identical(unname(proposal_bounds(tt, tn, 0.2)),
                   matrix(ref_calcp(tt, tn, 0.2, 2L), 2))
  x <- matrix(rnorm(2 * n), n)
  z <- rnorm(n)
  expect_same_draws(function() draw_mixing_weights(z, 5, x, c(1, -1)),
                    function() ref_gslambda(double(n), 5, z, x, c(1, -1), n, 2))
  expect_same_draws(function() draw_mixing_weights(z, 5),
                    function() ref_gslambda(double(n), 5, z, 0, 0, n, 0))
  a <- crossprod(matrix(rnorm(36), 6))
  u <- rnorm(6)
  expect_same_draws(function() draw_variance_components(u, c(1, 4), c(3, 6), 2, 0.5, a),
                    function() ref_part(a, 6, u, double(2), 2, 0.5, 2, c(1, 4), c(3, 6)))
  m <- matrix(rnorm(12), 3)
  expect_identical(scale_column_blocks(m, c(2, 3), c(1, 2), c(2, 4)),
                   matrix(ref_vua(c(2, 3), m, c(2, 4), c(1, 2), 3, 2), 3))
  expect_same_draws(function() kernel_runif(4), function() runif(4))
  expect_same_draws(function() kernel_rgamma(3, 2, 0.5),
                    function() rgamma(3, 2, scale = 0.5))
})

test_that("unmatched codes are refused by the wrappers, left as given by the kernels", {
  expect_error(draw_liabilities(c(1, 9, 3), c(0, 0, 0), c(0, 1), codes = 1:3),
               "`y` must be category codes among `codes`; got 9 at position 2")
  expect_error(category_probabilities(c(1, 9), c(0, 0), c(0, 1), codes = 1:3),
               "got 9 at position 2")
  # the kernel itself leaves the outputs of such an observation as the
  # caller set them
  r <- native_liabilities("common", c(1L, 9L, 3L), 1:3, 3L, 1L, 3L, c(0, 0, 0), c(0, 1), 1,
                          z = rep(NA_real_, 3), prob = rep(NA_real_, 3))
  expect_true(is.na(r$z[2]) && is.na(r$prob[2]) && is.na(r$loglik))
  expect_false(anyNA(r$z[-2]))
})

test_that("bad input is refused before anything is drawn", {
  cases <- list(
    list(quote(draw_liabilities(as.character(y), eta, tau, codes = 1:4)), "`y` must be an integer vector"),
    list(quote(draw_liabilities(y, eta, tau)), "`codes` must be the category codes"),
    list(quote(draw_liabilities(y, eta[-1], tau, codes = 1:4)), "`eta` must be a numeric vector of length 12"),
    list(quote(draw_liabilities(y, eta, tau[-1], codes = 1:4)), "`tau` must be a numeric vector of length 3"),
    list(quote(draw_liabilities(y, eta, c(0, NA, 1), codes = 1:4)), "got NA at position 2"),
    list(quote(draw_liabilities(replace(y, 2, NA), eta, tau, codes = 1:4)), "without missing values"),
    list(quote(draw_liabilities(y + 0.5, eta, tau, codes = 1:4)), "whole numbers"),
    list(quote(draw_liabilities(y, eta, numeric(0), codes = 1L)), "`codes` must be an integer vector of length at least 2"),
    list(quote(draw_liabilities(y, eta, tau, codes = c(1, 2, 3, 2^40))), "32-bit range"),
    list(quote(draw_liabilities(y, eta, tau, codes = 1:4, sigma2 = -1)), "`sigma2` must be a positive finite number"),
    list(quote(draw_liabilities(y, eta, tau, codes = 1:4, link = "t")), "`scale` must be a numeric vector"),
    list(quote(draw_liabilities(y, eta, tau, codes = 1:4, link = "t", scale = -sc)), "positive standard deviations"),
    list(quote(draw_liabilities(y, eta, tau, codes = 1:4, link = "logit")), "should be one of"),
    list(quote(category_probabilities(y, eta, tau, tau[1:2], codes = 1:4)), "`tau_new` must be a numeric vector of length 3"),
    list(quote(propose_thresholds(1, 0.1)), "`tau` must be a numeric vector of length at least 2"),
    list(quote(propose_thresholds(c(0, 1, 2), 0)), "`sd_prop` must be a positive finite number"),
    list(quote(propose_thresholds(c(0, NaN, 2), 0.1)), "not NA or NaN"),
    list(quote(proposal_bounds(c(0, 1, 2), c(0, 1), 0.1)), "`tau_new` must be a numeric vector of length 3"),
    list(quote(draw_mixing_weights(1:3, 0)), "`df` must be a positive finite number"),
    list(quote(draw_mixing_weights(1:3, 4, matrix(1, 2, 2), 1:2)), "`x` must be a numeric matrix of 3 x any"),
    list(quote(draw_mixing_weights(1:3, 4, matrix(1, 3, 2), 1)), "`beta` must be a numeric vector of length 2"),
    list(quote(draw_mixing_weights(c(1, NA), 4)), "`z` must be a numeric vector of finite values"),
    list(quote(draw_variance_components(1:4, 1, 5)), "first\\[1\\]:last\\[1\\]. must be a range within 1..4"),
    list(quote(draw_variance_components(1:4, c(0, 2), c(1, 3))), "must be a range within 1..4"),
    list(quote(draw_variance_components(1:4, 1:2, 3)), "`last` must be an integer vector of length 2"),
    list(quote(draw_variance_components(1:4, 1, 4, ainv = diag(3))), "`ainv` must be a numeric matrix of 4 x 4"),
    list(quote(draw_variance_components(1:4, 1, 4, prior_shape = -3)), "every block's shape is positive"),
    list(quote(draw_variance_components(1:4, 1, 4, prior_scale = -1)), "`prior_scale` must be a non-negative number"),
    list(quote(scale_column_blocks(matrix(1, 2, 3), 2, 2, 4)), "must be a range within 1..3"),
    list(quote(scale_column_blocks(1:3, 2, 1, 1)), "`mat` must be a numeric matrix"),
    list(quote(scale_column_blocks(matrix(1, 2, 3), c(1, 2), 1, 1)), "`factor` must be a numeric vector of length 1"),
    list(quote(kernel_runif(-1)), "`n` must be a whole number at least 0"),
    list(quote(kernel_rgamma(2, 0)), "`shape` must be a positive finite number")
  )
  for (case in cases) {
    expect_stream_unmoved(eval(case[[1]]), case[[2]])
  }
})

test_that("random arguments either return or raise an R error", {
  set.seed(2718)
  random_value <- function() {
    len <- sample(c(0:4, 12), 1)
    switch(sample(8, 1),
           rnorm(len), sample(-3:6, len, TRUE), as.character(seq_len(len)),
           rep(NA_real_, len), c(Inf, -Inf, NaN)[seq_len(min(len, 3))],
           matrix(rnorm(len * 2), len), NULL, 2^31 + seq_len(len))
  }
  funs <- list(
    function(a) draw_liabilities(a[[1]], a[[2]], a[[3]], codes = a[[4]],
                                 link = sample(c("normal", "t"), 1), scale = a[[5]]),
    function(a) category_probabilities(a[[1]], a[[2]], a[[3]], a[[4]], codes = a[[5]]),
    function(a) propose_thresholds(a[[1]], a[[2]], link = sample(c("normal", "t"), 1)),
    function(a) proposal_bounds(a[[1]], a[[2]], a[[3]]),
    function(a) draw_mixing_weights(a[[1]], a[[2]], a[[3]], a[[4]]),
    function(a) draw_variance_components(a[[1]], a[[2]], a[[3]], ainv = a[[4]]),
    function(a) scale_column_blocks(a[[1]], a[[2]], a[[3]], a[[4]])
  )
  outcomes <- character(0)
  for (i in seq_len(3000)) {
    f <- funs[[sample(length(funs), 1)]]
    args <- replicate(5, random_value(), simplify = FALSE)
    res <- tryCatch({ f(args); "returned" }, error = function(e) "error")
    outcomes[i] <- res
  }
  expect_setequal(unique(outcomes), c("returned", "error"))
  expect_length(outcomes, 3000)
})
