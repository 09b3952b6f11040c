# The probability of a normal box (R/rectangle.R) against references
# computed otherwise, and the log-likelihood of rows with three ordinal
# records.

# The interval (lo, hi] of N(m, s^2), on its side of 0.
ref_interval <- function(lo, hi, m = 0, s = 1) {
  a <- (lo - m) / s
  b <- (hi - m) / s
  ifelse(a > 0, stats::pnorm(a, lower.tail = FALSE) - stats::pnorm(b, lower.tail = FALSE),
         stats::pnorm(b) - stats::pnorm(a))
}

# A box by nested adaptive quadrature: the first variable integrated, the
# others given it, down to one interval.
ref_nested <- function(lo, hi, m, S, tol = 1e-11) {
  if (length(m) == 1L) return(ref_interval(lo, hi, m, sqrt(S[1, 1])))
  s1 <- sqrt(S[1, 1])
  beta <- S[-1, 1] / S[1, 1]
  Sc <- S[-1, -1, drop = FALSE] - tcrossprod(S[-1, 1]) / S[1, 1]
  f <- function(x) {
    vapply(x, function(xi) {
      stats::dnorm(xi, m[1], s1) * ref_nested(lo[-1], hi[-1], m[-1] + beta * (xi - m[1]), Sc, tol)
    }, 0)
  }
  stats::integrate(f, lo[1], hi[1], rel.tol = tol, abs.tol = 0, subdivisions = 2000L,
                   stop.on.error = FALSE)$value
}

# A box of X = m + v t + sqrt(D) e (one factor t, independent e): the
# integral over t of the product of the intervals given t, in pieces of
# width 1/2 over (-40, 40), each to 1e-12 relative.
ref_factor <- function(lo, hi, m, v, D) {
  f <- function(t) {
    p <- stats::dnorm(t)
    for (i in seq_along(m)) p <- p * ref_interval(lo[i], hi[i], m[i] + v[i] * t, sqrt(D[i]))
    p
  }
  edges <- seq(-40, 40, by = 0.5)
  sum(vapply(seq_len(length(edges) - 1L), function(k) {
    stats::integrate(f, edges[k], edges[k + 1L], rel.tol = 1e-12, abs.tol = 0,
                     subdivisions = 1000L)$value
  }, 0))
}

box_one <- function(lo, hi, m, S) normal_box_prob(matrix(lo, 1L), matrix(hi, 1L), matrix(m, 1L), S)

# Random boxes: each bound a normal cut or infinite.
random_box <- function(d, centre = 0) {
  lo <- hi <- double(d)
  for (j in seq_len(d)) {
    cuts <- sort(stats::rnorm(2, centre, 2))
    lo[j] <- if (stats::runif(1) < 0.4) -Inf else cuts[1]
    hi[j] <- if (stats::runif(1) < 0.4) Inf else cuts[2]
  }
  list(lo = lo, hi = hi)
}

test_that("a box of one dimension is its normal interval to the last digits, far in the tails too", {
  cases <- data.frame(lo = c(-Inf, 8, -Inf, 35, -1, 0.2, -12),
                      hi = c(-30, 9, 0.3, Inf, 2, 0.7, -11.5),
                      m = c(0, 0.5, -1, 0, 0.3, 0, 1), s = c(1, 0.5, 2, 1, 3, 1, 1.5))
  got <- vapply(seq_len(nrow(cases)), function(i) {
    box_one(cases$lo[i], cases$hi[i], cases$m[i], matrix(cases$s[i]^2))
  }, 0)
  # upper-tail intervals from the log of the upper tail: exact to rounding
  log_upper <- function(x) stats::pnorm(x, lower.tail = FALSE, log.p = TRUE)
  a <- (cases$lo - cases$m) / cases$s
  b <- (cases$hi - cases$m) / cases$s
  exact <- ifelse(a > 0, exp(log_upper(a)) * -expm1(log_upper(b) - log_upper(a)),
                  exp(log_upper(-b)) * -expm1(log_upper(-a) - log_upper(-b)))
  expect_true(all(exact > 0))
  expect_lt(max(abs(got / exact - 1)), 1e-12)
})

test_that("two-dimensional boxes match the conditional integral: 1e-7 up to correlation 0.95, 1e-9 to 0.99, 1e-6 at 0.999", {
  ref2 <- function(lo, hi, m, S) {
    beta <- S[1, 2] / S[1, 1]
    s2 <- sqrt(S[2, 2] - beta * S[1, 2])
    stats::integrate(function(x) {
      stats::dnorm(x, m[1], sqrt(S[1, 1])) * ref_interval(lo[2], hi[2], m[2] + beta * (x - m[1]), s2)
    }, lo[1], hi[1], rel.tol = 1e-13, abs.tol = 0, subdivisions = 2000L)$value
  }
  set.seed(31)
  cases <- expand.grid(r = c(-0.95, -0.5, 0, 0.3, 0.8, 0.99, -0.99, 0.999, -0.999), k = 1:12)
  errs <- vapply(seq_len(nrow(cases)), function(i) {
    r <- cases$r[i]
    sd <- exp(stats::rnorm(2, 0, 0.5))
    S <- diag(sd) %*% matrix(c(1, r, r, 1), 2) %*% diag(sd)
    m <- stats::rnorm(2, 0, 3)
    b <- random_box(2, centre = if (cases$k[i] > 9) 6 else 0)
    p <- ref2(b$lo, b$hi, m, S)
    if (p < 1e-280) return(NA_real_)
    abs(box_one(b$lo, b$hi, m, S) / p - 1)
  }, 0)
  near <- abs(cases$r) > 0.99
  fine <- abs(cases$r) > 0.95 & !near
  expect_gt(sum(!is.na(errs)), 90)
  expect_lt(max(errs[!near & !fine], na.rm = TRUE), 1e-7)
  expect_lt(max(errs[fine], na.rm = TRUE), 1e-9)
  expect_lt(max(errs[near], na.rm = TRUE), 1e-6)
  # a box far in the tails of a correlated pair, against the exact integral
  S <- matrix(c(1, -0.6, -0.6, 1), 2)
  p <- ref2(c(6, 5), c(Inf, Inf), c(0, 0), S)
  expect_lt(p, 1e-20)
  expect_lt(abs(box_one(c(6, 5), c(Inf, Inf), c(0, 0), S) / p - 1), 1e-7)
})

test_that("boxes of three and four dimensions match the one-factor integral within the stated bounds", {
  set.seed(32)
  sets <- expand.grid(d = 3:4, kind = c("moderate", "tail", "near-singular"), stringsAsFactors = FALSE)
  bound <- function(d, kind) if (kind == "near-singular") 1e-3 else c(1e-5, 5e-5)[d - 2L]
  for (s in seq_len(nrow(sets))) {
    d <- sets$d[s]
    kind <- sets$kind[s]
    errs <- double(0)
    probs <- double(0)
    while (length(errs) < 15L) {
      v <- stats::rnorm(d)
      D <- if (kind == "near-singular") exp(stats::runif(d, log(0.002), log(0.05))) else exp(stats::runif(d, log(0.1), log(2)))
      S <- tcrossprod(v) + diag(D, d)
      R <- stats::cov2cor(S)
      r <- max(abs(R[lower.tri(R)]))
      if (kind != "near-singular" && r > 0.95) next
      m <- stats::rnorm(d, 0, 1.5)
      b <- random_box(d, centre = if (kind == "tail") 5 else 0)
      p <- ref_factor(b$lo, b$hi, m, v, D)
      if (p < 1e-100) next
      errs <- c(errs, abs(box_one(b$lo, b$hi, m, S) / p - 1))
      probs <- c(probs, p)
    }
    if (kind == "tail") expect_lt(min(probs), 1e-10)
    expect_lt(max(errs), bound(d, kind), label = sprintf("largest relative error (d = %d, %s)", d, kind))
  }
})

test_that("general boxes match nested quadrature (three dimensions), mvtnorm (four) and exact orthants", {
  set.seed(33)
  for (k in 1:6) {
    A <- matrix(stats::rnorm(9), 3)
    S <- crossprod(A) + diag(stats::runif(3, 0.1, 1))
    m <- stats::rnorm(3)
    b <- random_box(3)
    p <- ref_nested(b$lo, b$hi, m, S)
    expect_lt(abs(box_one(b$lo, b$hi, m, S) / p - 1), 1e-5)
  }
  # orthants: 1/8 + sum(asin(r)) / (4 pi) for three variables, 1 / 5 for
  # four of correlation 1/2
  R3 <- matrix(c(1, 0.7, -0.4, 0.7, 1, -0.2, -0.4, -0.2, 1), 3)
  expect_equal(box_one(c(0, 0, 0), c(Inf, Inf, Inf), c(0, 0, 0), R3),
               1 / 8 + sum(asin(R3[lower.tri(R3)])) / (4 * pi), tolerance = 1e-5)
  R4 <- matrix(0.5, 4, 4) + diag(0.5, 4)
  expect_equal(box_one(rep(-Inf, 4), rep(1, 4), rep(1, 4), 2 * R4), 1 / 5, tolerance = 5e-5)
  # two independent blocks: the product of the blocks' probabilities
  S <- matrix(0, 4, 4)
  S[1:2, 1:2] <- matrix(c(1, 0.9, 0.9, 1.4), 2)
  S[3:4, 3:4] <- matrix(c(0.7, -0.5, -0.5, 1), 2)
  lo <- c(1, -Inf, 2.5, -1)
  hi <- c(2, 0.5, Inf, 0)
  m <- c(-0.5, 0.2, 0, 0.3)
  expect_equal(box_one(lo, hi, m, S),
               ref_nested(lo[1:2], hi[1:2], m[1:2], S[1:2, 1:2]) * ref_nested(lo[3:4], hi[3:4], m[3:4], S[3:4, 3:4]),
               tolerance = 5e-5)
  skip_if_not_installed("mvtnorm")
  for (k in 1:6) {
    A <- matrix(stats::rnorm(16), 4)
    S <- crossprod(A) + diag(stats::runif(4, 0.1, 1))
    m <- stats::rnorm(4)
    b <- random_box(4)
    p <- mvtnorm::pmvnorm(b$lo, b$hi, m, sigma = S,
                          algorithm = mvtnorm::GenzBretz(maxpts = 2e6, abseps = 1e-10, releps = 1e-7))
    expect_lt(abs(box_one(b$lo, b$hi, m, S) - p), 5e-5 * p + 3 * attr(p, "error"))
  }
})

test_that("two variables that are one (singular covariance) give the intersection of their intervals", {
  S <- matrix(2, 2, 2)
  lo <- rbind(c(-0.5, 0), c(-Inf, 1), c(3, -Inf), c(0, 1))
  hi <- rbind(c(1, 2), c(2, Inf), c(Inf, 4), c(0.5, 2))
  m <- rbind(c(0.1, 0.1), c(0, 0), c(-1, -1), c(0, 0))
  inter_lo <- pmax(lo[, 1], lo[, 2])
  inter_hi <- pmin(hi[, 1], hi[, 2])
  exact <- pmax(ref_interval(inter_lo, inter_hi, m[, 1], sqrt(2)), 0)
  got <- normal_box_prob(lo, hi, m, S)
  expect_equal(got[1:3], exact[1:3], tolerance = 1e-12)
  # disjoint intervals: 0
  expect_identical(got[4], 0)
  expect_identical(box_one(c(0, 1), c(1, 1), c(0, 0), diag(2)), 0)
})

test_that("the compiled box integral gives the doubles of its R reference", {
  set.seed(36)
  for (d in 2:5) {
    for (case in 1:4) {
      n <- 30
      A <- matrix(stats::rnorm(d * d), d)
      S <- crossprod(A) + diag(stats::runif(d, 0.001, 1), d)
      if (case == 1) {
        # the last variable a copy of the first
        S[d, ] <- S[1, ]
        S[, d] <- S[, 1]
      }
      lo <- matrix(stats::rnorm(n * d, 0, 2), n)
      hi <- lo + abs(stats::rnorm(n * d, 0, 2))
      lo[sample(n * d, n)] <- -Inf
      hi[sample(n * d, n)] <- Inf
      if (case == 2) {
        lo[1:5, ] <- 30
        hi[1:5, ] <- Inf
        lo[6, 1] <- NaN
        hi[7, ] <- lo[7, ]
      }
      m <- matrix(stats::rnorm(n * d), n)
      label <- sprintf("d = %d, case %d", d, case)
      expect_identical(normal_box_prob(lo, hi, m, S),
                       normal_box_prob(lo, hi, m, S, integral = separated_box_prob), label = label)
      L <- lower_cholesky(S)
      rule <- box_rule(d, case == 3)
      expect_identical(native_separated_box_prob(lo, hi, m, L, rule),
                       separated_box_prob(lo, hi, m, L, rule), label = label)
    }
  }
})

test_that("box probabilities of many rows are those of each row alone, and draw no random numbers", {
  set.seed(34)
  S <- matrix(c(1, 0.5, 0.3, 0.2, 0.5, 1, 0.4, 0.1, 0.3, 0.4, 1, -0.3, 0.2, 0.1, -0.3, 1), 4)
  n <- 40
  cuts <- c(-Inf, -0.5, 0.5, Inf)
  y <- matrix(sample(1:3, 4 * n, TRUE), n)
  lo <- matrix(cuts[y], n)
  hi <- matrix(cuts[y + 1L], n)
  m <- matrix(stats::rnorm(4 * n, 0, 0.7), n)
  seed <- .Random.seed
  for (d in 1:5) {
    keep <- seq_len(min(d, 4L))
    Sd <- if (d == 5L) diag(5) + 0.2 else S[keep, keep, drop = FALSE]
    lod <- if (d == 5L) cbind(lo, -1) else lo[, keep, drop = FALSE]
    hid <- if (d == 5L) cbind(hi, 1) else hi[, keep, drop = FALSE]
    md <- if (d == 5L) cbind(m, 0) else m[, keep, drop = FALSE]
    all_rows <- normal_box_prob(lod, hid, md, Sd)
    expect_true(all(all_rows > 0 & all_rows < 1))
    if (d %in% 3:4) {
      one_by_one <- vapply(seq_len(n), function(i) box_one(lod[i, ], hid[i, ], md[i, ], Sd), 0)
      expect_identical(all_rows, one_by_one)
    }
  }
  expect_identical(.Random.seed, seed)
})

test_that("log_lik(), loo() and WAIC of three ordinal traits are the rows' box probabilities", {
  set.seed(35)
  n <- 300L
  Rt <- matrix(c(1, 0.5, 0.3, 0.5, 1, 0.4, 0.3, 0.4, 1), 3)
  e <- matrix(stats::rnorm(3 * n), n) %*% chol(Rt)
  x <- stats::rnorm(n)
  d <- data.frame(x = x,
                  a = cut(0.5 * x + e[, 1], c(-Inf, -0.5, 0.5, Inf), labels = 1:3, ordered_result = TRUE),
                  b = cut(e[, 2], c(-Inf, 0, 1, Inf), labels = 1:3, ordered_result = TRUE),
                  c = cut(-0.3 * x + e[, 3], c(-Inf, 0, 0.8, Inf), labels = 1:3, ordered_result = TRUE))
  d$c[1:20] <- NA
  d$b[21:30] <- NA
  fit <- suppressWarnings(ordinal_mcmc(cbind(a, b, c) ~ x, data = d, iter = 200, burnin = 100,
                                       chains = 1, verbose = FALSE))
  seed <- .Random.seed
  ll <- log_lik(fit)
  expect_identical(.Random.seed, seed)
  expect_identical(dim(ll), c(200L, n))
  expect_true(all(is.finite(ll)))
  # the chain's log-likelihood of each kept draw is the sum over its rows
  expect_equal(rowSums(ll), as.vector(fit$loglik[[1]]), tolerance = 1e-10)
  # and its WAIC that of these log-probabilities
  expect_equal(unname(fit$waic["waic"]), loo::waic(ll)$estimates["waic", "Estimate"], tolerance = 1e-8)
  expect_true(is.finite(loo::loo(fit)$estimates["elpd_loo", "Estimate"]))
  # each row's probability from the draw itself: the box of its categories'
  # thresholds under N(eta, R) restricted to its records
  draws <- as.matrix(fit$draws)
  row_log_prob <- function(k, i) {
    dr <- draws[k, ]
    R <- diag(3)
    R[1, 2] <- R[2, 1] <- dr[["cov(residual:a,residual:b)"]]
    R[1, 3] <- R[3, 1] <- dr[["cov(residual:a,residual:c)"]]
    R[2, 3] <- R[3, 2] <- dr[["cov(residual:b,residual:c)"]]
    lo <- hi <- m <- double(3)
    for (t in 1:3) {
      tr <- c("a", "b", "c")[t]
      cuts <- c(-Inf, 0, dr[[paste0(tr, ":2|3")]], Inf)
      y <- as.integer(d[[tr]][i])
      m[t] <- dr[[paste0(tr, ":(Intercept)")]] + dr[[paste0(tr, ":x")]] * x[i]
      if (is.na(y)) next
      lo[t] <- cuts[y]
      hi[t] <- cuts[y + 1L]
    }
    on <- which(!is.na(c(d$a[i], d$b[i], d$c[i])))
    log(ref_nested(lo[on], hi[on], m[on], R[on, on, drop = FALSE], tol = 1e-10))
  }
  for (k in c(1L, 100L, 200L)) {
    for (i in c(1L, 25L, 40L, 41L, 299L)) {
      # the relative error of the probability bounds that of the log
      expect_lt(abs(ll[k, i] - row_log_prob(k, i)), 1e-5)
    }
  }
})

test_that("two-record boxes by the orthants give their R reference's doubles, and leave small boxes to the lattice", {
  set.seed(37)
  n <- 400
  for (r in c(-1, -0.999, -0.93, -0.6, -0.2, 0, 0.25, 0.7, 0.9, 0.95, 0.999, 1)) {
    a1 <- stats::rnorm(n, 0, 2)
    b1 <- a1 + abs(stats::rnorm(n, 0, 2))
    a2 <- stats::rnorm(n, 0, 2)
    b2 <- a2 + abs(stats::rnorm(n, 0, 2))
    a1[sample(n, 60)] <- -Inf
    b1[sample(n, 60)] <- Inf
    a2[sample(n, 60)] <- -Inf
    b2[sample(n, 60)] <- Inf
    a1[1:3] <- c(NaN, 40, -Inf)
    b1[1:3] <- c(1, Inf, Inf)
    rule <- bivariate_rule(r)
    expect_identical(native_bivariate_box(a1, b1, a2, b2, rule), bivariate_box(a1, b1, a2, b2, rule),
                     label = sprintf("r = %g", r))
  }
  # a box far in a tail is the lattice integral's, one of moderate size the orthants'
  S <- matrix(c(1, 0.5, 0.5, 2), 2)
  lo <- rbind(c(5, 6), c(-1, -1))
  hi <- rbind(c(Inf, Inf), c(1, 0.5))
  m <- matrix(0, 2, 2)
  got <- normal_box_prob(lo, hi, m, S)
  expect_identical(got[1], lattice_box_prob(lo[1, , drop = FALSE], hi[1, , drop = FALSE], m[1, , drop = FALSE], S))
  s <- sqrt(diag(S))
  expect_identical(got[2], native_bivariate_box((lo[2, 1]) / s[1], hi[2, 1] / s[1], lo[2, 2] / s[2], hi[2, 2] / s[2],
                                                bivariate_rule(0.5 / (s[1] * s[2]))))
})
