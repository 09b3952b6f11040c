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
                                   prob = eta), "eta is shorter")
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
