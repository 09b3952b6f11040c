# The compiled vector work of src/sampler_vectors.cpp against the R
# expressions it stands in for: identical doubles, so that the draws do not
# change.  The references are the moves' R code as it was before.

# The stretch moves' R references: the liabilities' relative positions,
# the liabilities back from them, and the threshold and intercept stretch
# sums.
reference_relative <- function(sp, K, z, tau) {
  ym <- sp$middle_category
  lower <- tau[ym - 1L]
  list(r = (z[sp$middle_index] - lower) / (tau[ym] - lower),
       d = z[sp$top_index] - tau[K - 1L])
}

reference_absolute <- function(sp, K, rel, tau, z) {
  ym <- sp$middle_category
  lower <- tau[ym - 1L]
  z[sp$middle_index] <- lower + rel$r * (tau[ym] - lower)
  z[sp$top_index] <- tau[K - 1L] + rel$d
  z
}

reference_stretch_sums <- function(sp, K, rel, eta, w) {
  mid <- sp$middle_index
  r <- rel$r
  em <- eta[mid]
  ends <- sp$middle_ends
  segment_sums <- function(v) diff(c(0, cumsum(v)[ends]))
  scalar_w <- length(w) == 1L
  wm <- if (scalar_w) w else w[mid]
  wr <- wm * r
  s_w <- if (scalar_w) w * sp$n_by_category[-c(1L, K)] else segment_sums(wm)
  s_wr <- segment_sums(wr)
  s_wrr <- segment_sums(wr * r)
  s_wre <- segment_sums(wr * em)
  s_we <- if (scalar_w) w * segment_sums(em) else segment_sums(wm * em)
  top <- sp$top_index
  wt <- if (scalar_w) rep.int(w, length(top)) else w[top]
  list(sums = unname(rbind(0, cbind(s_wrr, s_wr - s_wrr, s_w - 2 * s_wr + s_wrr, s_wre, s_we - s_wre))),
       top_w = sum(wt), top_b = sum(wt * (rel$d - eta[top])))
}

reference_intercept_sums <- function(sp, z, eta, w, r) {
  first <- sp$first_index
  second <- sp$second_index
  w1 <- if (length(w) == 1L) w else w[first]
  w2 <- (if (length(w) == 1L) w else w[second]) * (1 - r)
  c(if (length(w) == 1L) 0 else sum(w1), sum(w2 * (1 - r)),
    sum(w1 * (z[first] - eta[first])), sum(w2 * (z[second] - eta[second])))
}

# Liabilities inside their categories' intervals under thresholds tau,
# predictors and weights on scales from 10^-3 to 10^3.
stretch_case <- function(K, n, seed, weights) {
  set.seed(seed)
  tau <- c(0, cumsum(stats::runif(K - 2L, 0.2, 1.5)))
  y <- c(seq_len(K), sample.int(K, n - K, TRUE))
  edges <- c(-5, tau, tau[K - 1L] + 5)
  z <- stats::runif(n, edges[y], edges[y + 1L])
  list(K = K, tau = tau, z = z, sp = category_indices(y, K),
       eta = stats::rnorm(n) * 10^stats::runif(1, -1, 1),
       w = if (weights == "one") 1.7 else stats::rgamma(n, 2) * 10^stats::runif(n, -3, 3))
}

test_that("the stretch sums, intercept sums and write-back are the R expressions' doubles", {
  cases <- expand.grid(K = c(3L, 4L, 7L), weights = c("one", "each"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- stretch_case(cases$K[i], 400, i, cases$weights[i])
    label <- sprintf("K = %d, %s weight", cs$K, cases$weights[i])
    sp <- cs$sp
    model <- list(sampler = sp, K = cs$K)
    rel <- reference_relative(sp, cs$K, cs$z, cs$tau)
    expect_identical(stretch_sums(model, cs$z, cs$tau, cs$eta, cs$w),
                     reference_stretch_sums(sp, cs$K, rel, cs$eta, cs$w), label = label)
    expect_identical(native_intercept_stretch_sums(sp, cs$z, cs$eta, cs$tau, cs$w),
                     reference_intercept_sums(sp, cs$z, cs$eta, cs$w,
                                              rel$r[seq_along(sp$second_index)]), label = label)
    # new thresholds: shifted above the first and stretched
    to <- c(0, cs$tau[-1L] * stats::runif(cs$K - 2L, 0.5, 2) + 0.3)
    to[-1L] <- sort(to[-1L])
    expect_identical(native_stretch_write_back(sp, cs$K, cs$z, cs$tau, to),
                     reference_absolute(sp, cs$K, rel, to, cs$z), label = label)
  }
})

test_that("residual level sums, predictor updates and the residual sum of squares are R's", {
  set.seed(41)
  n <- 500
  z <- stats::rnorm(n, 0, 3)
  eta <- stats::rnorm(n)
  size <- 12L
  index <- sample(c(1:9, 11L), n, TRUE)     # levels 10 and 12 without records
  u <- stats::rnorm(size)
  change <- stats::rnorm(size) * 1e-3
  slope <- stats::rnorm(n) * 10^stats::runif(n, -2, 2)
  weights <- list(one = 0.8, each = stats::rgamma(n, 3))
  for (wname in names(weights)) {
    w <- weights[[wname]]
    for (xname in c("intercept", "slope")) {
      x <- if (xname == "slope") slope else NULL
      xr <- if (is.null(x)) 1 else x
      label <- paste(wname, "weight,", xname)
      r <- z - eta + u[index] * xr
      term <- term_predictors(list(list(first = 1L, last = size, index = index, size = size)))[[1]]
      expect_identical(native_residual_level_sums(z, eta, u, index, x, w, size),
                       level_sums(term, w * xr * r), label = label)
      expect_identical(native_predictor_update(eta, change, index, x),
                       eta + change[index] * xr, label = label)
    }
    expect_identical(native_residual_square_sum(z, eta, w), sum(w * (z - eta)^2), label = wname)
  }
})

# M theta and M'v as R forms them, term by term.
reference_design_product <- function(sp, theta) {
  eta <- if (sp$p) as.vector(sp$X %*% theta[seq_len(sp$p)]) else double(nrow(sp$X))
  for (term in sp$terms) {
    u <- theta[sp$p + term$index + (term$first - 1L)]
    eta <- eta + (if (is.null(term$x)) u else u * term$x)
  }
  eta
}

reference_design_crossprod <- function(sp, v) {
  c(if (sp$p) as.vector(crossprod(sp$X, v)),
    unlist(lapply(sp$terms, function(term) level_sums(term, if (is.null(term$x)) v else term$x * v))))
}

test_that("the design's product and weighted cross-product are R's doubles", {
  set.seed(43)
  n <- 700
  slope <- stats::rnorm(n) * 10^stats::runif(n, -2, 2)
  re <- list(list(first = 1L, last = 15L, size = 15L, index = sample(c(1:13, 15L), n, TRUE)),
             list(first = 16L, last = 23L, size = 8L, index = sample(8L, n, TRUE), x = slope))
  designs <- list(
    fixed = list(X = cbind(1, stats::rnorm(n), stats::rexp(n) * 1e3), p = 3L, q = 0L, re = list()),
    mixed = list(X = cbind(1, stats::rnorm(n)), p = 2L, q = 23L, re = re),
    random_only = list(X = matrix(0, n, 0), p = 0L, q = 23L, re = re))
  for (name in names(designs)) {
    sp <- location_design(designs[[name]])
    expect_true(native_design_ready(sp), label = name)
    theta <- stats::rnorm(sp$p + sp$q, 0, 2)
    z <- stats::rnorm(n, 1, 3)
    expect_identical(design_product(sp, theta), reference_design_product(sp, theta), label = name)
    for (w in list(0.7, stats::rgamma(n, 2))) {
      expect_identical(weighted_design_crossprod(sp, z, w),
                       reference_design_crossprod(sp, w * z), label = name)
    }
    # non-finite values are summed as R sums them
    theta[1L] <- NA
    expect_identical(design_product(sp, theta), reference_design_product(sp, theta), label = name)
    z[2L] <- Inf
    expect_identical(weighted_design_crossprod(sp, z, 0.5),
                     reference_design_crossprod(sp, 0.5 * z), label = name)
  }
})

# The log-likelihood of the categories: each probability on the side of
# its tail where it keeps its digits, in logarithms deep in a tail.
reference_category_loglik <- function(y, tau, m, s) {
  cut <- c(-Inf, tau, Inf)
  a <- (cut[y] - m) / s
  b <- (cut[y + 1L] - m) / s
  upper <- a > 0
  p <- ifelse(upper, stats::pnorm(a, lower.tail = FALSE) - stats::pnorm(b, lower.tail = FALSE),
              stats::pnorm(b) - stats::pnorm(a))
  deep <- !(p > 1e-300)
  la <- ifelse(upper, stats::pnorm(a, lower.tail = FALSE, log.p = TRUE), stats::pnorm(b, log.p = TRUE))
  lb <- ifelse(upper, stats::pnorm(b, lower.tail = FALSE, log.p = TRUE), stats::pnorm(a, log.p = TRUE))
  sum(ifelse(deep, la + log1p(-exp(lb - la)), log(p)))
}

test_that("the categories' log-likelihood is that of R's normal distribution function", {
  set.seed(44)
  n <- 400L
  tau <- c(0, 0.7, 1.1, 2.4)
  y <- sample(1:5, n, TRUE)
  eta <- stats::rnorm(n, 0.8, 2)
  # far tails on both sides: erfc underflows, the logarithms take over;
  # probabilities near 1e-160 and 1e-190, too small for the running products
  eta[1:8] <- c(-45, 45, -9, 9, -60, 60, 27, -27)
  y[1:8] <- c(5L, 1L, 5L, 1L, 3L, 3L, 1L, 5L)
  delta <- stats::rnorm(n, 0, 0.3)
  sds <- list(unit = NULL, one = 1.7, each = 1 / sqrt(stats::rgamma(n, 2, 2)))
  for (name in names(sds)) {
    sd <- sds[[name]]
    s <- if (is.null(sd)) 1 else sd
    expect_equal(native_category_loglik(y, tau, eta, NULL, sd),
                 reference_category_loglik(y, tau, eta, s), tolerance = 1e-13, label = name)
    expect_equal(native_category_loglik(y, tau, eta, delta, sd),
                 reference_category_loglik(y, tau, eta + delta, s), tolerance = 1e-13, label = name)
  }
  # two categories: one cut point
  expect_equal(native_category_loglik(c(1L, 2L, 2L), 0, c(-0.3, 0.2, 5)),
               sum(stats::pnorm(c(0.3, 0.2, 5), log.p = TRUE)), tolerance = 1e-14)
  # thresholds out of order give no probability
  expect_identical(native_category_loglik(3L, c(0, 1, 0.5), 0), NaN)
  expect_error(native_category_loglik(6L, tau, 0), "outside")
  expect_error(native_category_loglik(1:2, tau, 0), "one entry per observation")
})

test_that("the fixed design's product is R's", {
  set.seed(45)
  X <- cbind(1, stats::rnorm(300), stats::rexp(300))
  sp <- location_design(list(X = X, p = 3L, q = 0L, re = list()))
  b <- c(0.3, -1e-3, 2)
  expect_identical(fixed_product(sp, b), as.vector(X %*% b))
  expect_identical(fixed_product(sp, c(NA, 1, 1)), as.vector(X %*% c(NA, 1, 1)))
})

test_that("the WAIC sums are those of R's vector operations", {
  reference_waic_update <- function(acc, p) {
    lp <- log(p)
    if (acc$m == 0) acc$shift <- lp
    acc$m <- acc$m + 1
    acc$sum_p <- acc$sum_p + p
    d <- lp - acc$shift
    acc$s1 <- acc$s1 + d
    acc$s2 <- acc$s2 + d * d
    acc
  }
  set.seed(46)
  n <- 300
  ours <- reference <- waic_start(n)
  for (draw in 1:4) {
    p <- stats::runif(n)^3
    ours <- native_waic_update(ours, p)
    reference <- reference_waic_update(reference, p)
    expect_identical(ours, reference, label = paste("draw", draw))
  }
  # the record's own sums, updated in place: the same doubles, and sums
  # held elsewhere too (a snapshot's contents, a fit's) keep their values
  rec <- new.env()
  rec$waic <- waic_start(n)
  reference <- waic_start(n)
  set.seed(47)
  for (draw in 1:5) {
    p <- stats::runif(n)^3
    if (draw == 3) {
      held <- rec$waic
      held_values <- lapply(held, function(v) v + 0)
    }
    waic_update_in(rec, p)
    reference <- reference_waic_update(reference, p)
  }
  # (read only here: reading the sums makes them shared, and the next
  # update copies them)
  expect_identical(rec$waic, reference)
  expect_identical(held, held_values)
  snapshot <- list(waic = rec$waic)
  kept <- lapply(snapshot$waic, function(v) v + 0)
  waic_update_in(rec, p)
  expect_identical(snapshot$waic, kept)
  expect_identical(rec$waic, reference_waic_update(reference, p))
})

test_that("the t link's interval probabilities are R's Student-t distribution's", {
  # (no interval narrow enough for the difference of two values near 0.5
  # to lose digits in both)
  x <- c(-Inf, -300, -40, -7.5, -2, -0.6, -0.01, 0, 0.02, 0.3, 1.1, 3.2, 9, 60, 800, Inf)
  pairs <- expand.grid(lo = x, hi = x)
  pairs <- pairs[pairs$lo < pairs$hi, ]
  reference <- function(lo, hi, df) {
    ifelse(lo > 0, stats::pt(lo, df, lower.tail = FALSE) - stats::pt(hi, df, lower.tail = FALSE),
           stats::pt(hi, df) - stats::pt(lo, df))
  }
  for (df in c(1, 2, 3, 4, 5, 6, 7, 10, 31, 60)) {
    ours <- native_t_interval_prob(pairs$lo, pairs$hi, df)
    theirs <- reference(pairs$lo, pairs$hi, df)
    # every probability to its own relative precision, the tiny ones too
    expect_lt(max(abs(ours - theirs) / theirs), 1e-12, label = paste("df", df))
  }
})

test_that("the sampler's .Call of the kernels gives their .C results and stream", {
  set.seed(48)
  n <- 400L
  K <- 5L
  y <- sample.int(K, n, TRUE)
  y[3] <- 9L  # a code outside the categories: z and prob keep their start
  eta <- rnorm(n)
  tau <- c(0, 0.4, 1.1, 2)
  sd <- exp(rnorm(n, 0, 0.3))
  rows <- tau + matrix(rnorm(4 * n, 0, 0.05), 4)
  rows <- apply(rows, 2, sort)
  rows[1, ] <- 0
  start <- rnorm(n)
  calls <- list(
    common = list(function() native_liabilities("common", y, 1:K, K, 1L, K, eta, tau, 1.3,
                                                z = start, prob = eta),
                  function() sampler_liabilities("common", y, 1:K, K, 1L, K, eta, tau, 1.3,
                                                 z = start, prob = eta)),
    per_observation = list(
      function() native_liabilities("per_observation", y, 1:K, K, 1L, K, eta, tau, sd,
                                    z = start, prob = eta),
      function() sampler_liabilities("per_observation", y, 1:K, K, 1L, K, eta, tau, sd,
                                     z = start, prob = eta)),
    rows = list(function() native_row_liabilities(y, 1:K, K, 1L, K, eta, rows, sd,
                                                  z = start, prob = eta),
                function() sampler_row_liabilities(y, 1:K, K, 1L, K, eta, rows, sd,
                                                   z = start, prob = eta)),
    two_sets_common = list(
      function() native_two_set_probabilities("common", y, 1:K, K, 1L, K, eta, tau,
                                              tau + 0.1, NULL, prob = start, prob_new = eta),
      function() sampler_two_set_probabilities("common", y, 1:K, K, 1L, K, eta, tau,
                                               tau + 0.1, NULL, prob = start, prob_new = eta)),
    two_sets_scaled = list(
      function() native_two_set_probabilities("per_observation", y, 1:K, K, 1L, K, eta, tau,
                                              tau + 0.1, sd, prob = start, prob_new = eta),
      function() sampler_two_set_probabilities("per_observation", y, 1:K, K, 1L, K, eta,
                                               tau, tau + 0.1, sd, prob = start,
                                               prob_new = eta)),
    weights = list(function() native_mixing_weights(double(n), 4, start, eta, 1, n, 1L),
                   function() sampler_mixing_weights(4, start, eta, 1, 1L)),
    weights_design = list(
      function() native_mixing_weights(double(n), 4, start, cbind(1, eta), c(0.2, 1), n, 2L),
      function() sampler_mixing_weights(4, start, cbind(1, eta), c(0.2, 1), 2L))
  )
  for (case in names(calls)) {
    set.seed(49)
    via_c <- calls[[case]][[1]]()
    seed_c <- .Random.seed
    set.seed(49)
    via_call <- calls[[case]][[2]]()
    if (is.list(via_c)) via_c <- via_c[names(via_call)]
    expect_identical(via_call, via_c, label = case)
    expect_identical(.Random.seed, seed_c, label = paste(case, "stream"))
  }
  expect_error(sampler_liabilities("common", y, 1:K, K, 1L, K, eta[-1], tau, 1, z = start,
                                   prob = eta), "`eta` must have length 400 \\(one per observation\\), got 399")
})

test_that("the threshold step's log-ratio sum is R's sum(log(a / b))", {
  set.seed(50)
  a <- runif(500)
  b <- runif(500)
  for (case in list(list(a, b), list(c(a, 0), c(b, 1)), list(c(a, -1), c(b, 1)),
                    list(c(1e-300, 1), c(1e300, 1e-300)), list(double(), double()))) {
    expect_identical(native_log_ratio_sum(case[[1]], case[[2]]),
                     suppressWarnings(sum(log(case[[1]] / case[[2]]))))
  }
})

test_that("the equations' penalty values and a term's u'Au are R's doubles", {
  set.seed(53)
  x <- rnorm(50) * 10^runif(50, -3, 3)
  at <- sort(sample(50, 30))
  values <- rnorm(30)
  block <- sample(1:3, 30, TRUE)
  for (divisor in list(c(0.3, 2, 1e-8), c(Inf, 0.5, 0))) {
    ref <- x
    ref[at] <- ref[at] + values / divisor[block]
    expect_identical(native_penalty_values(x, at, values, block, divisor), ref)
  }
  expect_error(native_penalty_values(x, c(at[-1], 51L), values, block, c(1, 1, 1)), "out of range")
  # the pedigree precision of a term, u spread over magnitudes
  ped <- random_pedigree(founders = 30, per_generation = 100, generations = 4, seed = 9)
  A <- pedigree_ainv(ped)
  for (scale in c(1, 1e-150, 1e150)) {
    u <- rnorm(nrow(A)) * 10^runif(nrow(A), -4, 4) * scale
    expect_identical(native_symmetric_quad_form(A, u), sum(u * as.vector(A %*% u)), label = scale)
  }
  # the product needs an upper triangle: a lower one is refused
  lower <- methods::as(Matrix::forceSymmetric(A, "L"), "CsparseMatrix")
  k <- nrow(A)
  expect_error(native_conjugate_gradients(lower@p, lower@i, lower@x, rep(1, k), rnorm(k), double(k),
                                          1e-6, 5L),
               "not an upper triangle")
})

test_that("the compiled helpers refuse wrong lengths and indices out of range, naming the argument", {
  call <- function(name, ...) .Call(name, ..., PACKAGE = "Quillomarex")
  n <- 6L
  K <- 4L
  y <- c(1L, 2L, 3L, 4L, 2L, 3L)
  sp <- category_indices(y, K)
  tau <- c(0, 0.5, 1.2)
  z <- c(-0.5, 0.2, 0.8, 2, 0.3, 1)
  eta <- rep(0.1, n)
  index <- c(1L, 2L, 3L, 1L, 2L, 3L)
  stretch <- function(...) {
    a <- modifyList(list(z = z, eta = eta, tau = tau, w = 1, middle_index = sp$middle_index,
                         middle_category = sp$middle_category, middle_ends = sp$middle_ends,
                         top_index = sp$top_index), list(...))
    do.call(call, c("stretch_sums_call", unname(a)))
  }
  X <- cbind(1, seq_len(n) / 10)
  design <- function(idx = list(index), xs = list(NULL), offset = 2L, sizes = 3L, theta = rep(0.1, 5))
    call("design_product_call", X, theta, 2L, idx, xs, offset, sizes)
  crossprod_of <- function(zs = rep(1, n), w = 1, sizes = 3L)
    call("design_crossprod_call", X, zs, w, 2L, list(index), list(NULL), sizes)
  # a 3 x 3 diagonal of three stored entries
  C <- methods::as(Matrix::forceSymmetric(Matrix::sparseMatrix(i = 1:3, j = 1:3, x = c(2, 3, 4)), "U"),
                   "CsparseMatrix")
  cg <- function(colptr = C@p, rowind = C@i, values = C@x, diagonal = rep(2.5, 3), b = c(1, 2, 3),
                 x = double(3))
    native_conjugate_gradients(colptr, rowind, values, diagonal, b, x, 1e-8, 10L)
  plan <- cholesky_plan(C, Matrix::Cholesky(C, perm = TRUE, LDL = FALSE, super = FALSE))
  chol_draw <- function(...) native_cholesky_draw(modifyList(plan, list(...)), C@x, c(1, 2, 3), c(0, 0, 0))
  work <- covariance_work(known_precision_covariance(C))
  upper <- upper_triangle_work(chol(as.matrix(C)))
  liab <- function(kernel = 0L, codes = 1:K, ncat = K, tau_ = tau, sd = 1, zs = z, prob = z)
    call("liabilities_call", kernel, y, codes, K, 1L, ncat, eta, tau_, sd, zs, prob)
  cases <- list(
    list(quote(stretch(eta = eta[-1])), "`eta` must have length 6 (one per observation, as `z`), got 5"),
    list(quote(stretch(w = c(1, 2))), "`w` must have length 1 or 6"),
    list(quote(stretch(middle_index = c(sp$middle_index[-1], 7L))),
         "`middle_index` must hold observations, from 1 to 6; got 7 at position 4"),
    list(quote(stretch(middle_index = replace(sp$middle_index, 2, NA))), "got NA at position 2"),
    list(quote(stretch(middle_category = replace(sp$middle_category, 1, 4L))),
         "`middle_category` must hold middle categories, between two thresholds, from 2 to 3; got 4"),
    list(quote(stretch(middle_category = sp$middle_category[-1])),
         "`middle_category` must have length 4 (one per entry of `middle_index`), got 3"),
    list(quote(stretch(middle_ends = c(2L, 9L))), "`middle_ends` must hold ends"),
    list(quote(stretch(top_index = 0L)), "`top_index` must hold observations, from 1 to 6; got 0"),
    list(quote(native_intercept_stretch_sums(sp, z, eta, 0, 1)),
         "`tau` must hold at least the two thresholds of the second category"),
    list(quote(native_intercept_stretch_sums(replace(sp, "first_index", list(99L)), z, eta, tau, 1)),
         "`first_index` must hold observations, from 1 to 6; got 99"),
    list(quote(native_stretch_write_back(sp, K, z, tau, tau[-1])), "`to` must have length 3"),
    list(quote(native_stretch_write_back(replace(sp, "top_index", list(-1L)), K, z, tau, tau)),
         "`top_index` must hold observations"),
    list(quote(native_residual_level_sums(z, eta, c(1, 2), index, NULL, 1, 3L)),
         "`u` must have length 3 (one effect per level), got 2"),
    list(quote(native_residual_level_sums(z, eta, c(1, 2, 3), index[-1], NULL, 1, 3L)),
         "`index` must have length 6 (one level per observation), got 5"),
    list(quote(native_residual_level_sums(z, eta, c(1, 2, 3), index, c(1, 2), 1, 3L)),
         "`x` must have length 1 or 6"),
    list(quote(native_residual_level_sums(z, eta, double(0), index, NULL, 1, -1L)),
         "`levels` must be a whole number of at least 0"),
    list(quote(native_predictor_update(eta, c(1, 2), index, NULL)),
         "`index` must hold levels, one per entry of `change`, from 1 to 2; got 3 at position 3"),
    list(quote(native_predictor_update(eta, c(1, 2, 3), index[-6], NULL)), "`index` must have length 6"),
    list(quote(native_residual_square_sum(z, eta, rep(1, 5))), "`w` must have length 1 or 6"),
    list(quote(native_residual_square_sum(z[-1], eta, 1)), "`eta` must have length 5"),
    list(quote(native_penalty_values(z, c(1L, 2L), c(1, 2), 1L, 1)),
         "`block` must have length 2 (one per entry of `at`), got 1"),
    list(quote(native_penalty_values(z, c(1L, 7L), c(1, 2), c(1L, 1L), 1)),
         "`at` must hold positions in `x` (out of range otherwise), from 1 to 6; got 7"),
    list(quote(native_penalty_values(z, c(1L, 2L), c(1, 2), c(1L, 2L), 1)),
         "`block` must hold blocks"),
    list(quote(native_log_ratio_sum(c(1, 2), 1)), "`b` must have length 2"),
    list(quote(design(idx = list(index[-1]))), "`index[[1]]` must be an integer vector of length 6"),
    list(quote(design(xs = list(c(1, 2)))), "`x[[1]]` must be NULL or a double vector of length 6"),
    list(quote(design(xs = list())), "`x` must have length 1"),
    list(quote(design(idx = list(replace(index, 5, 4L)))),
         "`a term's index` must hold levels of the term, from 1 to 3; got 4 at position 5"),
    list(quote(design(theta = rep(0.1, 4))), "term 1's effects (`offset` 2, `sizes` 3) must lie within the 4 entries"),
    list(quote(design(sizes = integer(0))), "`sizes` must have length 1 (one per random term), got 0"),
    list(quote(call("design_product_call", X, rep(0.1, 5), 3L, list(), list(), integer(0), integer(0))),
         "`X` must have p = 3 columns"),
    list(quote(crossprod_of(zs = rep(1, 5))), "`z` must have length 6 (one per row of `X`), got 5"),
    list(quote(crossprod_of(w = c(1, 2))), "`w` must have length 1 or 6"),
    list(quote(crossprod_of(sizes = c(3L, 3L))), "`sizes` must have length 1"),
    list(quote(native_category_loglik(c(1L, 5L), tau, c(0, 0))),
         "`y` must hold categories (one outside otherwise), from 1 to 4; got 5 at position 2"),
    list(quote(native_category_loglik(c(1L, 2L), tau, c(0, 0), delta = 1)), "`delta` must have length 2"),
    list(quote(native_category_loglik(c(1L, 2L), tau, c(0, 0), sd = c(1, 1, 1))), "`sd` must have length 1 or 2"),
    list(quote(native_waic_update(replace(waic_start(3), "s1", list(double(2))), c(0.1, 0.2, 0.3))),
         "`s1` must have length 3"),
    list(quote(native_waic_update(replace(waic_start(3), "m", list(double(0))), c(0.1, 0.2, 0.3))),
         "`m` must have length 1"),
    list(quote(call("waic_update_call", 1, c(0.5, 0.5))), "`acc` must be the list of the five WAIC sums"),
    list(quote(native_t_interval_prob(c(0, 1), 2, 3)), "`hi` must have length 2"),
    list(quote(liab(ncat = 1L, codes = 1L, tau_ = double(0))), "`ncat` must be a number of categories of at least 2, got 1"),
    list(quote(liab(codes = 1:3)), "`codes` must have length 4 (one per category), got 3"),
    list(quote(liab(tau_ = c(0, 1))), "`tau` must have length 3 (ncat - 1 thresholds), got 2"),
    list(quote(liab(sd = c(1, 1))), "`sd` must have length 1 (one residual variance), got 2"),
    list(quote(liab(kernel = 1L, sd = 1)), "`sd` must have length 6 (one per observation), got 1"),
    list(quote(liab(kernel = 2L, sd = rep(1, n))),
         "`tau` must have length 18 (ncat - 1 thresholds for each observation), got 3"),
    list(quote(liab(zs = z[-1])), "`z` must have length 6 (one per observation), got 5"),
    list(quote(sampler_two_set_probabilities("common", y, 1:K, K, 1L, K, eta, tau, tau[-1], NULL, z, z)),
         "`tau_new` must have length 3"),
    list(quote(sampler_two_set_probabilities("per_observation", y, 1:K, K, 1L, K, eta, tau, tau, 1, z, z)),
         "`scale` must have length 6"),
    list(quote(sampler_mixing_weights(4, z, eta[-1], 1, 1L)), "`x` must have length 6 (length(z) rows by p columns), got 5"),
    list(quote(sampler_mixing_weights(4, z, cbind(eta, eta), 1, 2L)), "`beta` must have length 2"),
    list(quote(sampler_mixing_weights(4, z, 0, 0, -1L)), "`p` must be a number of columns"),
    list(quote(cg(colptr = c(0L, 2L, 1L, 3L))), "`colptr` must not decrease; got 1 after 2 at position 3"),
    list(quote(cg(colptr = c(0L, 1L, 2L, 5L))), "`colptr` must end at the length of `rowind`, 3; got 5"),
    list(quote(cg(rowind = c(0L, 2L, 2L))), "got row 2 in column 1 (0-based): the matrix is not an upper triangle"),
    list(quote(cg(values = c(1, 2))), "`values` must have length 3 (one per entry of `rowind`), got 2"),
    list(quote(cg(diagonal = 1)), "`diagonal` must have length 3"),
    list(quote(cg(x = double(4))), "`x` must have length 3"),
    list(quote(native_symmetric_quad_form(C, c(1, 2))), "`u` must have length 3 (one per column of the matrix), got 2"),
    list(quote(chol_draw(perm = c(0L, 1L, 3L))), "`perm` must hold 0-based places of the equations, from 0 to 2; got 3"),
    list(quote(chol_draw(perm = c(0L, 0L, 1L))), "`perm` must be a permutation of 0..2; got 0 again at position 2"),
    list(quote(chol_draw(ids = c(1L, 2L, 9L))), "`ids` must hold positions in `Cx`, from 1 to 3; got 9"),
    list(quote(chol_draw(ids = 1:2)), "`ids` must have length 3"),
    list(quote(chol_draw(Ap = c(0L, 2L, 1L, 3L))), "`Ap` must not decrease"),
    list(quote(chol_draw(Ai = c(0L, 1L, 7L))), "`Ai` must hold the rows of a lower triangle"),
    list(quote(chol_draw(Lnz = c(1L, 1L, 0L))), "the factor's pattern (`Lp`, `Lnz`, `Li`) is malformed at column 3"),
    list(quote(chol_draw(Lp = c(0L, 1L, 9L))), "malformed at column 3"),
    list(quote(native_cholesky_draw(plan, C@x, c(1, 2, 3), c(0, 0))), "`e` must have length 3"),
    list(quote(native_sparse_quad_form(replace(work, "row", list(c(0L, 1L, 3L))), c(1, 2, 3))),
         "`row` must hold 0-based rows of the matrix, from 0 to 2; got 3 at position 3"),
    list(quote(native_sparse_quad_form(replace(work, "col_start", list(c(0L, 1L, 2L, 4L))), c(1, 2, 3))),
         "`col_start` must end at the length of `row`, 3; got 4"),
    list(quote(native_sparse_quad_form(work, c(1, 2))), "`u` must have length 3 (one per row of the matrix), got 2"),
    list(quote(native_level_sums(index, c(1, 2), 3L)), "`v` must have length 6 (one per entry of `index`), got 2"),
    list(quote(native_level_sums(index, z, NA_integer_)), "`levels` must be a whole number of at least 0"),
    list(quote(native_upper_solve(replace(upper, "col_start", list(c(0L, 1L, 1L, 3L))), c(1, 2, 3))),
         "`row` must end column 2 at its diagonal entry (row 1, 0-based), got an empty column"),
    list(quote(native_upper_solve(upper, c(1, 2))), "`b` must have length 3 (one per row of the matrix), got 2")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
  # the same calls with their arguments as they should be go through
  expect_length(stretch(), 5L * 2L + 2L)
  expect_length(design(), n)
  expect_length(cg()$x, 3L)
  expect_length(chol_draw(), 3L)
  expect_length(liab(), 3L)
})
