# Censored Gaussian traits, `days | cens(status) ~ ...`: the truncated
# normal draw, a censored trait alone against the exact posterior, the
# liability move of an ordinal and a censored trait against the truncated
# bivariate normal, and a two-trait fit.

# The distribution function of N(m, s^2) truncated to (lo, hi], on the log
# scale of the tail the interval lies in.
truncated_cdf <- function(x, m, s, lo, hi) {
  a <- (lo - m) / s
  b <- (hi - m) / s
  q <- (x - m) / s
  if (a > 0) {
    upper <- function(v) stats::pnorm(v, lower.tail = FALSE, log.p = TRUE)
    -expm1(upper(q) - upper(a)) / -expm1(upper(b) - upper(a))
  } else {
    lower <- function(v) stats::pnorm(v, log.p = TRUE)
    (exp(lower(q) - lower(b)) - exp(lower(a) - lower(b))) / -expm1(lower(a) - lower(b))
  }
}

test_that("the truncated normal draw has the exact truncated distribution, far tails too", {
  cases <- list(c(m = 1, s = 2, lo = 2, hi = Inf), c(m = 1, s = 2, lo = -Inf, hi = 0),
                c(m = 0, s = 1, lo = -1, hi = 2), c(m = 3, s = 0.5, lo = 1, hi = 1.5),
                c(m = 0, s = 1, lo = 9, hi = Inf), c(m = -5, s = 1, lo = 35, hi = Inf),
                c(m = 10, s = 2, lo = -Inf, hi = -70), c(m = 0, s = 1, lo = 40, hi = 40.5))
  set.seed(11)
  for (cs in cases) {
    n <- 4000
    x <- draw_truncated_normal(rep(cs[["m"]], n), cs[["s"]], rep(cs[["lo"]], n), rep(cs[["hi"]], n))
    info <- paste(names(cs), cs, collapse = " ")
    expect_true(all(is.finite(x) & x >= cs[["lo"]] & x <= cs[["hi"]]), info = info)
    ks <- suppressWarnings(stats::ks.test(x, truncated_cdf, m = cs[["m"]], s = cs[["s"]],
                                          lo = cs[["lo"]], hi = cs[["hi"]]))
    expect_gt(ks$p.value, 1e-3)
  }
  # 35 sd out, the mean beyond the bound is the inverse Mills ratio
  x <- draw_truncated_normal(rep(-5, 2000), 1, rep(30, 2000), rep(Inf, 2000))
  mills <- exp(stats::dnorm(35, log = TRUE) - stats::pnorm(35, lower.tail = FALSE, log.p = TRUE))
  expect_lt(abs(mean(x) - (-5 + mills)), 4 * stats::sd(x) / sqrt(2000))
  # one uniform per record from R's stream
  set.seed(3)
  x1 <- draw_truncated_normal(c(0, 1, 2), 1, c(0, -Inf, 1), c(Inf, 0, 3))
  after <- stats::runif(1)
  set.seed(3)
  expect_identical(after, stats::runif(4)[4])
  set.seed(3)
  expect_identical(draw_truncated_normal(c(0, 1, 2), 1, c(0, -Inf, 1), c(Inf, 0, 3)), x1)
})

test_that("censoring status: brms's codes, and only the censored records are drawn", {
  y <- c(1, 2, NA, 4, 5)
  expect_identical(censoring_codes(c("none", "right", NA, "left", "none"), y, "d"), c(0L, 1L, NA, -1L, 0L))
  expect_identical(censoring_codes(c(0, 1, 1, -1, 0), y, "d"), c(0L, 1L, NA, -1L, 0L))
  expect_identical(censoring_codes(factor(c("none", "right", "left", "left", "none")), y, "d"),
                   c(0L, 1L, NA, -1L, 0L))
  expect_identical(censoring_codes(c(FALSE, TRUE, NA, FALSE, TRUE), y, "d"), c(0L, 1L, NA, 0L, 1L))
  set.seed(4)
  z <- censored_liabilities(y, m = rep(3, 5), v = 1, codes = c(0L, 1L, NA, -1L, 0L), y = y)
  expect_identical(z[c(1, 3, 5)], y[c(1, 3, 5)])
  expect_gt(z[2], 2)
  expect_lte(z[4], 4)
})

# The exact posterior of a censored normal sample's mean and variance on
# the sampler's scale (records divided by `scale`), on a grid over (mu,
# log sigma): flat prior on mu, inverse-Wishart(2, 1) on sigma^2.
censored_grid_moments <- function(y, status, scale) {
  y <- y / scale
  mu <- seq(mean(y) - 2, mean(y) + 2, length.out = 401)
  ls <- seq(log(stats::sd(y)) - 1.5, log(stats::sd(y)) + 1.5, length.out = 401)
  lp <- outer(mu, ls, Vectorize(function(m, l) {
    s <- exp(l)
    sum(stats::dnorm(y[status == "none"], m, s, log = TRUE)) +
      sum(stats::pnorm(y[status == "right"], m, s, lower.tail = FALSE, log.p = TRUE)) +
      sum(stats::pnorm(y[status == "left"], m, s, log.p = TRUE)) +
      -2 * (2 * l) - 1 / (2 * s^2) + log(2) + 2 * l
  }))
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  expect_lt(max(w[c(1, nrow(w)), ], w[, c(1, ncol(w))]), 1e-6 * max(w))
  list(mean = sum(w * mu) * scale, var = sum(w * outer(rep(1, length(mu)), exp(2 * ls))) * scale^2)
}

test_that("a censored trait alone: the posterior of its mean and variance is the exact one", {
  set.seed(21)
  n <- 120L
  y <- stats::rnorm(n, 5, 2)
  d <- data.frame(status = ifelse(y > 6.5, "right", ifelse(y < 3, "left", "none")))
  d$days <- ifelse(d$status == "right", 6.5, ifelse(d$status == "left", 3, y))
  expect_true(all(table(d$status) > 10))
  set.seed(22)
  fit <- ordinal_mcmc(days | cens(status) ~ 1, data = d, iter = 6000, burnin = 300, chains = 1,
                      verbose = FALSE)
  expect_s3_class(fit, "ordinal_mcmc_mt")
  expect_identical(fit$traits, "days")
  expect_equal(fit$y_scale[["days"]], stats::sd(d$days[d$status == "none"]))
  ref <- censored_grid_moments(d$days, d$status, fit$y_scale[["days"]])
  m <- as.matrix(fit$draws)
  ess <- coda::effectiveSize(fit$draws)
  for (p in c("days:(Intercept)", "var(residual:days)")) {
    target <- if (p == "days:(Intercept)") ref$mean else ref$var
    expect_lt(abs(mean(m[, p]) - target), 4 * stats::sd(m[, p]) / sqrt(ess[[p]]), label = p)
  }
  # each record's log-likelihood: the normal density of an exact record,
  # the probability beyond (or below) a censored one's value
  ll <- log_lik(fit)
  k <- 17
  mu <- m[k, "days:(Intercept)"]
  s <- sqrt(m[k, "var(residual:days)"])
  expected <- ifelse(d$status == "none", stats::dnorm(d$days, mu, s, log = TRUE),
                     ifelse(d$status == "right", stats::pnorm(d$days, mu, s, lower.tail = FALSE, log.p = TRUE),
                            stats::pnorm(d$days, mu, s, log.p = TRUE)))
  expect_equal(ll[k, ], expected, tolerance = 1e-10)
  # new rows: their status from `newdata`
  new <- data.frame(days = c(6, 6, 6), status = c("none", "right", "left"))
  expect_equal(log_lik(fit, newdata = new)[k, ],
               c(stats::dnorm(6, mu, s, log = TRUE), stats::pnorm(6, mu, s, lower.tail = FALSE, log.p = TRUE),
                 stats::pnorm(6, mu, s, log.p = TRUE)), tolerance = 1e-10)
  expect_error(log_lik(fit, newdata = new["days"]), "needs the censoring status `status` of trait 'days'",
               fixed = TRUE)
  expect_error(log_lik(fit, newdata = transform(new, status = "interval")), 'got "interval"', fixed = TRUE)
  # predictions are a Gaussian trait's, on the data scale
  expect_equal(predict(fit)$days, rep(mean(m[, "days:(Intercept)"]), n), tolerance = 1e-10)
  pp <- posterior_predict(fit)$days
  expect_identical(dim(pp), c(6000L, n))
  expect_lt(abs(mean(pp) - ref$mean), 0.1)
  sims <- simulate(fit, nsim = 2, seed = 1)$days
  expect_identical(names(sims), c("sim_1", "sim_2"))
  expect_true(is.double(sims$sim_1) && any(sims$sim_1 > 6.5) && any(sims$sim_1 < 3))
  # a censored record's residual is its truncated mean: beyond a right-censored value
  r <- residuals(fit)$days
  expect_true(all(r[d$status == "right"] > d$days[d$status == "right"] - mean(m[, 1]) - 1e-8))
  expect_true(all(r[d$status == "left"] < d$days[d$status == "left"] - mean(m[, 1]) + 1e-8))
})

# E[X] and E[X X'] of N(mean, S) truncated to the box (a1, b1] x (a2, b2],
# by one-dimensional quadrature over x1.
truncated_bivariate_moments <- function(mean, S, a, b) {
  s1 <- sqrt(S[1, 1])
  beta <- S[1, 2] / S[1, 1]
  s2 <- sqrt(S[2, 2] - beta * S[1, 2])
  inner <- function(x1, k) {
    m2 <- mean[2] + beta * (x1 - mean[1])
    al <- (a[2] - m2) / s2
    be <- (b[2] - m2) / s2
    p <- stats::pnorm(be) - stats::pnorm(al)
    e2 <- m2 * p + s2 * (stats::dnorm(al) - stats::dnorm(be))
    f <- function(v) ifelse(is.finite(v), v * stats::dnorm(v), 0)
    ee2 <- m2^2 * p + 2 * m2 * s2 * (stats::dnorm(al) - stats::dnorm(be)) +
      s2^2 * (p + f(al) - f(be))
    stats::dnorm(x1, mean[1], s1) * switch(k, p, x1 * p, e2, ee2)
  }
  q <- vapply(1:4, function(k) stats::integrate(inner, a[1], b[1], k = k, rel.tol = 1e-10)$value, 0)
  list(mean = c(q[2], q[3]) / q[1], second = q[4] / q[1])
}

test_that("the liability move of an ordinal and a censored trait draws their truncated bivariate normal", {
  d <- data.frame(ease = c(2L, 1L, 1L, 2L), days = c(1.5, 0.5, 0.8, -0.3),
                  status = c("right", "left", "none", "none"))
  model <- prepare_multi_trait(multi_trait_model(multi_trait_formulas(list(ease ~ 1, days | cens(status) ~ 1)),
                                                 d, family = c(ease = "ordinal")))
  expect_identical(model$censoring$days, c(1L, -1L, 0L, 0L))
  state <- multi_trait_state(model, 1L, 1L, 0L)
  state$theta <- c(0.3, 0.2)
  state$eta <- mt_linear_predictor(model, state$theta)
  state$R <- matrix(c(1, 0.7, 0.7, 1.5), 2)
  set.seed(31)
  draws <- 6000
  z <- array(NA_real_, c(draws, 2, 2))
  for (i in seq_len(draws)) {
    state <- mt_move_liabilities(state, model)
    z[i, , ] <- state$z[1:2, ]
  }
  y <- model$y$days
  boxes <- list(list(a = c(0, y[1]), b = c(Inf, Inf)), list(a = c(-Inf, -Inf), b = c(0, y[2])))
  for (r in 1:2) {
    ref <- truncated_bivariate_moments(state$eta[r, ], state$R, boxes[[r]]$a, boxes[[r]]$b)
    zr <- z[, r, ]
    expect_true(all(zr[, 1] > boxes[[r]]$a[1] & zr[, 1] <= boxes[[r]]$b[1]))
    expect_true(all(zr[, 2] > boxes[[r]]$a[2] & zr[, 2] <= boxes[[r]]$b[2]))
    ess <- coda::effectiveSize(coda::mcmc(cbind(zr, zr[, 2]^2)))
    se <- c(apply(zr, 2, stats::sd), stats::sd(zr[, 2]^2)) / sqrt(ess)
    expect_lt(max(abs(c(colMeans(zr), mean(zr[, 2]^2)) - c(ref$mean, ref$second)) / se), 4.5)
  }
  # the uncensored records stay as they are
  expect_identical(state$z[3:4, 2], y[3:4])
})

test_that("an ordinal and a censored trait with correlated residuals and a sire term", {
  skip_if_not_installed("mvtnorm")
  set.seed(41)
  n <- 400
  sires <- 20
  sire <- sample(sires, n, TRUE)
  u <- matrix(stats::rnorm(2 * sires), sires) %*% chol(matrix(c(0.3, 0.15, 0.15, 0.4), 2))
  e <- matrix(stats::rnorm(2 * n), n) %*% chol(matrix(c(1, 0.5 * 2, 0.5 * 2, 4), 2))
  x <- stats::rnorm(n)
  d <- data.frame(sire = factor(sire), x = x)
  d$ease <- cut(0.2 + 0.5 * x + u[sire, 1] + e[, 1], c(-Inf, 0, 1, Inf), labels = c("a", "b", "c"),
                ordered_result = TRUE)
  full <- 20 + 1 * x + u[sire, 2] + e[, 2]
  d$full <- full
  d$status <- ifelse(full > 22.5, "right", "none")
  d$days <- pmin(full, 22.5)
  expect_gt(mean(d$status == "right"), 0.05)
  expect_lt(mean(d$status == "right"), 0.2)
  d$ease[1:20] <- NA
  set.seed(42)
  fit <- ordinal_mcmc(list(ease ~ x + (1 |s| sire), days | cens(status) ~ x + (1 |s| sire)), data = d,
                      iter = 1500, burnin = 300, chains = 1, verbose = FALSE)
  set.seed(42)
  fit_full <- ordinal_mcmc(list(ease ~ x + (1 |s| sire), full ~ x + (1 |s| sire)), data = d,
                           iter = 1500, burnin = 300, chains = 1, verbose = FALSE)
  m <- as.matrix(fit$draws)
  mf <- as.matrix(fit_full$draws)
  colnames(mf) <- sub("full", "days", colnames(mf))
  expect_identical(colnames(m), colnames(mf))
  # the light censoring moves the posterior little, and both hold the truth
  truth <- c("ease:x" = 0.5, "days:x" = 1, "days:(Intercept)" = 20,
             "cov(residual:ease,residual:days)" = 1, "var(residual:days)" = 4)
  for (p in names(truth)) {
    expect_lt(abs(mean(m[, p]) - mean(mf[, p])), stats::sd(mf[, p]), label = p)
    expect_lt(abs(mean(m[, p]) - truth[[p]]), 4 * stats::sd(m[, p]), label = p)
  }
  # a row's log-likelihood with an ordinal category and a right-censored
  # value is the normal probability of their rectangle; with an
  # uncensored value, its density times the category's probability
  ll <- log_lik(fit, re_form = NA)
  k <- 50
  draw <- m[k, ]
  R <- mt_residual_matrix(fit, draw)
  tau <- c(-Inf, 0, draw[["ease:b|c"]], Inf)
  i <- which(d$status == "right" & !is.na(d$ease))[1:3]
  j <- which(d$status == "none" & !is.na(d$ease))[1:3]
  for (row in c(i, j)) {
    eta <- c(draw[["ease:(Intercept)"]] + draw[["ease:x"]] * d$x[row],
             draw[["days:(Intercept)"]] + draw[["days:x"]] * d$x[row])
    cat <- as.integer(d$ease[row])
    expected <- if (d$status[row] == "right") {
      mvtnorm::pmvnorm(lower = c(tau[cat], d$days[row]), upper = c(tau[cat + 1L], Inf), mean = eta,
                       sigma = R, algorithm = mvtnorm::GenzBretz(abseps = 1e-10))[1]
    } else {
      m1 <- eta[1] + R[1, 2] / R[2, 2] * (d$days[row] - eta[2])
      s1 <- sqrt(R[1, 1] - R[1, 2]^2 / R[2, 2])
      stats::dnorm(d$days[row], eta[2], sqrt(R[2, 2])) *
        (stats::pnorm(tau[cat + 1L], m1, s1) - stats::pnorm(tau[cat], m1, s1))
    }
    # (the rectangle by 20-point quadrature, to about 1e-4)
    expect_equal(exp(ll[k, row]), expected, tolerance = 5e-4, info = sprintf("row %d", row))
  }
  # a row whose ordinal record is missing: the censored value's probability alone
  row <- which(d$status == "right" & is.na(d$ease))
  if (length(row)) {
    eta2 <- draw[["days:(Intercept)"]] + draw[["days:x"]] * d$x[row]
    expect_equal(ll[k, row], stats::pnorm(d$days[row], eta2, sqrt(R[2, 2]), lower.tail = FALSE, log.p = TRUE))
  }
})

test_that("what a censored trait cannot take is said", {
  d <- data.frame(days = c(1, 2, 3, 4, 5, 6), x = 1:6, ease = factor(c(1, 2, 1, 2, 1, 2)),
                  status = c("none", "right", "none", "left", "none", "none"), bad = c(0, 2, 0, 0, 1, 0),
                  word = c("none", "censored", "none", "none", "none", "none"))
  run <- function(f, ...) ordinal_mcmc(f, data = d, iter = 10, burnin = 0, chains = 1, verbose = FALSE, ...)
  cases <- list(
    list(f = days | cens(word) ~ x, msg = 'must be "none", "right" or "left" (or 0, 1, -1; or FALSE and TRUE for none and right) for each record; got "censored"'),
    list(f = days | cens(bad) ~ x, msg = "got 2 in 1 record(s) (interval censoring, with a second bound, is not available yet)"),
    list(f = days | cens(absent_status) ~ x, msg = "needs the variable 'absent_status', which `data` lacks"),
    list(f = list(ease | cens(status) ~ x, days ~ x), msg = "has cens(), which marks a censored Gaussian trait, but it is a factor"),
    list(f = list(days | cens(status) ~ x, ease ~ 1), args = list(family = c(days = "ordinal")),
         msg = "given the family \"ordinal\""),
    list(f = days | cens(status, x) ~ x, msg = "interval censoring, with a second bound, is not available yet"),
    list(f = days | weights(x) ~ x, msg = "has a term after `|` that is not cens()"),
    list(f = cbind(days, x) | cens(status) ~ 1, msg = "rather than within cbind()"),
    list(f = days | cens(status) ~ x, args = list(link = "logit"), msg = "takes the normal link"))
  for (case in cases) {
    expect_error(do.call(run, c(list(case$f), case$args)), case$msg, fixed = TRUE, info = case$msg)
  }
  d$status[3] <- NA
  expect_error(run(days | cens(status) ~ x), "(a missing status) in 1 record(s)", fixed = TRUE)
})

test_that("a censored trait alone is continued and updated as any fit", {
  set.seed(51)
  d <- data.frame(x = stats::rnorm(40))
  y <- 1 + d$x + stats::rnorm(40)
  d$status <- ifelse(y > 1.5, 1, 0)
  d$days <- pmin(y, 1.5)
  set.seed(52)
  fit <- ordinal_mcmc(days | cens(status) ~ x, data = d, iter = 20, burnin = 10, chains = 1, verbose = FALSE)
  set.seed(52)
  longer <- ordinal_mcmc(days | cens(status) ~ x, data = d, iter = 30, burnin = 10, chains = 1, verbose = FALSE)
  expect_identical(unclass(extend(fit, iter = 10)$draws[[1]])[, ], unclass(longer$draws[[1]])[, ])
  updated <- suppressWarnings(update(fit, . ~ . + I(x^2)))
  expect_identical(colnames(updated$draws[[1]]),
                   c("days:(Intercept)", "days:x", "days:I(x^2)", "var(residual:days)"))
  expect_identical(deparse(updated$formula$days), "days | cens(status) ~ x + I(x^2)")
})

test_that("a binary trait with a censored one: its draws, predictions and log-likelihood", {
  set.seed(61)
  n <- 80
  e <- matrix(stats::rnorm(2 * n), n) %*% chol(matrix(c(1, 0.6, 0.6, 1), 2))
  d <- data.frame(x = stats::rnorm(n))
  d$sick <- factor(ifelse(d$x + e[, 1] > 0, "yes", "no"))
  y <- 5 + d$x + e[, 2]
  d$status <- ifelse(y < 4.5, "left", "none")
  d$days <- pmax(y, 4.5)
  set.seed(62)
  fit <- ordinal_mcmc(list(sick ~ x, days | cens(status) ~ x), data = d, iter = 60, burnin = 20,
                      chains = 1, verbose = FALSE)
  expect_identical(colnames(fit$draws[[1]]),
                   c("sick:(Intercept)", "sick:x", "days:(Intercept)", "days:x", "var(residual:days)",
                     "cov(residual:sick,residual:days)"))
  expect_identical(fit$threshold_names, character(0))
  ll <- log_lik(fit)
  expect_true(all(is.finite(ll)))
  expect_true(all(ll[, d$status == "left"] < 0))
  expect_identical(names(predict(fit)), c("sick", "days"))
  expect_identical(dim(predict(fit)$sick), c(80L, 2L))
})
