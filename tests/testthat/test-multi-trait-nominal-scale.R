# Nominal and scale effects in multi-trait models: the interface, the fit
# against the single-trait fit where the traits are independent, and the
# methods against each row's probabilities computed by hand.

# An ordinal trait `ease` whose second threshold moves with `parity` and
# whose residual sd is exp(0.5) in group B, and a Gaussian trait `weight`
# with residual sd 2 in group B, residuals correlated `rho`; `missing`
# weights removed.
ns_data <- function(n, rho, seed, missing = 0) {
  set.seed(seed)
  d <- data.frame(x = stats::rnorm(n), parity = factor(sample(1:2, n, TRUE)),
                  grp = factor(sample(c("A", "B"), n, TRUE)))
  e <- matrix(stats::rnorm(2 * n), n) %*% chol(matrix(c(1, rho, rho, 1), 2))
  lat <- 0.5 * d$x + exp(0.5 * (d$grp == "B")) * e[, 1]
  upper <- ifelse(d$parity == "2", 0.6, 1.2)
  d$ease <- factor(1 + (lat > 0) + (lat > upper), labels = c("a", "b", "c"), ordered = TRUE)
  d$weight <- 3 + d$x + ifelse(d$grp == "B", 2, 1) * e[, 2]
  if (missing) d$weight[seq_len(missing)] <- NA
  d
}

test_that("nominal and scale formulas are given for every trait that takes them, or by trait", {
  d <- ns_data(60, 0.3, seed = 1)
  f <- multi_trait_formulas(list(ease ~ x, weight ~ x))
  parts <- function(...) {
    m <- multi_trait_model(f, d, ...)
    list(nominal = lapply(m$trait_nominal, `[[`, "names"), scale = lapply(m$trait_scale, `[[`, "names"))
  }
  # a formula for every trait: nominal effects go to the ordinal traits only
  p <- parts(nominal = ~ parity, scale = ~ grp)
  expect_identical(p$nominal, list(ease = c("ease:a|b:parity2", "ease:b|c:parity2"), weight = NULL))
  expect_identical(p$scale, list(ease = "scale:ease:grpB", weight = "scale:weight:grpB"))
  p <- parts(scale = list(weight = ~ grp))
  expect_identical(p$scale, list(ease = NULL, weight = "scale:weight:grpB"))
  expect_null(p$nominal$ease)
  bad <- list(list(args = list(nominal = list(weight = ~ parity)), msg = "names the Gaussian trait 'weight'"),
              list(args = list(scale = list(size = ~ grp)), msg = "an entry 'size'"),
              list(args = list(scale = list(~ grp)), msg = "named by the traits (ease, weight)"),
              list(args = list(nominal = list(ease = ~ x)), msg = "cannot be told apart from the location effects"),
              list(args = list(scale = list(ease = ~ (1 | grp))), msg = "a formula of fixed terms"))
  for (case in bad) {
    expect_error(do.call(multi_trait_model, c(list(f, d), case$args)), case$msg, fixed = TRUE,
                 info = case$msg)
  }
  expect_error(multi_trait_model(multi_trait_formulas(list(weight ~ x, y2 ~ x)),
                                 transform(d, y2 = rnorm(60)), nominal = ~ parity),
               "the model has none", fixed = TRUE)
})

test_that("an ordinal trait with nominal and scale effects, independent of a Gaussian one, has its single-trait fit's posterior", {
  skip_on_cran()
  d <- ns_data(400, 0, seed = 21)
  settings <- list(data = d, iter = 2500, burnin = 400, chains = 1, verbose = FALSE)
  set.seed(22)
  mt <- do.call(ordinal_mcmc, c(list(list(ease ~ x, weight ~ x), nominal = list(ease = ~ parity),
                                     scale = list(ease = ~ grp)), settings))
  set.seed(23)
  st <- do.call(ordinal_mcmc, c(list(ease ~ x, nominal = ~ parity, scale = ~ grp), settings))
  a <- as.matrix(mt)
  b <- as.matrix(st)
  pairs <- list(c("ease:x", "x"), c("ease:b|c", "b|c"), c("ease:a|b:parity2", "a|b:parity2"),
                c("ease:b|c:parity2", "b|c:parity2"), c("scale:ease:grpB", "scale:grpB"))
  for (pair in pairs) {
    ma <- a[, pair[1]]
    mb <- b[, pair[2]]
    se <- sqrt(stats::var(ma) / coda::effectiveSize(ma) + stats::var(mb) / coda::effectiveSize(mb))
    expect_lt(abs(mean(ma) - mean(mb)) / se, 4, label = pair[1])
    expect_equal(stats::sd(ma), stats::sd(mb), tolerance = 0.2, label = pair[1])
  }
})

# Each row's probability of its records at one draw, by hand: the ordinal
# record's interval under its row's thresholds, given the Gaussian record
# through the row's covariance diag(s) R diag(s) on the data's scale.
ns_row_probability <- function(draw, d) {
  B <- as.double(d$grp == "B")
  P2 <- as.double(d$parity == "2")
  s_e <- exp(draw[["scale:ease:grpB"]] * B)
  s_w <- exp(draw[["scale:weight:grpB"]] * B)
  eta_e <- draw[["ease:(Intercept)"]] + draw[["ease:x"]] * d$x
  eta_w <- draw[["weight:(Intercept)"]] + draw[["weight:x"]] * d$x
  cut <- cbind(-Inf, draw[["ease:a|b:parity2"]] * P2, draw[["ease:b|c"]] + draw[["ease:b|c:parity2"]] * P2, Inf)
  y <- as.integer(d$ease)
  lo <- cut[cbind(seq_along(y), y)]
  hi <- cut[cbind(seq_along(y), y + 1L)]
  v_w <- draw[["var(residual:weight)"]] * s_w^2
  c_ew <- draw[["cov(residual:ease,residual:weight)"]] * s_e * s_w
  seen <- !is.na(d$weight)
  r <- d$weight - eta_w
  mu <- ifelse(seen, eta_e + c_ew / v_w * r, eta_e)
  sd <- ifelse(seen, sqrt(s_e^2 - c_ew^2 / v_w), s_e)
  p <- stats::pnorm((hi - mu) / sd) - stats::pnorm((lo - mu) / sd)
  ifelse(seen, p * stats::dnorm(d$weight, eta_w, sqrt(v_w)), p)
}

test_that("the methods take each row's thresholds and scales: log_lik, epred, predictions and residuals", {
  d <- ns_data(120, 0.5, seed = 31, missing = 10)
  set.seed(32)
  fit <- suppressWarnings(ordinal_mcmc(list(ease ~ x, weight ~ x), data = d, nominal = list(ease = ~ parity),
                                       scale = ~ grp, iter = 150, burnin = 100, chains = 1, verbose = FALSE))
  m <- as.matrix(fit)
  ll <- log_lik(fit)
  for (k in c(1L, 90L, 150L)) {
    expect_equal(ll[k, ], log(ns_row_probability(m[k, ], d)), tolerance = 1e-8, label = sprintf("draw %d", k))
  }
  # the in-chain WAIC is that of the same probabilities
  lik <- exp(ll)
  expect_equal(fit$waic[["lppd"]], sum(log(colMeans(lik))), tolerance = 1e-8)
  # new rows (unseen levels of nothing: fixed effects only): each
  # category's probability at every draw, and its mean as the prediction
  nd <- data.frame(x = c(-1, 0.3, 1.5, 0), parity = factor(c(1, 2, 2, 1), levels = 1:2),
                   grp = factor(c("A", "B", "A", "B"), levels = c("A", "B")))
  ep <- posterior_epred(fit, newdata = nd, resp = "ease")
  B <- as.double(nd$grp == "B")
  P2 <- as.double(nd$parity == "2")
  for (k in c(1L, 77L)) {
    w <- m[k, ]
    eta <- w[["ease:(Intercept)"]] + w[["ease:x"]] * nd$x
    s <- exp(w[["scale:ease:grpB"]] * B)
    t1 <- w[["ease:a|b:parity2"]] * P2
    t2 <- w[["ease:b|c"]] + w[["ease:b|c:parity2"]] * P2
    hand <- cbind(stats::pnorm((t1 - eta) / s), stats::pnorm((t2 - eta) / s) - stats::pnorm((t1 - eta) / s),
                  1 - stats::pnorm((t2 - eta) / s))
    expect_equal(ep[k, , ], hand, tolerance = 1e-12, ignore_attr = TRUE, label = sprintf("draw %d", k))
  }
  expect_equal(predict(fit, newdata = nd)$ease, apply(ep, 2:3, mean), tolerance = 1e-12, ignore_attr = TRUE)
  # an ordinal record's residual: its scale times the mean of the link's
  # residual truncated to its row's bounds (here at one draw's average)
  r <- residuals(fit)$ease
  by_draw <- vapply(seq_len(nrow(m)), function(k) {
    w <- m[k, ]
    Bd <- as.double(d$grp == "B")
    P2d <- as.double(d$parity == "2")
    eta <- w[["ease:(Intercept)"]] + w[["ease:x"]] * d$x
    s <- exp(w[["scale:ease:grpB"]] * Bd)
    cut <- cbind(-Inf, w[["ease:a|b:parity2"]] * P2d, w[["ease:b|c"]] + w[["ease:b|c:parity2"]] * P2d, Inf)
    y <- as.integer(d$ease)
    a <- (cut[cbind(seq_along(y), y)] - eta) / s
    b <- (cut[cbind(seq_along(y), y + 1L)] - eta) / s
    s * (stats::dnorm(a) - stats::dnorm(b)) / (stats::pnorm(b) - stats::pnorm(a))
  }, double(nrow(d)))
  expect_equal(r, rowMeans(by_draw), tolerance = 1e-8)
  # tidy(): a row per nominal and scale effect, named as for one trait
  skip_if_not_installed("generics")
  td <- as.data.frame(generics::tidy(fit))
  shown <- td[td$component %in% c("nominal", "scale"), ]
  expect_identical(paste(shown$response, shown$component, shown$term),
                   c("ease nominal a|b:parity2", "ease nominal b|c:parity2", "ease scale scale:grpB",
                     "weight scale scale:grpB"))
  expect_equal(shown$estimate, unname(colMeans(m[, c(fit$nominal_names, fit$scale_names)])))
})

test_that("replicated records follow each row's bounds and a Gaussian trait's scale", {
  d <- ns_data(150, 0.3, seed = 41)
  set.seed(42)
  fit <- suppressWarnings(ordinal_mcmc(list(ease ~ x, weight ~ x), data = d, nominal = list(ease = ~ parity),
                                       scale = ~ grp, iter = 600, burnin = 200, chains = 1, verbose = FALSE))
  nd <- data.frame(x = rep(0, 2), parity = factor(c(1, 2), levels = 1:2), grp = factor(c("A", "B"), levels = c("A", "B")))
  set.seed(43)
  pp <- posterior_predict(fit, newdata = nd)
  ep <- posterior_epred(fit, newdata = nd, resp = "ease")
  for (i in 1:2) {
    p <- colMeans(ep[, i, ])
    f <- tabulate(pp$ease[, i], 3) / nrow(pp$ease)
    expect_true(all(abs(f - p) < 4.5 * sqrt(p * (1 - p) / nrow(pp$ease))), label = sprintf("row %d", i))
  }
  # the Gaussian replicates' spread about their predictor: R_ww s^2
  m <- as.matrix(fit)
  lp <- posterior_linpred(fit, newdata = nd, resp = "weight")
  res <- pp$weight - lp
  expected <- m[, "var(residual:weight)"] * cbind(1, exp(2 * m[, "scale:weight:grpB"]))
  expect_equal(colMeans(res^2), colMeans(expected), tolerance = 0.25)
  expect_gt(mean(res[, 2]^2) / mean(res[, 1]^2), 2.5)
})

test_that("a fit with nominal and scale effects is continued by extend() as one longer run", {
  d <- ns_data(80, 0.4, seed = 51, missing = 5)
  run <- function(iter) {
    set.seed(52)
    suppressWarnings(ordinal_mcmc(list(ease ~ x, weight ~ x), data = d, nominal = list(ease = ~ parity),
                                  scale = ~ grp, iter = iter, burnin = 10, chains = 1, verbose = FALSE))
  }
  short <- run(30)
  expect_output(print(summary(short)), "scale:weight:grpB")
  longer <- suppressWarnings(extend(short, iter = 20))
  expect_identical(unclass(as.matrix(longer)), unclass(as.matrix(run(50))))
})

test_that("the scale move of an ordinal trait with an offset, scale and nominal effects keeps its orbit's density", {
  d <- ns_data(60, 0.3, seed = 61)
  f <- multi_trait_formulas(list(ease ~ x, weight ~ x))
  cases <- list(list(name = "scale effects on both traits", args = list(scale = ~ grp)),
                list(name = "nominal effects", args = list(nominal = ~ parity)))
  for (case in cases) {
    model <- prepare_multi_trait(do.call(multi_trait_model, c(list(f, d, offset = list(ease = quote(2 * x + 2))),
                                                              case$args)))
    off <- model$offset[, 1]
    set.seed(62)
    state <- multi_trait_state(model, 1L, 1L, 10L)
    state$R <- matrix(c(1, 0.4, 0.4, 0.8), 2)
    if (!is.null(model$trait_scale$ease)) {
      state$delta <- list(1, -0.6)
      state <- model$thresholds$scale$restore(state, model)
    }
    if (!is.null(model$trait_nominal$ease)) state$nominal[[1]][] <- c(0.1, -0.3)
    state <- mt_move_location(mt_move_liabilities(state, model), model)
    state <- mt_move_liabilities(state, model)
    start <- state
    chain <- expansion_orbit_chain(state, model)
    state <- chain$state
    h <- chain$h
    g <- exp(h[length(h)])
    if (!is.null(model$trait_nominal$ease)) expect_equal(state$nominal[[1]], g * start$nominal[[1]], info = case$name)
    # by brute force: the rows' residuals scaled by their s, normal under R,
    # with the Jacobian g^N (rows, the trait's effects, its free threshold
    # and its nominal effects)
    s <- if (is.null(start$scale_sd)) 1 else start$scale_sd
    ref <- expansion_orbit_moments(start, state$R, off, model$n + 2 + 1 + length(start$nominal[[1]]), s)
    mean_ref <- ref[["mean"]]
    sd_ref <- ref[["sd"]]
    se <- stats::sd(h) / sqrt(coda::effectiveSize(h))
    expect_lt(abs(mean(h) - mean_ref) / se, 4, label = case$name)
    expect_lt(abs(stats::sd(h) / sd_ref - 1), 0.1, label = case$name)
  }
})
