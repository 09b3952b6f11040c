# The model description and prediction from it: grouping expressions,
# transformed covariates, offsets, models without fixed effects, missing
# grouping levels in new data.

set.seed(401)
model_data <- simulate_ordinal(300, groups = 6)
model_data$h <- factor(sample(c("a", "b", "c"), 300, TRUE))
model_data$gi <- as.integer(model_data$g)
model_data$hi <- as.integer(model_data$h)
model_data$x3 <- exp(rnorm(300))
model_data$x4 <- runif(300)

quick_fit <- function(formula, data = model_data, ...) {
  ordinal_mcmc(formula, data = data, iter = 20, burnin = 10, chains = 1,
               verbose = FALSE, ...)
}

test_that("grouping expressions build their terms in the fit and in predict", {
  combos <- nlevels(interaction(model_data$g, model_data$h, drop = TRUE))
  cases <- list(
    list(y ~ x1 + (1 | factor(gi)), "factor(gi)", 6L),
    list(y ~ x1 + (1 | g:h), "g:h", combos),
    list(y ~ x1 + (1 | gi:hi), "gi:hi", combos),
    list(y ~ x1 + (1 | g/h), c("g", "g:h"), c(6L, combos))
  )
  for (case in cases) {
    model <- ordinal_model(case[[1]], model_data)
    expect_identical(vapply(model$re, `[[`, "", "label"), case[[2]])
    expect_identical(vapply(model$re, `[[`, 0L, "size"), case[[3]])
    set.seed(1)
    fit <- quick_fit(case[[1]])
    expect_identical(fit$vc_names, sprintf("var(%s)", case[[2]]))
    # known levels: new data give the fit's own linear predictor
    own <- predict(fit, type = "link", summary = FALSE)
    expect_identical(predict(fit, model_data[c(5, 1, 9), ], type = "link", summary = FALSE),
                     own[, c(5, 1, 9)], label = deparse(case[[1]]))
  }
  model <- ordinal_model(y ~ x1 + (1 | g/h), model_data)
  expect_identical(model$re[[2]]$levels[1], paste(model_data$g, model_data$h, sep = ":")[
    order(paste(model_data$g, model_data$h, sep = ":"))][1])
})

test_that("transformed covariates are predicted from the fit's transformation", {
  set.seed(2)
  fit <- quick_fit(y ~ poly(x1, 2) + scale(x2) + log(x3) + splines::ns(x4, 3) + (1 | g))
  own <- predict(fit, type = "link", re_form = NA, summary = FALSE)
  expect_identical(dim(own), c(20L, 300L))
  expect_equal(predict(fit, model_data, type = "link", re_form = NA, summary = FALSE),
               own, ignore_attr = TRUE, tolerance = 1e-12)
  # one row alone is predicted as it is among all rows
  one <- predict(fit, model_data[7, ], type = "link", re_form = NA, summary = FALSE)
  expect_equal(one[, 1], own[, 7], ignore_attr = TRUE, tolerance = 1e-12)
  expect_identical(dim(fitted(fit)), c(300L, 4L))
  expect_true(all(is.finite(fitted(fit))))
})

test_that("offsets in the formula and as an argument are honoured", {
  set.seed(402)
  d <- simulate_ordinal(1500)
  set.seed(3)
  in_formula <- ordinal_mcmc(y ~ x1 + x2 + offset(x1), data = d, iter = 600,
                             burnin = 200, chains = 1, verbose = FALSE)
  set.seed(3)
  as_argument <- ordinal_mcmc(y ~ x1 + x2, offset = x1, data = d, iter = 600,
                              burnin = 200, chains = 1, verbose = FALSE)
  expect_identical(as_argument$draws, in_formula$draws)
  # the data have slope 0.6 for x1: with x1 as offset its coefficient is 0.6 - 1
  s <- summary(in_formula)$coefficients
  expect_lt(abs(s["x1", "mean"] + 0.4) / s["x1", "sd"], 3)
  for (fit in list(in_formula, as_argument)) {
    m <- as.matrix(fit$draws)[, c("(Intercept)", "x1", "x2")]
    expected <- m %*% t(cbind(1, d$x1[1:3], d$x2[1:3])) + rep(d$x1[1:3], each = nrow(m))
    expect_equal(predict(fit, d[1:3, ], type = "link", summary = FALSE), expected,
                 ignore_attr = TRUE, tolerance = 1e-12)
    expect_equal(predict(fit, type = "link", summary = FALSE)[, 1:3], expected,
                 ignore_attr = TRUE, tolerance = 1e-12)
  }
})

test_that("a model without fixed effects fits and predicts", {
  set.seed(4)
  fit <- quick_fit(y ~ 0 + (1 | g))
  expect_identical(fit$beta_names, character(0))
  expect_output(print(fit), "Fixed effects \\(posterior means\\):\n\\(none\\)")
  expect_equal(unname(rowSums(fitted(fit))), rep(1, 300), tolerance = 1e-12)
  expect_error(ordinal_model(y ~ 0, model_data), "fixed or random effects")
})

test_that("a missing grouping level or covariate in new data gives NA", {
  set.seed(5)
  fit <- quick_fit(y ~ x1 + (1 | g))
  nd <- data.frame(x1 = c(0.2, 0.2, NA, 0.2), g = c("g001", NA, "g002", "unseen"))
  set.seed(6)
  p <- predict(fit, nd)
  expect_identical(unname(is.na(p[, 1])), c(FALSE, TRUE, TRUE, FALSE))
  expect_equal(unname(rowSums(p[c(1, 4), ])), c(1, 1), tolerance = 1e-12)
  expect_error(predict(fit, nd["x1"]), "grouping factor 'g'")
})

test_that("the model frame is na.omit()'s, without a copy of complete data", {
  holed <- model_data
  holed$x3[c(4, 90)] <- NA
  holed$g[7] <- NA
  for (d in list(model_data, holed)) {
    frame <- ordinal_model(y ~ x1 + log(x3) + (1 | g), d)$frame
    expected <- stats::model.frame(y ~ x1 + log(x3) + g, d, na.action = stats::na.omit,
                                   drop.unused.levels = FALSE)
    expect_identical(frame, expected)
  }
  expect_identical(nrow(ordinal_model(y ~ x1 + log(x3) + (1 | g), holed)$frame), 297L)
  # a session's own na.action is still the one applied
  withr::local_options(na.action = "na.fail")
  expect_error(ordinal_model(y ~ x1 + x3, holed), "missing values")
})
