# The t link's degrees of freedom estimated: the move alone against its
# exact conditional, recovery of df from simulated data, and the methods
# taking each draw's df.

# The conditional density of log df given residuals r (weights integrated
# out), normalised on a fine grid, and its distribution function.
log_df_conditional <- function(r, prior = list(shape = 2, rate = 0.1, lower = 1)) {
  grid <- seq(log(prior$lower), log(400), length.out = 20001)
  v <- exp(grid)
  logp <- vapply(v, function(df) sum(dt(r, df, log = TRUE)), 0) +
    dgamma(v, prior$shape, prior$rate, log = TRUE) + grid
  p <- exp(logp - max(logp))
  # trapezoids
  h <- grid[2] - grid[1]
  cum <- c(0, cumsum((p[-1] + p[-length(p)]) / 2 * h))
  list(grid = grid, cdf = stats::approxfun(grid, cum / cum[length(cum)], rule = 2),
       quantile = stats::approxfun(cum / cum[length(cum)], grid, ties = "ordered"))
}

test_that("the df move leaves its exact conditional invariant, and moves", {
  prior <- Quillomarex:::t_df_prior
  cases <- list(heavy = 3, light = 25)
  for (nm in names(cases)) {
    set.seed(50 + cases[[nm]])
    r <- rt(60, cases[[nm]])
    cond <- log_df_conditional(r, prior)
    N <- 4000
    before <- exp(cond$quantile(runif(N)))
    after <- vapply(before, Quillomarex:::draw_t_df, 0, r = r, prior = prior)
    expect_gt(suppressWarnings(ks.test(log(after), cond$cdf))$p.value, 0.001, label = nm)
    expect_true(all(after > prior$lower), label = nm)
    # a move that stays put would pass the first check
    expect_lt(cor(log(before), log(after)), 0.9, label = nm)
  }
})

test_that("an estimated df is recovered from ordinal data", {
  n <- 5000
  for (df in c(4, 30)) {
    set.seed(60 + df)
    x1 <- rnorm(n)
    x2 <- rnorm(n)
    l <- 1.5 * x1 - x2 + rt(n, df)
    d <- data.frame(y = cut(l, c(-Inf, -1.5, -0.3, 0.5, 1.8, Inf), ordered_result = TRUE),
                    x1 = x1, x2 = x2)
    fit <- ordinal_mcmc(y ~ x1 + x2, data = d, link = "t", df = "estimate", iter = 1500,
                        burnin = 500, chains = 1, verbose = FALSE)
    draws <- as.matrix(fit$draws)[, "df"]
    interval <- quantile(draws, c(0.05, 0.95))
    expect_true(interval[1] < df && df < interval[2],
                label = sprintf("df = %g in (%.1f, %.1f)", df, interval[1], interval[2]))
    if (df == 4) expect_lt(interval[2], 10)
  }
})

test_that("the methods take each draw's df", {
  set.seed(70)
  d <- simulate_ordinal(200, groups = 10)
  set.seed(71)
  fit <- ordinal_mcmc(y ~ x1 + (1 | g), data = d, link = "t", df = "estimate", iter = 150,
                      burnin = 50, chains = 2, verbose = FALSE)
  m <- as.matrix(fit$draws)
  df <- m[, "df"]
  expect_identical(fit$link_names, "df")
  expect_true(all(df > 1))
  expect_output(print(fit), "t link \\(df estimated\\)")
  expect_output(print(summary(fit)), "Link parameters")
  # log_lik against the t probabilities of each draw, observation by observation
  ll <- log_lik(fit)
  u <- do.call(rbind, fit$ranef)
  tau <- cbind(-Inf, 0, m[, fit$threshold_names], Inf)
  for (i in c(1, 57, 200)) {
    eta <- m[, "(Intercept)"] + m[, "x1"] * d$x1[i] + u[, sprintf("g[%s]", d$g[i])]
    y <- as.integer(d$y[i])
    expect_equal(ll[, i], log(pt(tau[, y + 1] - eta, df) - pt(tau[, y] - eta, df)))
  }
  # the residual variance of each draw in the variance ratio and VarCorr
  icc <- variance_ratio(fit, "g", draws = TRUE)
  expect_equal(icc, m[, "var(g)"] / (m[, "var(g)"] + df / (df - 2)))
  vc <- VarCorr(fit)
  expect_equal(vc["residual", 1], mean(df / (df - 2)))
  expect_true(all(is.finite(residuals(fit))))
})

test_that("a df that is not a positive number, or that no link uses, is named", {
  set.seed(204)
  d <- simulate_ordinal(60)
  fit <- function(...) ordinal_mcmc(y ~ x1, data = d, iter = 20, burnin = 10, chains = 1,
                                    verbose = FALSE, ...)
  refused <- list(
    list(Inf, "`df = Inf` is the normal link: give `link = \"normal\"`"),
    list(-1, "`df` must be one positive number.*; got -1\\."),
    list(0, "; got 0\\."),
    list(-Inf, "; got -Inf\\."),
    list(NA_real_, "; got NA\\."),
    list(NA, "; got NA\\."),
    list("five", "; got \"five\"\\."),
    list(c(3, 4), "; got a numeric vector of length 2\\.")
  )
  for (case in refused) expect_error(fit(link = "t", df = case[[1]]), case[[2]])
  # a df given under a link without one changes nothing, and is said
  for (link in c("normal", "probit", "logit")) {
    expect_warning(fit(link = link, df = 3), sprintf("`df` .* ignored under the %s link.*link = \"t\"",
                                                     link_name(link)))
  }
  # nor refused when it would not do for the t link
  expect_warning(fit(link = "normal", df = Inf), "ignored under the normal link")
  # the default df is not the user's: no word of it
  expect_no_warning(suppressMessages(fit()), message = "df")
  expect_no_warning(fit(link = "t", df = 3), message = "ignored")
})

test_that("draws that run away under an estimated df from few rows are told so", {
  # 12 rows that no covariate separates: under a fixed df they fit, while an
  # estimated df wanders to near 1 and the effects drift
  set.seed(2)
  d12 <- tasting[sample(nrow(tasting), 12), ]
  fit <- function(df) {
    set.seed(1)
    suppressWarnings(ordinal_mcmc(rating ~ temp + contact, data = d12, link = "t", df = df,
                                  iter = 500, burnin = 200, chains = 1, verbose = FALSE))
  }
  expect_error(fit("estimate"),
               "run away.*df is estimated from 12 observations \\(its draw at that iteration was 1\\.[0-9]*\\).*Fix df")
  expect_true(all(is.finite(coef(fit(5)))))
  # the same message without a chain's state; a df draw far from heavy tails
  # leaves separation as the cause
  model <- suppressWarnings(ordinal_model(rating ~ temp + contact, d12,
                                          link = Quillomarex:::t_link_estimated()))
  expect_error(stop_runaway(1L, 5L, "tempwarm", model), "estimated from 12 observations: data")
  expect_error(stop_runaway(1L, 5L, "tempwarm", model, list(link_par = c(df = 30))),
               "This is \\(quasi-\\)separation")
  # many observations: a heavy-tailed draw is the cause, not how few they are
  many <- ordinal_model(rating ~ temp + contact, tasting, link = Quillomarex:::t_link_estimated())
  expect_error(stop_runaway(1L, 5L, "tempwarm", many, list(link_par = c(df = 1.2))),
               "estimated from 288 observations \\(its draw at that iteration was 1.2\\): its draws have come near 1")
  expect_error(stop_runaway(1L, 5L, "tempwarm", many), "This is \\(quasi-\\)separation")
})
