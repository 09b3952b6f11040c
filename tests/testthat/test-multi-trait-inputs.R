# subset, weights and offsets of multi-trait fits, and the effects of new
# levels in their predictions.

inputs_data <- function(n = 120, seed = 1, herds = 8) {
  set.seed(seed)
  e <- matrix(stats::rnorm(2 * n), n) %*% chol(matrix(c(1, 0.4, 0.4, 1), 2))
  g <- sample(herds, n, TRUE)
  u <- matrix(stats::rnorm(2 * herds, sd = 0.5), herds)
  d <- data.frame(herd = factor(g), sex = factor(sample(c("f", "m"), n, TRUE)),
                  x = stats::rnorm(n))
  male <- d$sex == "m"
  # the coefficient of x is 1 in both traits (a known offset)
  d$ease <- cut(0.3 * male + d$x + u[g, 1] + e[, 1], c(-Inf, 0, 0.8, Inf), labels = c("a", "b", "c"),
                ordered_result = TRUE)
  d$weight <- 30 + 2 * male + d$x + 3 * (u[g, 2] + e[, 2])
  d$weight[seq(5, n, by = 9)] <- NA
  d$w <- rep(c(1L, 3L, 0L, 2L), length.out = n)
  d
}

# A short fit; the arguments in `...` go into the call as written (as
# `subset = x > 0` in a call of ordinal_mcmc(), which reads them from its
# call), evaluated where mt_fit() is called.
mt_fit <- function(f, d, ..., iter = 40, seed = 7) {
  extra <- as.list(substitute(list(...)))[-1L]
  set.seed(seed)
  suppressWarnings(do.call(ordinal_mcmc, c(list(f, data = d, iter = iter, burnin = 10, chains = 1,
                                                verbose = FALSE), extra), envir = parent.frame()))
}

draws_of <- function(fit) unclass(fit$draws[[1]])

test_that("subset takes rows of the data before the model is built, as the subsetted data", {
  d <- inputs_data()
  f <- list(ease ~ sex + (1 |h| herd), weight ~ sex + (1 |h| herd))
  a <- mt_fit(f, d, subset = x > -0.5 & herd != "3")
  b <- mt_fit(f, d[d$x > -0.5 & d$herd != "3", ])
  expect_identical(draws_of(a), draws_of(b))
  expect_identical(a$nobs, sum(d$x > -0.5 & d$herd != "3"))
  # the fit keeps the value, from which update() refits the same model
  expect_identical(a$args$subset, d$x > -0.5 & d$herd != "3")
  set.seed(7)
  expect_identical(draws_of(suppressWarnings(update(a))), draws_of(a))
  # row numbers, as model.frame() takes them
  expect_identical(draws_of(mt_fit(f, d, subset = -(1:10))), draws_of(mt_fit(f, d[-(1:10), ])))
})

test_that("frequency weights give the fit of the rows repeated by their counts", {
  d <- inputs_data()
  f <- list(ease ~ sex + offset(x) + (1 |h| herd), weight ~ sex + (1 |h| herd))
  # weights 2 on every row against each row twice in place
  d2 <- d[rep(seq_len(nrow(d)), each = 2), ]
  a <- mt_fit(f, d, weights = rep(2, nrow(d)), offset = list(weight = x))
  b <- mt_fit(f, d2, offset = list(weight = x))
  expect_identical(draws_of(a), draws_of(b))
  expect_identical(a$nobs, 2L * nrow(d))
  # counts 0 to 3 (a column of the data) against the replicated rows, with a subset
  a <- mt_fit(f, d, weights = w, subset = herd != "1", offset = list(weight = x))
  kept <- d[d$herd != "1", ]
  b <- mt_fit(f, kept[rep(seq_len(nrow(kept)), kept$w), ], offset = list(weight = x))
  expect_identical(draws_of(a), draws_of(b))
  expect_identical(a$args$weights, d$w)
  expect_identical(unname(a$records), unname(b$records))
  # extend() continues the chains of the model the fit holds
  ext <- suppressWarnings(extend(a, iter = 10))
  expect_identical(draws_of(ext)[seq_len(nrow(draws_of(a))), ], draws_of(a), ignore_attr = "mcpar")
  expect_identical(ext$nobs, a$nobs)
  expect_error(mt_fit(f, d, weights = rep(1.5, nrow(d))), "whole-number counts")
  expect_error(mt_fit(f, d, weights = 1:3), "one count per row of `data` \\(120\\)")
})

test_that("the location move with an offset fits the liabilities less the offset", {
  d <- inputs_data(n = 60)
  formulas <- list(
    canonical = list(ease ~ sex + (1 |h| herd), weight ~ sex + (1 |h| herd)),
    general = list(ease ~ sex + (1 |h| herd), weight ~ x + (1 |h| herd)))
  for (kind in names(formulas)) {
    model <- prepare_multi_trait(multi_trait_model(multi_trait_formulas(formulas[[kind]]), d,
                                                   offset = list(ease = quote(x), weight = quote(2 * x))))
    expect_identical(identical(model$sampler$solver$kind, "canonical"), kind == "canonical")
    plain <- model
    plain$offset <- NULL
    expect_equal(unname(model$offset), cbind(d$x, 2 * d$x / model$y_scale[["weight"]]))
    set.seed(3)
    state <- multi_trait_state(model, 1L, 1L, 10L)
    state$R <- matrix(c(1, 0.3, 0.3, 0.8), 2)
    state$z <- matrix(stats::rnorm(2 * model$n), model$n)
    shifted <- state
    shifted$z <- state$z - model$offset
    set.seed(4)
    a <- mt_move_location(state, model)
    set.seed(4)
    b <- mt_move_location(shifted, plain)
    expect_identical(a$theta, b$theta, info = kind)
    expect_equal(a$eta, b$eta + model$offset, info = kind)
  }
})

test_that("the scale move of an ordinal trait with an offset leaves the offset and its orbit's density", {
  d <- inputs_data(n = 60, seed = 4)
  model <- prepare_multi_trait(multi_trait_model(multi_trait_formulas(list(ease ~ sex, weight ~ sex)), d,
                                                 offset = list(ease = quote(2 * x + 1))))
  off <- model$offset[, 1]
  set.seed(5)
  state <- multi_trait_state(model, 1L, 1L, 10L)
  state$R <- matrix(c(1, 0.3, 0.3, 0.8), 2)
  state <- mt_move_location(mt_move_liabilities(state, model), model)
  state <- mt_move_liabilities(state, model)
  # the chain of the move alone, along the orbit g (z_1, beta_1, tau) of
  # the start, g = exp(h)
  start <- state
  chain <- expansion_orbit_chain(state, model)
  state <- chain$state
  h <- chain$h
  # the predictor keeps the offset, and the effects moved with g
  g <- exp(h[length(h)])
  expect_equal(state$eta, mt_linear_predictor(model, state$theta))
  expect_equal(state$theta[model$beta_cols[[1]]], g * start$theta[model$beta_cols[[1]]])
  # the orbit's density by brute force: the residuals' normal density at
  # each point of a grid of h, times the Jacobian g^N (N = rows, the
  # trait's fixed effects and its free thresholds)
  ref <- expansion_orbit_moments(start, state$R, off, model$n + 2 + 1)
  mean_ref <- ref[["mean"]]
  sd_ref <- ref[["sd"]]
  expect_lt(abs(mean(h) - mean_ref), 0.1 * sd_ref)
  expect_lt(abs(stats::sd(h) / sd_ref - 1), 0.1)
})

test_that("an offset of coefficient 1 is the covariate of known coefficient, and predictions read it from newdata", {
  d <- inputs_data(n = 400, seed = 2)
  known <- mt_fit(list(ease ~ sex + offset(x), weight ~ sex), d, offset = list(weight = x), iter = 1500,
                  seed = 3)
  free <- mt_fit(list(ease ~ sex + x, weight ~ sex + x), d, iter = 1500, seed = 3)
  mk <- as.matrix(known$draws)
  mf <- as.matrix(free$draws)
  # the covariate's coefficient is about 1, and the other effects agree
  for (b in c("ease:x", "weight:x")) {
    expect_lt(abs(mean(mf[, b]) - 1), 3 * stats::sd(mf[, b]))
  }
  shared <- c("ease:sexm", "ease:b|c", "weight:(Intercept)", "weight:sexm", "var(residual:weight)",
              "cov(residual:ease,residual:weight)")
  se <- sqrt(coda::spectrum0.ar(mk[, shared])$spec / nrow(mk) + coda::spectrum0.ar(mf[, shared])$spec / nrow(mf))
  expect_true(all(abs(colMeans(mk[, shared]) - colMeans(mf[, shared])) < 4 * se + 0.1 * apply(mf[, shared], 2, stats::sd)))
  # the fit's own rows, and new rows whose x differs by 1
  expect_equal(predict(known, newdata = d, type = "link"), predict(known, type = "link"))
  nd <- data.frame(sex = factor(c("f", "f", "m"), levels = c("f", "m")), x = c(0, 1, 0.5))
  link <- predict(known, newdata = nd, type = "link")
  m <- known$draws[[1]]
  expect_equal(link$ease, mean(m[, "ease:(Intercept)"]) + c(0, 1, 0.5 + mean(m[, "ease:sexm"])),
               tolerance = 1e-12)
  expect_equal(link$weight, mean(m[, "weight:(Intercept)"]) + c(0, 1, 0.5 + mean(m[, "weight:sexm"])),
               tolerance = 1e-12)
  expect_error(predict(known, newdata = nd["sex"]), "lacks")
  expect_error(mt_fit(list(ease ~ 1, weight ~ 1), d, offset = d$x), "a list of offsets named by trait")
  expect_error(mt_fit(list(ease ~ 1, weight ~ 1), d, offset = list(height = x)), "named by the traits")
})

# The effects of the new levels of `nd` at every draw that a prediction
# uses, by trait (draws x rows), the fixed part (intercepts only) taken off.
new_effects <- function(fit, nd, ...) {
  design <- mt_design(fit, nd, NULL, mt_relatives(fit, ...))
  m <- posterior_matrix(fit)
  out <- list(ease = NULL, weight = NULL)
  rows <- mt_each_draw(fit, design, function(eta, R, tau, k) {
    out$ease <<- rbind(out$ease, eta[, 1])
    out$weight <<- rbind(out$weight, eta[, 2])
  })
  out$ease <- out$ease - m[rows, "ease:(Intercept)"]
  out$weight <- out$weight - m[rows, "weight:(Intercept)"]
  out$rows <- rows
  out
}

# Each draw's pairs (ease, weight) of `e` less `mean`, standardised by the
# draw's covariance matrix times `factor`: N(0, I) pooled over draws and
# levels when the effects have that conditional.
standardised <- function(fit, e, rows, mean = list(0, 0), factor = 1, set = "animal") {
  m <- posterior_matrix(fit)
  v <- sprintf(c("var(%s:ease)", "var(%s:weight)", "cov(%s:ease,%s:weight)"), set, set)
  out <- NULL
  for (k in seq_along(rows)) {
    r <- m[rows[k], ]
    S <- factor * matrix(c(r[[v[1]]], r[[v[3]]], r[[v[3]]], r[[v[2]]]), 2)
    E <- cbind(e$ease[k, ] - if (is.matrix(mean[[1]])) mean[[1]][k] else mean[[1]],
               e$weight[k, ] - if (is.matrix(mean[[2]])) mean[[2]][k] else mean[[2]])
    out <- rbind(out, E %*% solve(chol(S)))
  }
  out
}

test_that("new levels get effects from the set's covariance, and a new animal's from its parents in the fit", {
  ped <- data.frame(animal = sprintf("a%03d", 1:150), sire = NA_character_, dam = NA_character_)
  set.seed(11)
  ped$sire[31:150] <- sprintf("a%03d", sample(1:10, 120, TRUE))
  ped$dam[31:150] <- sprintf("a%03d", sample(11:30, 120, TRUE))
  d <- inputs_data(n = 120, seed = 5)
  d$animal <- factor(ped$animal[31:150])
  f <- list(ease ~ 1 + (1 |a| animal), weight ~ 1 + (1 |a| animal))
  fit <- mt_fit(f, d, pedigree = list(animal = ped), iter = 60)
  # 300 full sibs of the founders a001 x a011, and 300 animals of no known
  # relationship
  sibs <- sprintf("s%03d", 1:300)
  strangers <- sprintf("n%03d", 1:300)
  extended <- rbind(ped, data.frame(animal = sibs, sire = "a001", dam = "a011"))
  nd <- data.frame(animal = factor(c(sibs, strangers)))
  set.seed(12)
  e <- new_effects(fit, nd, pedigree = list(animal = extended), ainv = NULL)
  u <- do.call(rbind, fit$ranef)
  parent_mean <- lapply(c("ease", "weight"), function(t) {
    cols <- sprintf("animal:%s[%s]", t, c("a001", "a011"))
    matrix(rowMeans(u[, cols]), ncol = 1)
  })
  sib <- list(ease = e$ease[, 1:300], weight = e$weight[, 1:300])
  other <- list(ease = e$ease[, 301:600], weight = e$weight[, 301:600])
  # full sibs: mean (u_sire + u_dam) / 2 at every draw, covariance Sigma / 2
  zs <- standardised(fit, sib, e$rows, parent_mean, factor = 0.5)
  expect_lt(max(abs(colMeans(zs))), 0.03)
  expect_lt(max(abs(stats::cov(zs) - diag(2))), 0.05)
  # the per-draw mean of the sibs is the parents' mean (to its Monte Carlo error)
  expect_lt(max(abs(rowMeans(sib$ease) - parent_mean[[1]])), 5 * sqrt(max(posterior_matrix(fit)[, "var(animal:ease)"]) / 600))
  # unrelated levels: mean 0, covariance Sigma
  zo <- standardised(fit, other, e$rows)
  expect_lt(max(abs(colMeans(zo))), 0.03)
  expect_lt(max(abs(stats::cov(zo) - diag(2))), 0.05)
  # without the new animals' pedigree every new level is unrelated
  set.seed(12)
  e0 <- new_effects(fit, nd[1:300, , drop = FALSE], pedigree = NULL, ainv = NULL)
  z0 <- standardised(fit, e0, e0$rows)
  expect_lt(max(abs(stats::cov(z0) - diag(2))), 0.05)
  # predict(), posterior_epred() and posterior_predict() draw them the same way
  set.seed(12)
  ep <- posterior_epred(fit, newdata = nd, pedigree = list(animal = extended))
  expect_equal(ep$weight, e$weight + posterior_matrix(fit)[e$rows, "weight:(Intercept)"])
  set.seed(12)
  expect_equal(predict(fit, newdata = nd, type = "link", pedigree = list(animal = extended))$weight,
               colMeans(ep$weight))
  set.seed(12)
  pp <- posterior_predict(fit, newdata = nd[1:3, , drop = FALSE], pedigree = list(animal = extended))
  expect_identical(dim(pp$weight), c(length(e$rows), 3L))
  # the same relationship as an inverse relationship matrix
  set.seed(12)
  ep_ainv <- posterior_epred(fit, newdata = nd, ainv = list(animal = pedigree_ainv(extended)))
  expect_equal(ep_ainv, ep)
  expect_error(predict(fit, newdata = nd, pedigree = list(animal = extended[-150, ])),
               "must hold every level of the fit")
})

test_that("a new level of an unrelated grouping factor has the correlated set's covariance", {
  d <- inputs_data(n = 150, seed = 6)
  fit <- mt_fit(list(ease ~ 1 + (1 |h| herd), weight ~ 1 + (1 |h| herd)), d, iter = 60)
  nd <- data.frame(herd = factor(c(sprintf("new%03d", 1:400), "2")))
  set.seed(1)
  e <- new_effects(fit, nd, pedigree = NULL, ainv = NULL)
  z <- standardised(fit, list(ease = e$ease[, 1:400], weight = e$weight[, 1:400]), e$rows, set = "herd")
  expect_lt(max(abs(colMeans(z))), 0.03)
  expect_lt(max(abs(stats::cov(z) - diag(2))), 0.05)
  # a seen level keeps its effects
  u <- do.call(rbind, fit$ranef)
  expect_equal(e$weight[, 401], u[, "herd:weight[2]"])
})
