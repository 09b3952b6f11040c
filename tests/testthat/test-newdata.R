# New data: every variable of the model comes from `newdata` (never from
# the workspace), the fit's own constants are kept, log_lik() of new rows,
# and thresholds that cross beyond the data.

newdata_frame <- function(n = 80, seed = 1) {
  set.seed(seed)
  d <- data.frame(x1 = stats::rnorm(n), x2 = stats::rnorm(n), o = stats::runif(n, -0.2, 0.2),
                  z = stats::runif(n), w = stats::rnorm(n), s = stats::rnorm(n),
                  g = factor(sample(5, n, TRUE)))
  d$y <- cut(d$x1 + 0.5 * d$x2 + d$o + stats::rnorm(n), c(-Inf, -0.6, 0.4, Inf),
             labels = c("lo", "mid", "hi"), ordered_result = TRUE)
  d
}

test_that("a variable of the model missing from newdata is refused, whatever the workspace holds", {
  d <- newdata_frame()
  set.seed(2)
  fit <- ordinal_mcmc(y ~ x1 + x2 + offset(o) + (1 + s | g), data = d, nominal = ~ z, scale = ~ w,
                      iter = 60, burnin = 30, chains = 1, verbose = FALSE)
  set.seed(3)
  fit_log <- ordinal_mcmc(y ~ x1 + log(x2 + 5), data = d, iter = 40, burnin = 20, chains = 1,
                          verbose = FALSE)
  # single values of the model's variables where the formulas were written
  x2 <- 50; o <- 1; z <- 0.5; w <- 2; s <- 3
  methods <- list(
    predict = function(f, nd) predict(f, newdata = nd, type = "link"),
    posterior_epred = function(f, nd) posterior_epred(f, newdata = nd),
    posterior_linpred = function(f, nd) posterior_linpred(f, newdata = nd),
    posterior_predict = function(f, nd) posterior_predict(f, newdata = nd),
    log_lik = function(f, nd) log_lik(f, newdata = nd))
  cases <- list(list(fit = fit, drop = "x2"), list(fit = fit, drop = "o"),
                list(fit = fit, drop = "z"), list(fit = fit, drop = "w"),
                list(fit = fit_log, drop = "x2"))
  for (case in cases) {
    nd <- d[1, setdiff(names(d), case$drop)]
    for (m in names(methods)) {
      expect_error(methods[[m]](case$fit, nd), sprintf("lacks the model's variable '%s'", case$drop),
                   info = paste(m, case$drop))
    }
  }
  # the covariate of a random slope, unless random effects are left out
  nd <- d[1:3, setdiff(names(d), "s")]
  expect_error(predict(fit, newdata = nd), "the covariate 's' of the random term")
  expect_identical(dim(predict(fit, newdata = nd, re_form = NA)), c(3L, 3L))
})

test_that("the constants of a formula stay the fit's, and new data predict as the own data", {
  d <- newdata_frame()
  k <- 2
  df_ns <- 3
  set.seed(4)
  fit <- ordinal_mcmc(y ~ poly(x1, k) + splines::ns(x2, df = df_ns) + log(z + 1), data = d,
                      iter = 40, burnin = 20, chains = 1, verbose = FALSE)
  own <- predict(fit, type = "link")
  # the workspace's values changed after the fit do not change the model
  k <- 3
  df_ns <- 5
  expect_equal(predict(fit, newdata = d, type = "link"), own, ignore_attr = TRUE, tolerance = 1e-12)
  expect_equal(predict(fit, newdata = d[c(3, 9), ], type = "link"), own[c(3, 9), ],
               ignore_attr = TRUE, tolerance = 1e-12)
})

test_that("a fit made without the record of its data's variables keeps its bare variables to newdata", {
  d <- newdata_frame()
  k <- 2
  set.seed(13)
  fit <- ordinal_mcmc(y ~ poly(x1, k) + x2, data = d, iter = 40, burnin = 20, chains = 1,
                      verbose = FALSE)
  own <- predict(fit, type = "link")
  attr(fit$terms, "data_variables") <- NULL
  x2 <- 50
  expect_error(predict(fit, newdata = d[1, "x1", drop = FALSE]), "lacks the model's variable 'x2'")
  # a name inside a call with one value where the formula was written is
  # still a constant of the formula
  expect_equal(predict(fit, newdata = d[2:3, ], type = "link"), own[2:3, ], ignore_attr = TRUE,
               tolerance = 1e-12)
})

test_that("a column of another kind than the fit's data is refused by name", {
  d <- newdata_frame()
  set.seed(5)
  fit <- ordinal_mcmc(y ~ x1 + x2, data = d, iter = 40, burnin = 20, chains = 1, verbose = FALSE)
  cases <- list(
    list(nd = data.frame(x1 = c("a", "b"), x2 = 0), msg = "column 'x1' is character, but 'x1' was numeric in the fit's data"),
    list(nd = data.frame(x1 = 0, x2 = factor(c("1", "2"))), msg = "column 'x2' is a factor, but 'x2' was numeric"),
    list(nd = data.frame(x1 = c(TRUE, FALSE), x2 = 0), msg = "column 'x1' is logical, but 'x1' was numeric"))
  for (case in cases) {
    expect_error(predict(fit, newdata = case$nd), case$msg, fixed = TRUE, info = case$msg)
  }
  # the same of a formula written with `.`
  set.seed(5)
  fit_dot <- ordinal_mcmc(y ~ ., data = d[c("y", "x1", "x2")], iter = 40, burnin = 20, chains = 1,
                          verbose = FALSE)
  expect_error(predict(fit_dot, newdata = cases[[1]]$nd), cases[[1]]$msg, fixed = TRUE)
  x2 <- 1
  expect_error(predict(fit_dot, newdata = data.frame(x1 = 0)), "lacks the model's variable 'x2'")
})

test_that("log_lik() of new rows is that of the fit's rows, and needs their categories", {
  d <- newdata_frame()
  set.seed(6)
  plain <- ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = d, iter = 60, burnin = 30, chains = 2,
                        verbose = FALSE)
  set.seed(7)
  extra <- ordinal_mcmc(y ~ x1 + offset(o) + (1 + s | g), data = d, nominal = ~ z, scale = ~ w,
                        iter = 60, burnin = 30, chains = 1, verbose = FALSE)
  for (fit in list(plain, extra)) {
    ll <- log_lik(fit)
    expect_equal(log_lik(fit, newdata = d), ll, tolerance = 1e-10)
    expect_equal(log_lik(fit, newdata = d[c(2, 17, 40), ]), ll[, c(2, 17, 40)],
                 ignore_attr = TRUE, tolerance = 1e-10)
    # the response as category labels of another type
    nd <- d[1:4, ]
    nd$y <- as.character(nd$y)
    expect_equal(log_lik(fit, newdata = nd), ll[, 1:4], ignore_attr = TRUE, tolerance = 1e-10)
  }
  # random effects left out: the linear predictor without them
  ll0 <- log_lik(plain, newdata = d[1:2, ], re_form = NA)
  eta <- posterior_linpred(plain, newdata = d[1:2, ], re_form = NA)
  m <- as.matrix(plain)
  cut <- cbind(-Inf, 0, m[, "mid|hi"], Inf)
  k <- as.integer(d$y[1:2])
  expect_equal(ll0, log(stats::pnorm(cut[, k + 1L] - eta) - stats::pnorm(cut[, k] - eta)),
               ignore_attr = TRUE, tolerance = 1e-10)
  expect_error(log_lik(plain, newdata = d[1:3, setdiff(names(d), "y")]),
               "lacks the response 'y'")
  nd <- d[1:3, ]
  nd$y <- c("lo", "top", "mid")
  expect_error(log_lik(plain, newdata = nd), "the value 'top', which is not among the fit's categories")
})

test_that("an argument the prediction methods do not read is refused, lme4's re.form is read", {
  d <- newdata_frame(40)
  set.seed(14)
  fit <- ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = 40, burnin = 20, chains = 1,
                      verbose = FALSE)
  nd <- d[1:3, ]
  calls <- list(function() predict(fit, new_data = nd), function() posterior_epred(fit, new_data = nd),
                function() posterior_linpred(fit, new_data = nd),
                function() posterior_predict(fit, new_data = nd),
                function() log_lik(fit, new_data = nd))
  for (f in calls) expect_error(f(), "`new_data` is not an argument of predict()", fixed = TRUE)
  expect_error(posterior_predict(fit, newdata = nd, ndraws = 10), "`ndraws` is not an argument")
  expect_identical(dim(posterior_predict(fit, newdata = nd, ndraws = NULL)), c(40L, 3L))
  expect_equal(predict(fit, newdata = nd, re.form = NA, type = "link"),
               predict(fit, newdata = nd, re_form = NA, type = "link"))
  expect_false(isTRUE(all.equal(predict(fit, newdata = nd, re.form = NA, type = "link"),
                                predict(fit, newdata = nd, type = "link"))))
})

test_that("methods of the fit's own data refuse newdata rather than drop it", {
  d <- newdata_frame(40)
  set.seed(8)
  fit <- ordinal_mcmc(y ~ x1, data = d, iter = 40, burnin = 20, chains = 1, verbose = FALSE)
  nd <- d[1:5, ]
  calls <- list(loo = function() loo::loo(fit, newdata = nd),
                waic = function() loo::waic(fit, newdata = nd),
                fitted = function() fitted(fit, newdata = nd),
                residuals = function() residuals(fit, newdata = nd),
                simulate = function() simulate(fit, newdata = nd),
                pp_check = function() bayesplot::pp_check(fit, newdata = nd))
  for (what in names(calls)) {
    if (what %in% c("loo", "waic") && !requireNamespace("loo", quietly = TRUE)) next
    if (what == "pp_check" && !requireNamespace("bayesplot", quietly = TRUE)) next
    expect_error(calls[[what]](), sprintf("%s() works on the fit's own data and takes no `newdata`", what),
                 fixed = TRUE, info = what)
  }
})

test_that("thresholds that cross beyond the data give NA with a warning naming the rows", {
  set.seed(9)
  n <- 150
  d <- data.frame(x = stats::runif(n))
  latent <- d$x + stats::rnorm(n, sd = 0.5)
  d$y <- cut(latent, stats::quantile(latent, c(0, 1 / 3, 2 / 3, 1)), include.lowest = TRUE,
             labels = c("a", "b", "c"), ordered_result = TRUE)
  set.seed(10)
  fit <- ordinal_mcmc(y ~ 1, data = d, nominal = ~ x, iter = 60, burnin = 30, chains = 1,
                      verbose = FALSE)
  # thresholds linear in x, with slopes that differ at every draw, cross at
  # one end or the other far enough from the data
  nd <- data.frame(x = c(0.5, 1e4, -1e4), y = c("a", "b", "c"))
  expect_warning(p <- posterior_epred(fit, newdata = nd), "The thresholds cross at the rows")
  expect_true(all(is.finite(p[, 1, ])))
  crossed <- is.na(p[, 2:3, 1])
  expect_true(all(xor(crossed[, 1], crossed[, 2])))
  expect_true(all(p[!is.na(p)] >= 0))
  expect_identical(is.na(p[, , 2]), is.na(p[, , 1]))
  expect_warning(s <- predict(fit, newdata = nd), "The thresholds cross")
  expect_true(all(is.finite(s[1, ])))
  expect_identical(is.na(s[2:3, 1]), colSums(crossed) > 0)
  expect_warning(ll <- log_lik(fit, newdata = nd), "The thresholds cross")
  expect_identical(is.na(ll[, 2:3]), crossed)
  expect_warning(yrep <- posterior_predict(fit, newdata = nd), "The thresholds cross")
  expect_identical(is.na(yrep[, 2:3]), crossed)
  # within the data's range nothing is said
  expect_silent(predict(fit, newdata = data.frame(x = c(0.1, 0.9))))
})

test_that("conditional effects hold a covariate the formula makes a factor at one of its values", {
  d <- newdata_frame()
  set.seed(11)
  d$k <- sample(c(1, 2, 4), nrow(d), TRUE)
  set.seed(12)
  fit <- ordinal_mcmc(y ~ x1 + factor(k), data = d, iter = 40, burnin = 20, chains = 1,
                      verbose = FALSE)
  ce <- conditional_effects(fit, type = "link", resolution = 5)
  expect_identical(unique(ce$x1$k), 1)
  expect_identical(ce$k$k, c(1, 2, 4))
  expect_equal(ce$k$x1, rep(mean(d$x1), 3))
  for (v in c("x1", "k")) {
    grid <- ce[[v]][c("x1", "k")]
    expect_equal(ce[[v]]$estimate, unname(predict(fit, newdata = grid, type = "link", re_form = NA)[, "mean"]),
                 info = v)
  }
  ce_mean <- conditional_effects(fit, "x1", type = "mean", conditions = list(k = 4), resolution = 3)
  expect_identical(ce_mean$x1$k, rep(4, 3))
})
