set.seed(201)
method_data <- simulate_ordinal(250, groups = 5)
method_fit <- ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = method_data, iter = 100,
                           burnin = 50, chains = 2, verbose = FALSE)

test_that("draws carry the documented names and coda works on them", {
  expect_identical(coda::varnames(method_fit$draws),
                   c("(Intercept)", "x1", "x2", "2|3", "3|4", "var(g)"))
  expect_s3_class(coda::as.mcmc.list(method_fit), "mcmc.list")
  expect_s3_class(coda::as.mcmc(method_fit), "mcmc")
  expect_identical(coda::niter(method_fit$draws), 100L)
  expect_identical(names(coef(method_fit)), c("(Intercept)", "x1", "x2"))
  expect_identical(dim(vcov(method_fit)), c(3L, 3L))
  expect_identical(nobs(method_fit), 250L)
  s <- summary(method_fit)
  expect_identical(colnames(s$coefficients),
                   c("mean", "sd", "2.5%", "50%", "97.5%", "rhat", "ess_bulk", "ess_tail"))
  expect_true(all(is.finite(s$waic)))
  expect_output(print(method_fit), "Thresholds \\(1\\|2 fixed at 0\\)")
  # the groups of each term and the sd beside its variance
  vt <- s$variance_table
  m <- as.matrix(method_fit$draws)
  expect_identical(vt["var(g)", "groups"], 5)
  expect_equal(vt["var(g)", "sd"], mean(sqrt(m[, "var(g)"])))
  expect_output(print(method_fit), "groups +estimate +sd\nvar\\(g\\) +5 ")
  expect_output(print(s), "Groups and standard deviations")
  expect_output(print(s), "WAIC")
  with_ranef <- ordinal_mcmc(y ~ x1 + (1 | g), data = method_data, iter = 20,
                             burnin = 5, chains = 1, verbose = FALSE,
                             save_ranef = TRUE)
  expect_true(all(paste0("g[", levels(method_data$g), "]") %in%
                    coda::varnames(with_ranef$draws)))
  pdf(NULL)
  expect_invisible(plot(method_fit))
  dev.off()
})

test_that("summary shows the model's parameters whether or not random effects were saved", {
  fit_with <- function(save) {
    set.seed(12)
    ordinal_mcmc(y ~ x1 + (1 | g), data = method_data, iter = 40, burnin = 10, chains = 2,
                 verbose = FALSE, save_ranef = save)
  }
  saved <- summary(fit_with(TRUE))
  plain <- summary(fit_with(FALSE))
  expect_identical(rownames(saved$coefficients), c("(Intercept)", "x1", "2|3", "3|4", "var(g)"))
  expect_identical(saved$coefficients, plain$coefficients)
})

test_that("predictions are probabilities, classes and full draws", {
  new <- data.frame(x1 = c(-1, 0, 2), x2 = c(0, 1, 1), g = c("g001", "g002", "new"))
  set.seed(3)
  p <- predict(method_fit, new)
  expect_identical(dim(p), c(3L, 4L))
  expect_equal(unname(rowSums(p)), rep(1, 3), tolerance = 1e-12)
  expect_true(all(attr(p, "lower") <= p & p <= attr(p, "upper")))
  cls <- predict(method_fit, new, type = "class")
  expect_identical(levels(cls), levels(method_data$y))
  expect_identical(as.character(cls), colnames(p)[max.col(p, "first")])
  set.seed(3)
  arr <- predict(method_fit, new, summary = FALSE)
  expect_identical(dim(arr), c(200L, 3L, 4L))
  expect_equal(apply(arr, c(2, 3), mean), p, ignore_attr = TRUE)
  no_re <- predict(method_fit, new[, 1:2], re_form = NA, type = "link")
  expect_identical(colnames(no_re), c("mean", "lower", "upper"))
  expect_error(predict(method_fit, new[, 1:2]), "grouping factor 'g'")
  expect_identical(dim(fitted(method_fit)), c(250L, 4L))
})

test_that("new data must hold every variable of the model, offsets included", {
  d <- method_data[1:120, ]
  oo <- seq(-0.5, 0.5, length.out = 120)
  set.seed(4)
  fit <- ordinal_mcmc(y ~ x1, data = d, offset = oo, iter = 30, burnin = 10, chains = 1,
                      verbose = FALSE)
  new <- d[1:3, c("x1", "x2")]
  # `oo` of the calling environment belongs to the fit's rows, not these
  expect_error(predict(fit, new), "`offset = oo` uses 'oo', which `newdata` lacks.*there as column 'oo'")
  new$oo <- c(1, 0, -1)
  eta <- predict(fit, new, type = "link", summary = FALSE)
  m <- as.matrix(fit$draws)
  expect_equal(eta, m[, "(Intercept)"] + outer(m[, "x1"], new$x1) +
                 rep(new$oo, each = nrow(m)), ignore_attr = TRUE)
  # a variable of the formula missing from newdata, though one of that name
  # is in the calling environment, and an offset() term of the formula
  x2 <- rnorm(3)
  fit2 <- ordinal_mcmc(y ~ x1 + x2 + offset(oo), data = d, iter = 10, burnin = 5, chains = 1,
                       verbose = FALSE)
  cases <- list(
    list(d[1:3, "x1", drop = FALSE], "lacks the model's variables 'x2', 'oo'"),
    list(cbind(d[1:3, c("x1", "x2")]), "lacks the model's variable 'oo': give it as a column")
  )
  for (case in cases) expect_error(predict(fit2, case[[1]]), case[[2]])
  # a single value of the calling environment is a constant of the model
  k <- 2
  fit_k <- ordinal_mcmc(y ~ poly(x1, k), data = d, iter = 10, burnin = 5, chains = 1,
                        verbose = FALSE)
  expect_identical(dim(predict(fit_k, d[1:3, "x1", drop = FALSE])), c(3L, 4L))
  # a level of a factor the fit did not see
  f <- transform(d, level = factor(ifelse(x2 > 0, "a", "b")))
  fit3 <- ordinal_mcmc(y ~ level, data = f, iter = 10, burnin = 5, chains = 1, verbose = FALSE)
  expect_error(predict(fit3, data.frame(level = c("a", "c"))),
               "level 'c' of 'level', which the fit did not see \\(its levels: a, b\\)")
  expect_identical(dim(predict(fit3, data.frame(level = "b"))), c(1L, 4L))
})

test_that("sigma, loo's moment matching and a non-finite offset say what they do", {
  expect_identical(sigma(method_fit), 1)
  expect_error(loo::loo(method_fit, moment_match = TRUE), "`moment_match = TRUE` is not available")
  d <- method_data
  d$oo <- 0
  d$oo[7] <- Inf
  expect_error(ordinal_mcmc(y ~ x1, data = d, offset = oo, iter = 5, burnin = 0, chains = 1,
                            verbose = FALSE), "`offset` must be .*; got Inf at observation 7\\.")
})

test_that("new data without rows give empty results", {
  none <- method_data[0, ]
  expect_identical(dim(predict(method_fit, none)), c(0L, 4L))
  expect_identical(dim(predict(method_fit, none, type = "link")), c(0L, 3L))
  expect_length(predict(method_fit, none, type = "class"), 0L)
  expect_identical(dim(predict(method_fit, none, summary = FALSE)), c(200L, 0L, 4L))
  expect_identical(dim(posterior_predict(method_fit, none)), c(200L, 0L))
})

test_that("outside an interactive session progress comes as periodic lines", {
  # the default here (a test session is not interactive): a short fit
  # prints nothing
  expect_silent(ordinal_mcmc(y ~ x1, data = method_data, iter = 20, burnin = 5, chains = 1))
  lines <- Quillomarex:::progress_lines(total = 400L, from = 100L, chain = 2L, every = 0)
  expect_output(lines$step(250L), "^chain 2: iteration 250 of 400, 00:00 elapsed, 00:00 left$")
  expect_identical(Quillomarex:::progress_text(1L, 300L, 400L, 100L, 120),
                   "chain 1: iteration 300 of 400, 02:00 elapsed, 01:00 left")
})

test_that("the prior of the sds follows what the call gives", {
  quick <- function(...) {
    ordinal_mcmc(y ~ x1 + (1 | g), data = method_data, iter = 4, burnin = 2, chains = 1,
                 verbose = FALSE, ...)$settings$prior
  }
  cases <- list(
    list(quote(quick()), half_t(3, 1)),
    list(quote(quick(prior_shape = 2)), inverse_gamma(2, 1)),
    list(quote(quick(prior_scale = 0.5)), inverse_gamma(1, 0.5)),
    list(quote(quick(prior_shape = 1, prior_scale = 1)), inverse_gamma(1, 1)),
    list(quote(quick(prior = ordinal_prior(sd = half_t(2, 0.5)))), half_t(2, 0.5))
  )
  for (case in cases) expect_identical(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  expect_error(quick(prior = ordinal_prior(), prior_shape = 2), "not both")
})

test_that("categories without observations are dropped, and said", {
  d <- method_data
  d$y <- factor(d$y, levels = c(levels(d$y), "5"), ordered = TRUE)
  expect_warning(fit <- ordinal_mcmc(y ~ x1, data = d, iter = 10, burnin = 5, chains = 1,
                                    verbose = FALSE), "category '5' has no observation and is dropped: the model has the categories 1 < 2 < 3 < 4")
  expect_identical(fit$levels, c("1", "2", "3", "4"))
  # a subset that leaves a middle category empty, as ordinal::clm drops it
  expect_warning(fit <- ordinal_mcmc(y ~ x1, data = d, subset = y != "2", iter = 10, burnin = 5,
                                    chains = 1, verbose = FALSE),
                 "categories '2', '5' have no observation and are dropped: the model has the categories 1 < 3 < 4")
  expect_identical(fit$threshold_names, c("3|4"))
})

test_that("bad arguments are refused before anything is drawn", {
  d <- method_data
  d_rank <- transform(d, x3 = 2 * x1)
  cases <- list(
    list(quote(ordinal_mcmc(~ x1, data = d)), "`formula` must be a two-sided formula"),
    list(quote(ordinal_mcmc(y ~ x1, data = d, link = "cloglog")), '`link` must be "normal" \\(or "probit"\\), "logit"'),
    list(quote(ordinal_mcmc(y ~ x1, data = d, iter = 0)), "`iter` must be a whole number at least 1"),
    list(quote(ordinal_mcmc(y ~ x1, data = d, burnin = -1)), "`burnin` must be"),
    list(quote(ordinal_mcmc(y ~ x1, data = d, thin = 2.5)), "`thin` must be an integer vector .*whole numbers"),
    list(quote(ordinal_mcmc(y ~ x1, data = d, iter = 10, thin = 20)), "`thin` must be at most `iter`"),
    list(quote(ordinal_mcmc(y ~ x1, data = d, chains = NA)), "`chains` must be"),
    list(quote(ordinal_mcmc(y ~ x1, data = d, df = -2, link = "t")), '`df` must be one positive number, or "estimate"'),
    list(quote(ordinal_mcmc(y ~ x1, data = d, df = "estimated", link = "t")), '`df` must be one positive number, or "estimate"'),
    list(quote(ordinal_mcmc(y ~ x1, data = d, link = "t", sigma2 = 2)), "`sigma2` must be 1 under the t link"),
    list(quote(ordinal_mcmc(y ~ x1, data = d, link = "logit", sigma2 = 2)), "`sigma2` must be 1 under the logit link"),
    list(quote(ordinal_mcmc(y ~ x1, data = d, verbose = "yes")), "`verbose` must be NULL, TRUE or FALSE"),
    list(quote(ordinal_mcmc(y ~ x1, data = d, prior_shape = 0)), "`prior_shape` must be a positive"),
    list(quote(ordinal_mcmc(y ~ x1, data = d, beta_prior_var = -1)), "`beta_prior_var` must be one positive number"),
    list(quote(ordinal_mcmc(y ~ x1, data = d, cl = "cluster")), "`cl` must be NULL or a cluster"),
    list(quote(ordinal_mcmc(y ~ x1, data = d, weights = rep(0.5, 250))), "`weights` must be whole-number counts"),
    list(quote(ordinal_mcmc(y ~ x1 + x3, data = d_rank)), "rank deficient: column\\(s\\) 'x3'"),
    list(quote(ordinal_mcmc(y ~ x1 + (0 | g), data = d)), "has no columns"),
    list(quote(ordinal_mcmc(y ~ x1 + (1 | g) + (1 | g), data = d)), "'g' appears more than once"),
    list(quote(ordinal_mcmc(y ~ x1 + (1 | g), data = d, ainv = list(h = diag(2)))), "named after grouping factors"),
    list(quote(ordinal_mcmc(y ~ x1 + (1 | g), data = d, ainv = list(g = diag(5)))), "row and column names"),
    list(quote(ordinal_mcmc(I(x1 > 0) ~ x2, data = d)), "`response` must be an ordered factor")
  )
  for (case in cases) {
    set.seed(9)
    before <- .Random.seed
    expect_error(eval(case[[1]]), case[[2]])
    expect_identical(.Random.seed, before)
  }
  a <- diag(4)
  dimnames(a) <- list(levels(d$g)[1:4], levels(d$g)[1:4])
  expect_error(ordinal_mcmc(y ~ x1 + (1 | g), data = d, ainv = list(g = a)),
               "covers every level of 'g'")
})

test_that("na.action is honoured", {
  d <- method_data
  d$x1[c(3, 10)] <- NA
  fit <- ordinal_mcmc(y ~ x1, data = d, iter = 10, burnin = 5, chains = 1,
                      verbose = FALSE)
  expect_identical(nobs(fit), 248L)
  expect_error(ordinal_mcmc(y ~ x1, data = d, iter = 10, burnin = 5, chains = 1,
                            verbose = FALSE, na.action = na.fail),
               "missing values")
})

test_that("summary, confint and class draws follow their arguments", {
  m <- as.matrix(method_fit$draws)
  s <- summary(method_fit, prob = 0.9)$coefficients
  expect_identical(colnames(s)[3:5], c("5%", "50%", "95%"))
  expect_equal(s[, "5%"], apply(m, 2, quantile, 0.05))
  ci <- confint(method_fit, c("x1", "var(g)"), level = 0.8)
  expect_identical(dimnames(ci), list(c("x1", "var(g)"), c("10 %", "90 %")))
  expect_equal(ci[, 2], apply(m[, rownames(ci)], 2, quantile, 0.9, names = FALSE))
  expect_error(confint(method_fit, "x9"), "`parm` must be names among")
  expect_error(summary(method_fit, prob = 95), "`prob` must be one probability")
  new <- data.frame(x1 = c(-1, 0, 2), x2 = c(0, 1, 1), g = c("g001", "g002", "g003"))
  arr <- predict(method_fit, new, summary = FALSE)
  set.seed(4)
  cls <- predict(method_fit, new, type = "class", summary = FALSE)
  expect_identical(dim(cls), c(200L, 3L))
  best <- apply(arr, c(1, 2), which.max)
  expect_identical(unname(cls), matrix(levels(method_data$y)[best], 200L))
})

test_that("summaries over blocks of observations equal those of all draws", {
  # enough rows for several blocks, with new levels and a missing covariate
  new <- method_data[rep(seq_len(250), 12), ]
  new$g <- as.character(new$g)
  new$g[seq(1, 3000, by = 7)] <- "unseen"
  new$x1[11] <- NA
  set.seed(5)
  p <- predict(method_fit, new)
  set.seed(5)
  arr <- predict(method_fit, new, summary = FALSE)
  ok <- setdiff(seq_len(3000), 11)
  expect_equal(unclass(p)[ok, ], apply(arr[, ok, ], c(2, 3), mean), ignore_attr = TRUE)
  expect_equal(attr(p, "upper")[ok, ], apply(arr[, ok, ], c(2, 3), quantile, 0.975),
               ignore_attr = TRUE)
  expect_true(all(is.na(p[11, ])))
  set.seed(5)
  link <- predict(method_fit, new, type = "link", probs = c(0.1, 0.9))
  set.seed(5)
  eta <- predict(method_fit, new, type = "link", summary = FALSE)
  expect_equal(link[ok, "lower"], apply(eta[, ok], 2, quantile, 0.1), ignore_attr = TRUE)
})

test_that("na.exclude pads fitted values and predictions to the data's rows", {
  d <- method_data
  d$x1[c(3, 10)] <- NA
  fit <- ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = 10, burnin = 5, chains = 1,
                      verbose = FALSE, na.action = na.exclude)
  f <- fitted(fit)
  expect_identical(dim(f), c(250L, 4L))
  expect_true(all(is.na(f[c(3, 10), ])) && !anyNA(f[-c(3, 10), ]))
  cls <- predict(fit, type = "class")
  expect_identical(unname(which(is.na(cls))), c(3L, 10L))
  expect_identical(dim(predict(fit, type = "link", summary = FALSE)), c(10L, 250L))
  expect_identical(dim(attr(predict(fit), "lower")), c(250L, 4L))
})

test_that("posterior means and sds of every effect are kept, draws when they fit", {
  r <- do.call(rbind, method_fit$ranef)
  expect_equal(method_fit$ranef_summary[, "mean"], colMeans(r))
  expect_equal(method_fit$ranef_summary[, "sd"], apply(r, 2, sd))
  # thinning: a power of two, leaving at least one draw, none when asked to keep all
  thinning <- rbind(c(q = 10, keep = 1000, save = 0, t = 1), c(10^5, 1000, 0, 16),
                    c(10^5, 1000, 1, 1), c(10^6, 1000, 0, 128), c(10^9, 8, 0, 8),
                    c(0, 1000, 0, 1))
  for (i in seq_len(nrow(thinning))) {
    expect_identical(ranef_thinning(thinning[i, 1], thinning[i, 2], thinning[i, 3] == 1),
                     as.integer(thinning[i, 4]), info = paste(thinning[i, ], collapse = " "))
  }
  without <- method_fit
  without$ranef <- NULL
  expect_error(predict(without), "did not keep.*re_form = NA")
  expect_silent(predict(without, re_form = NA))
})

test_that("thinned random-effect draws serve every method, and say so", {
  # 5 effects x 80 kept draws: every 4th draw brings them to the limit
  local_ranef_limit(100)
  set.seed(31)
  expect_message(thin <- ordinal_mcmc(y ~ x1 + (1 | g), data = method_data, iter = 80,
                                      burnin = 20, chains = 2, verbose = FALSE),
                 "every 4th kept draw \\(20 per chain\\).*save_ranef = TRUE")
  set.seed(31)
  full <- ordinal_mcmc(y ~ x1 + (1 | g), data = method_data, iter = 80, burnin = 20, chains = 2,
                       verbose = FALSE, save_ranef = TRUE)
  rows <- seq(4, 80, by = 4)
  expect_identical(unname(thin$ranef[[2]]), unname(full$ranef[[2]][rows, ]))
  expect_identical(thin$ranef_summary, full$ranef_summary)
  used <- c(rows, 80 + rows)
  expect_identical(log_lik(thin), log_lik(full)[used, ])
  expect_identical(predict(thin, type = "link", summary = FALSE),
                   predict(full, type = "link", summary = FALSE)[used, ])
  expect_false(anyNA(residuals(thin)))
  # without the seen levels' effects every draw is used
  expect_identical(nrow(predict(thin, re_form = NA, summary = FALSE)), 160L)
  expect_identical(dim(posterior_predict(thin)), c(40L, 250L))
  re <- ranef(thin)$g
  expect_false(anyNA(re))
  expect_identical(unname(re[, "Estimate"]), unname(full$ranef_summary[, "mean"]))
  expect_output(print(thin), "every 4th draw \\(20 per chain\\)")
  skip_if_not_installed("loo")
  expect_s3_class(suppressWarnings(loo::loo(thin)), "loo")
  # a longer run thins again: extend() gives the draws of a run of the longer length
  longer <- suppressMessages(extend(thin, iter = 80))
  expect_identical(longer$ranef_thin, 8L)
  set.seed(31)
  straight <- suppressMessages(ordinal_mcmc(y ~ x1 + (1 | g), data = method_data, iter = 160,
                                            burnin = 20, chains = 2, verbose = FALSE))
  expect_identical(longer$ranef, straight$ranef)
  expect_identical(longer$draws, straight$draws)
})

test_that("VarCorr() of a fit without random terms gives the residual alone", {
  set.seed(202)
  plain <- ordinal_mcmc(y ~ x1 + x2, data = method_data, iter = 30, burnin = 20, chains = 1,
                        verbose = FALSE)
  with_terms <- VarCorr(method_fit)
  for (probs in list(c(0.025, 0.975), c(0.05, 0.95))) {
    v <- VarCorr(plain, probs = probs)
    expect_true(is.matrix(v))
    expect_identical(rownames(v), "residual")
    expect_identical(colnames(v), colnames(VarCorr(method_fit, probs = probs)))
    # the probit's residual variance and sd, 1, with no spread
    expect_equal(unname(v[1, ]), c(1, 0, 1, 1, 1, 0, 1, 1))
  }
  expect_identical(class(VarCorr(plain)), class(with_terms))
  expect_output(print(VarCorr(plain)), "residual")
})
