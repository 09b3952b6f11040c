# Mixing variances of the logistic link: the native draw against its plain-R
# model, and the draws against the exact distributions they must follow.

# Prior density of lambda = (2 psi)^2, psi Kolmogorov-Smirnov: the
# alternating series where it converges fast, the theta-function form
# below lambda = 2.
lambda_density <- function(x) {
  out <- double(length(x))
  lo <- x > 0 & x < 2
  hi <- x >= 2
  k <- 2 * (1:20) - 1
  l <- x[lo]
  out[lo] <- sqrt(2 * pi) * l^(-2.5) *
    rowSums(outer(-l, k^2 * pi^2, "+") * exp(-outer(1 / (2 * l), k^2 * pi^2)))
  k <- 1:60
  out[hi] <- colSums((-1)^(k + 1) * k^2 * exp(-outer(k^2, x[hi] / 2)))
  out
}

# P(lambda <= x) = 1 - 2 sum_k (-1)^(k-1) exp(-k^2 x / 2), and in the
# theta-function form 2 sqrt(2 pi / x) sum_k exp(-(2k-1)^2 pi^2 / (2 x)).
lambda_cdf <- function(x) {
  out <- double(length(x))
  lo <- x > 0 & x < 2
  hi <- x >= 2
  k <- 2 * (1:20) - 1
  out[lo] <- 2 * sqrt(2 * pi / x[lo]) *
    rowSums(exp(-outer(1 / (2 * x[lo]), k^2 * pi^2)))
  k <- 1:60
  out[hi] <- 1 - 2 * colSums((-1)^(k - 1) * exp(-outer(k^2, x[hi] / 2)))
  out
}

# Unnormalized density of lambda given the residual r:
# lambda^(-1/2) exp(-r^2 / (2 lambda)) times the prior density.
conditional_density <- function(r) {
  function(l) {
    out <- double(length(l))
    pos <- l > 0
    out[pos] <- exp(-0.5 * log(l[pos]) - r * r / (2 * l[pos])) *
      lambda_density(l[pos])
    out
  }
}

test_that("the two forms of the prior density and CDF agree, and integrate", {
  x <- c(0.3, 0.8, 1.5, 2, 3)
  k <- 1:200
  signs <- (-1)^(k + 1)
  right <- vapply(x, function(l) sum(signs * k^2 * exp(-k^2 * l / 2)), 0)
  expect_equal(lambda_density(x), right, tolerance = 1e-10)
  cdf_right <- vapply(x, function(l) 1 - 2 * sum(signs * exp(-k^2 * l / 2)), 0)
  expect_equal(lambda_cdf(x), cdf_right, tolerance = 1e-10)
  expect_equal(lambda_cdf(1.7),
               integrate(lambda_density, 0, 1.7, rel.tol = 1e-12)$value,
               tolerance = 1e-9)
  expect_equal(integrate(function(l) l * lambda_density(l), 0, Inf,
                         rel.tol = 1e-12)$value, pi^2 / 3, tolerance = 1e-8)
})

test_that("each band's bound holds the acceptance ratio of its shifted proposal", {
  # a(lambda) exp(s / (2 lambda)), a(lambda) = pi(lambda) exp(lambda / 2),
  # on a grid fine enough to find its supremum to about 1e-9
  lambda <- exp(seq(log(0.05), log(80), length.out = 4e5))
  a <- lambda_density(lambda) * exp(lambda / 2)
  bands <- Quillomarex:::logistic_shift_bands
  for (b in seq_len(nrow(bands))) {
    sup <- max(a * exp(bands$shift[b] / (2 * lambda)))
    expect_lt(sup, bands$bound[b], label = paste("band", b))
    # rounded up, not loose
    expect_lt(bands$bound[b] - sup, 1e-7, label = paste("band", b))
  }
  # no shift: the ratio a(lambda) stays below its limit 1 (to rounding)
  expect_lt(max(a), 1 + 1e-12)
})

test_that("native draws are the plain-R model's, bit for bit, stream included", {
  set.seed(40)
  cases <- list(
    typical = list(z = c(0.3, -1.2, 2.5, 0.05, 4), eta = c(0, 0.4, -0.5, 0, 1)),
    zero = list(z = 1.5, eta = 1.5),
    tiny = list(z = 1e-300, eta = 0),
    tiny_negative = list(z = 0, eta = 1e-300),
    large = list(z = c(30, 1e3), eta = c(0, 0)),
    negative = list(z = c(-3, -0.7, -30), eta = c(0, 0.2, 0)),
    spread = list(z = rlogis(3000, scale = 2), eta = rnorm(3000)),
    # residuals on the edges of the shift bands
    band_edges = list(z = c(1.25, 1.75, 2.25, 2.75, 3.25, 4.5, -4.5, 4.4999), eta = double(8)),
    empty = list(z = double(0), eta = double(0))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    set.seed(7)
    got <- native_logistic_weights(cs$z, cs$eta)
    got_seed <- .Random.seed
    set.seed(7)
    want <- logistic_weights_reference(cs$z, cs$eta)
    want_seed <- .Random.seed
    expect_identical(got, want, label = nm)
    expect_identical(got_seed, want_seed, label = nm)
    expect_length(got, length(cs$z))
    expect_true(all(is.finite(got) & got > 0), label = nm)
  }
})

test_that("residuals beyond the proposal's range draw nothing", {
  z <- c(NaN, Inf, -1e301)
  set.seed(9)
  before <- .Random.seed
  got <- native_logistic_weights(z, c(0, 0, 0))
  expect_identical(.Random.seed, before)
  expect_identical(got, c(NaN, 0, 1 / 1e301))
  expect_identical(logistic_weights_reference(z, c(0, 0, 0)), got)
})

test_that("lambda | r leaves the logistic-normal joint distribution invariant", {
  N <- 20000
  set.seed(41)
  r <- rlogis(N)
  lambda <- 1 / native_logistic_weights(r, double(N))
  r2 <- rnorm(N, 0, sqrt(lambda))
  expect_gt(suppressWarnings(ks.test(r2, plogis))$p.value, 0.001)
  expect_gt(suppressWarnings(ks.test(lambda, lambda_cdf))$p.value, 0.001)
  # mean pi^2 / 3, standard deviation sqrt(2 pi^4 / 45)
  expect_lt(abs(mean(lambda) - pi^2 / 3) / sqrt(2 * pi^4 / 45 / N), 4)
  # and lambda goes with r as in the joint: E[r^2 lambda] = E[lambda^2] =
  # 7 pi^4 / 45, against (pi^2 / 3)^2 were lambda drawn ignoring r
  rl <- r * r * lambda
  expect_lt(abs(mean(rl) - 7 * pi^4 / 45) / (sd(rl) / sqrt(N)), 4)
})

test_that("lambda | r follows the exact conditional density", {
  N <- 20000
  # Gauss-Legendre nodes and weights on (-1, 1), by Golub-Welsch
  b <- (1:11) / sqrt(4 * (1:11)^2 - 1)
  jac <- matrix(0, 12, 12)
  jac[cbind(1:11, 2:12)] <- b
  jac[cbind(2:12, 1:11)] <- b
  e <- eigen(jac, symmetric = TRUE)
  gl_nodes <- e$values
  gl_weights <- 2 * e$vectors[1, ]^2
  # a residual in each band of the proposal's shift, and one beyond them
  for (r in c(0, 0.3, 1.5, 2, 2.5, 3, 4, 6)) {
    dens <- conditional_density(r)
    total <- integrate(dens, 0, Inf, rel.tol = 1e-11)$value
    # CDF at the sorted points, piece by piece between neighbours: the
    # first piece by integrate(), the others (short, and the density smooth
    # on them) by 12-point Gauss-Legendre
    cdf <- function(x) {
      o <- order(x)
      xs <- x[o]
      a <- xs[-length(xs)]
      half <- (xs[-1L] - a) / 2
      nodes <- outer(half, gl_nodes + 1) + a
      inner <- rowSums(matrix(dens(nodes), nrow(nodes)) *
                       rep(gl_weights, each = nrow(nodes))) * half
      first <- integrate(dens, 0, xs[1], rel.tol = 1e-10)$value
      out <- double(length(x))
      out[o] <- pmin(cumsum(c(first, inner)) / total, 1)
      out
    }
    set.seed(42 + round(10 * r))
    lambda <- 1 / native_logistic_weights(rep(r, N), double(N))
    expect_gt(suppressWarnings(ks.test(lambda, cdf))$p.value, 0.001,
              label = paste("ks.test at r =", r))
    moment <- function(f) {
      integrate(function(l) f(l) * dens(l), 0, Inf, rel.tol = 1e-11)$value / total
    }
    m1 <- moment(function(l) l)
    m2 <- moment(function(l) l * l)
    expect_lt(abs(mean(lambda) - m1) / sqrt((m2 - m1 * m1) / N), 4,
              label = paste("mean at r =", r))
  }
})

test_that("a million draws of lambda | r fill bins as the exact conditional says", {
  # the bins straddle lambda = 4/3, where the acceptance switches series and
  # where a bound taken one term too early would show as a dip of a few per
  # cent in a tenth of the mass
  r <- 1
  dens <- conditional_density(r)
  edges <- c(0, seq(0.4, 6, by = 0.2), Inf)
  p <- vapply(seq_len(length(edges) - 1L), function(i) {
    integrate(dens, edges[i], edges[i + 1L], rel.tol = 1e-10)$value
  }, 0)
  p <- p / sum(p)
  N <- 1e6
  set.seed(43)
  lambda <- 1 / native_logistic_weights(rep(r, N), double(N))
  observed <- tabulate(findInterval(lambda, edges), length(p))
  expect_gt(min(N * p), 20)
  expect_gt(chisq.test(observed, p = p)$p.value, 0.001)
})

test_that("native category probabilities are the plain-R model's, bit for bit", {
  set.seed(44)
  tau <- c(0, 0.7, 1.9)
  cut <- c(-Inf, tau, Inf)
  cases <- list(
    spread = list(y = sample(4, 500, TRUE), eta = rnorm(500, 0, 3)),
    # a lower bound exactly at 0, and bounds at the thresholds
    boundaries = list(y = c(2, 3, 3, 4, 1), eta = c(0, 0, 0.7, 1.9, 0)),
    far = list(y = c(1, 4, 1, 4, 2), eta = c(1e300, -1e300, -800, 800, 40)),
    not_finite = list(y = c(1, 4, 2, 3), eta = c(Inf, -Inf, NaN, NA)),
    empty = list(y = integer(0), eta = double(0))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    got <- native_logistic_category_prob(cs$y, cut, cs$eta)
    expect_identical(got, logistic_category_prob_reference(cs$y, cut, cs$eta), label = nm)
  }
  p <- native_logistic_category_prob(cases$spread$y, cut, cases$spread$eta)
  expect_equal(p, plogis(cut[cases$spread$y + 1] - cases$spread$eta) -
                 plogis(cut[cases$spread$y] - cases$spread$eta))
  # a code outside the categories has no probability
  expect_identical(native_logistic_category_prob(c(0L, 5L, 2L), cut, double(3))[1:2],
                   c(NaN, NaN))
})
