# Random slopes and correlated terms: the formula forms, the location move
# against the exact Gaussian conditional of the effects, and the covariance
# step against the joint prior it must leave invariant.

slope_data <- function(m, per, seed) {
  set.seed(seed)
  g <- factor(rep(seq_len(m), each = per))
  x <- round(rnorm(m * per), 2)
  y <- factor(sample(1:3, m * per, replace = TRUE))
  data.frame(y = y, x = x, g = g)
}

test_that("bars become blocks with their own or a shared covariance", {
  d <- slope_data(5, 4, 1)
  d$h <- factor(rep(1:4, 5))
  cases <- list(
    list(f = y ~ x + (1 | g), labels = "g", sets = 0L),
    list(f = y ~ x + (1 + x | g), labels = c("g:(Intercept)", "g:x"), sets = 1L),
    list(f = y ~ x + (x | g), labels = c("g:(Intercept)", "g:x"), sets = 1L),
    list(f = y ~ x + (1 + x || g), labels = c("g:(Intercept)", "g:x"), sets = 0L),
    list(f = y ~ x + (0 + x | g), labels = "g:x", sets = 0L),
    list(f = y ~ x + (1 | g) + (0 + x | g), labels = c("g", "g:x"), sets = 0L),
    list(f = y ~ x + (1 |p| g) + (0 + x |p| g), labels = c("g", "g:x"), sets = 1L),
    list(f = y ~ x + (1 | h) + (1 |p| g) + (0 + x |p| g), labels = c("h", "g", "g:x"), sets = 1L)
  )
  for (case in cases) {
    model <- ordinal_model(case$f, d)
    expect_identical(vapply(model$re, `[[`, "", "label"), case$labels)
    expect_length(model$re_sets, case$sets)
    slopes <- vapply(model$re, function(term) !is.null(term$slope), TRUE)
    for (term in model$re[slopes]) expect_identical(term$x, d$x)
  }
  # the slope block's design carries the covariate
  model <- ordinal_model(y ~ (1 + x | g), d)
  Z <- as.matrix(re_term_matrix(model$re[[2]], d))
  expect_equal(Z, outer(as.integer(d$g), 1:5, `==`) * d$x, ignore_attr = TRUE)
  expect_error(ordinal_model(y ~ (1 |p| g) + (1 |p| x), transform(d, x = factor(rep(1:2, 10)))),
               "do not share their levels")
})

test_that("correlated terms match their precision matrices' levels by name", {
  ped <- data.frame(animal = c("a", "b", "c", "d", "e", "f"), sire = c(NA, NA, "a", "a", "c", "c"),
                    dam = c(NA, NA, "b", "b", "d", NA))
  A <- pedigree_ainv(ped)
  perm <- c(4, 6, 1, 3, 5, 2)
  set.seed(5)
  d <- data.frame(y = factor(sample(1:3, 60, TRUE)), x = rnorm(60),
                  a1 = sample(ped$animal, 60, TRUE))
  d$a2 <- d$a1
  fit <- function(ainv) {
    set.seed(6)
    ordinal_mcmc(y ~ x + (1 |p| a1) + (0 + x |p| a2), data = d, ainv = ainv, iter = 20,
                 burnin = 5, chains = 1, verbose = FALSE, save_ranef = TRUE)
  }
  same <- fit(list(a1 = A, a2 = A))
  reordered <- fit(list(a1 = A, a2 = A[perm, perm]))
  expect_identical(reordered$draws, same$draws)
  expect_identical(colnames(reordered$ranef[[1]]), colnames(same$ranef[[1]]))
})

test_that("the location move draws correlated effects from their exact conditional", {
  sigma <- matrix(c(0.8, -0.3, -0.3, 0.5), 2)
  A5 <- diag(5) * 2 - 0.5 * (abs(outer(1:5, 1:5, `-`)) == 1)
  dimnames(A5) <- list(1:5, 1:5)
  slopes <- function(d, m) {
    Zg <- outer(as.integer(d$g), seq_len(m), `==`) * 1
    cbind(Zg, Zg * d$x)
  }
  # two grouping factors over the same levels, as an animal and its dam
  two_factors <- function(d, m) {
    cbind(outer(as.integer(d$g), seq_len(m), `==`) * 1,
          outer(as.integer(d$h), seq_len(m), `==`) * 1)
  }
  f_slopes <- y ~ x + (1 + x | g)
  f_two <- y ~ x + (1 |p| g) + (1 |p| h)
  cases <- list(
    list(name = "dense", m = 5, link = normal_link(1), ainv = NULL, f = f_slopes, Z = slopes),
    list(name = "dense, t weights", m = 5, link = t_link(5), ainv = NULL, f = f_slopes,
         Z = slopes),
    list(name = "known precision", m = 5, link = normal_link(1), ainv = list(g = A5),
         f = f_slopes, Z = slopes),
    list(name = "two factors, known precision", m = 5, link = normal_link(1),
         ainv = list(g = A5, h = A5), f = f_two, Z = two_factors),
    list(name = "sparse, fixed pattern", m = 110, link = normal_link(1), ainv = NULL,
         f = f_slopes, Z = slopes),
    list(name = "sparse, t weights", m = 110, link = t_link(5), ainv = NULL, f = f_slopes,
         Z = slopes)
  )
  for (case in cases) {
    d <- slope_data(case$m, 3, 2)
    d$h <- factor(rev(as.character(d$g)), levels = levels(d$g))
    model <- prepare_sampler(ordinal_model(case$f, d, link = case$link, ainv = case$ainv))
    n <- nrow(d)
    set.seed(3)
    state <- initial_state(model, 1L, 1L, 0L)
    state$z <- rnorm(n)
    state$lambda <- if (is.null(case$link$mixing)) rep(1, n) else rgamma(n, 3, 3)
    state$sigma[[1]] <- sigma
    state$varcomp[1:2] <- diag(sigma)
    # the exact conditional N(C^-1 M'Wz, C^-1), built here from scratch
    M <- cbind(1, d$x, case$Z(d, case$m))
    A <- if (is.null(case$ainv)) diag(case$m) else case$ainv$g
    pen <- matrix(0, ncol(M), ncol(M))
    pen[-(1:2), -(1:2)] <- kronecker(solve(sigma), A)
    expect_location_conditional(state, model, M, pen, N = 1500, label = case$name)
  }
})

test_that("the covariance step of a correlated set leaves its joint prior invariant", {
  d <- slope_data(8, 2, 4)
  m <- 8
  priors <- list(half_t = half_t(2, 1), inverse_gamma = inverse_gamma(1.5, 0.5))
  for (name in names(priors)) {
    prior <- priors[[name]]
    model <- prepare_sampler(ordinal_model(y ~ (1 + x | g), d,
                                           priors = model_priors(sd = prior)))
    set.seed(5)
    state <- initial_state(model, 1L, 1L, 0L)
    N <- 4000
    stats <- function(sigma, a, U) {
      r <- sigma[1, 2] / sqrt(sigma[1, 1] * sigma[2, 2])
      c(log(sigma[1, 1]), log(sigma[2, 2]), r,
        # dependence of the covariance on the effects
        tanh(log(sigma[1, 1]) - log(mean(U[, 1]^2))), r * stats::cor(U[, 1], U[, 2]),
        if (!is.null(a)) log(a))
    }
    before <- after <- NULL
    for (i in seq_len(N)) {
      # a draw of the joint prior of (a, Sigma, U)
      if (prior$type == "half_t") {
        a <- 1 / rgamma(2, shape = 0.5, rate = 1 / prior$scale^2)
        sigma <- solve(rWishart(1, prior$df + 1, diag(a) / (2 * prior$df))[, , 1])
      } else {
        a <- NULL
        sigma <- solve(rWishart(1, 2 * prior$shape + 1, diag(2) / (2 * prior$scale))[, , 1])
      }
      U <- matrix(rnorm(2 * m), m) %*% chol(sigma)
      state$theta <- c(double(model$p), U)
      state$hw[[1]] <- if (is.null(a)) rep(1, 2) else a
      state$sigma[[1]] <- sigma
      new <- correlated_set_step(state, model, 1L)
      before <- rbind(before, stats(sigma, a, U))
      after <- rbind(after, stats(new$sigma[[1]], if (!is.null(a)) new$hw[[1]], U))
    }
    expect_identical(new$varcomp, diag(new$sigma[[1]]))
    for (j in seq_len(ncol(before))) {
      for (power in 1:2) {
        diff <- after[, j]^power - before[, j]^power
        expect_lt(abs(mean(diff)) / (sd(diff) / sqrt(N)), 4.5,
                  label = sprintf("%s prior, moment %d of statistic %d", name, power, j))
      }
    }
    expect_gt(mean(abs(after[, 3] - before[, 3])), 0.1)
    if (name == "half_t") {
      # the prior drawn here is the intended one: each sd half-t(2, 1), and
      # the correlation uniform
      expect_gt(stats::ks.test(exp(before[, 1] / 2), function(s) 2 * stats::pt(s, 2) - 1)$p.value, 1e-3)
      expect_gt(stats::ks.test(before[, 3], "punif", -1, 1)$p.value, 1e-3)
    }
  }
})

test_that("fits with slopes predict with the covariate and draw new levels jointly", {
  d <- slope_data(12, 10, 6)
  set.seed(7)
  fit <- ordinal_mcmc(y ~ x + (1 + x | g), data = d, iter = 200, burnin = 100, chains = 1,
                      verbose = FALSE)
  expect_true(all(c("var(g:(Intercept))", "var(g:x)", "cov(g:(Intercept),g:x)") %in%
                    colnames(as.matrix(fit$draws))))
  vc <- VarCorr(fit)
  m <- as.matrix(fit$draws)
  r <- m[, "cov(g:(Intercept),g:x)"] / sqrt(m[, "var(g:(Intercept))"] * m[, "var(g:x)"])
  expect_equal(vc["g:(Intercept),g:x", "sd.Estimate"], mean(r))
  # the linear predictor of a seen level: fixed part + u0 + u1 x, draw by draw
  nd <- data.frame(x = c(0, 2), g = c("3", "3"))
  eta <- predict(fit, nd, type = "link", summary = FALSE)
  re <- fit$ranef[[1]]
  expected <- m[, "(Intercept)"] + re[, "g:(Intercept)[3]"] +
    outer(m[, "x"] + re[, "g:x[3]"], nd$x)[, 2]
  expect_equal(eta[, 2], expected, ignore_attr = TRUE)
  # a new level: its intercept and slope effects have the draw's covariance
  set.seed(8)
  big <- data.frame(x = rep(1, 4000), g = "new")
  sims <- predict(fit, big, type = "link", summary = FALSE)[1, ] - m[1, "(Intercept)"] - m[1, "x"]
  expect_equal(var(sims), sum(c(m[1, "var(g:(Intercept))"], m[1, "var(g:x)"],
                                2 * m[1, "cov(g:(Intercept),g:x)"])), tolerance = 0.1)
})

test_that("the scale move's factor has its exact conditional with a correlated term", {
  # along the orbit (g theta, g tau, g z) the posterior times the Jacobian
  # g^(N - 1) is the density of g; the quadratic form of the correlated
  # effects is taken here from their normal density with covariance
  # Sigma (x) A^-1
  d <- slope_data(6, 4, 9)
  A <- diag(6) * 2 - 0.6 * (abs(outer(1:6, 1:6, `-`)) == 1)
  dimnames(A) <- list(1:6, 1:6)
  model <- prepare_sampler(ordinal_model(y ~ x + (1 + x | g), d, ainv = list(g = A),
                                         priors = model_priors(beta_prior_var = 4)))
  set.seed(10)
  sigma <- matrix(c(0.7, 0.25, 0.25, 0.4), 2)
  theta <- rnorm(model$p + model$q, 0, 0.5)
  tau <- c(0, 0.8)
  z <- rnorm(nrow(d))
  eta <- linear_predictor(model, theta)
  log_post <- function(g) {
    u <- g * theta[-(1:2)]
    V <- kronecker(sigma, solve(A))
    sum(dnorm(g * z, g * eta, 1, log = TRUE)) + sum(dnorm(g * theta[1:2], 0, 2, log = TRUE)) -
      0.5 * sum(u * solve(V, u))
  }
  N <- nrow(d) + length(theta) + 1L
  grid <- seq(0.2, 3, length.out = 4000)
  logd <- vapply(grid, log_post, 0) + (N - 1) * log(grid)
  dens <- exp(logd - max(logd))
  dens <- dens / sum(dens)
  exact_mean <- sum(grid * dens)
  exact_sd <- sqrt(sum(grid^2 * dens) - exact_mean^2)
  g <- replicate(20000, draw_scale(model, z, eta, theta, tau, rep(1, nrow(d)),
                                   c(diag(sigma)), list(sigma)))
  expect_lt(abs(mean(g) - exact_mean) / (exact_sd / sqrt(length(g))), 4.5)
  expect_equal(sd(g), exact_sd, tolerance = 0.03)
})

test_that("the joint rescaling and the joint linear map of a correlated set leave the joint distribution invariant", {
  # (a, Sigma, U) from the prior and liabilities z given U: a few steps of
  # either move alone must leave the joint distribution of (a, Sigma, U, z)
  # unchanged.  The sets: an intercept with a slope over one factor (and
  # with two slopes), and two factors over the same levels and precision
  # matrix (a direct and a maternal effect); three terms with more records
  # per level, since the linear map's proposal has d^2 dimensions
  set_data <- function(per) {
    d <- slope_data(8, per, 11)
    d$h <- factor(sample(1:8, nrow(d), replace = TRUE), levels = 1:8)
    d$x2 <- round(rnorm(nrow(d)), 2)
    d
  }
  A <- diag(8) * 2 - 0.6 * (abs(outer(1:8, 1:8, `-`)) == 1)
  dimnames(A) <- list(1:8, 1:8)
  m <- 8
  cases <- list(
    half_t = list(f = y ~ 1 + (1 + x | g), prior = half_t(3, 1), ainv = NULL),
    half_t_precision = list(f = y ~ 1 + (1 + x | g), prior = half_t(2, 0.7), ainv = list(g = A)),
    inverse_gamma = list(f = y ~ 1 + (1 + x | g), prior = inverse_gamma(1.5, 0.5), ainv = NULL),
    two_factors = list(f = y ~ 1 + (1 |p| g) + (1 |p| h), prior = half_t(3, 1),
                       ainv = list(g = A, h = A)),
    two_factors_inverse_gamma = list(f = y ~ 1 + (1 |p| g) + (1 |p| h),
                                     prior = inverse_gamma(1.5, 0.5), ainv = list(g = A, h = A)),
    three_terms = list(f = y ~ 1 + (1 + x + x2 | g), prior = half_t(3, 1), ainv = list(g = A),
                       per = 8),
    three_terms_inverse_gamma = list(f = y ~ 1 + (1 + x + x2 | g), prior = inverse_gamma(1.5, 0.5),
                                     ainv = NULL, per = 8)
  )
  moves <- list(scale = set_scale_step, linear = set_linear_step)
  for (name in names(cases)) {
    case <- cases[[name]]
    prior <- case$prior
    d <- set_data(if (is.null(case$per)) 2 else case$per)
    model <- prepare_sampler(ordinal_model(case$f, d, ainv = case$ainv,
                                           priors = model_priors(sd = prior)))
    L_A <- if (is.null(case$ainv)) diag(m) else chol(solve(A))
    k <- length(model$re_sets[[1]]$blocks)
    stats <- function(st) {
      S <- st$sigma[[1]]
      fit_part <- linear_predictor(model, st$theta) - st$theta[1]
      U <- matrix(st$theta[-1], m)
      c(log(S[1, 1]), log(S[k, k]), S[1, 2] / sqrt(S[1, 1] * S[2, 2]),
        tanh(sum(fit_part * (st$z - 0.3)) / nrow(d)),
        # the covariance against its effects
        tanh(S[1, 2] / sqrt(S[1, 1] * S[2, 2]) - stats::cor(U[, 1], U[, 2])),
        if (prior$type == "half_t") log(st$hw[[1]]))
    }
    for (move_name in names(moves)) {
      move <- moves[[move_name]]
      label <- paste(name, move_name)
      set.seed(12)
      state <- initial_state(model, 1L, 1L, 0L)
      N <- 4000
      before <- after <- NULL
      moved <- 0
      for (i in seq_len(N)) {
        if (prior$type == "half_t") {
          a <- 1 / rgamma(k, shape = 0.5, rate = 1 / prior$scale^2)
          sigma <- solve(rWishart(1, prior$df + k - 1, diag(a) / (2 * prior$df))[, , 1])
        } else {
          a <- rep(1, k)
          sigma <- solve(rWishart(1, 2 * prior$shape + k - 1, diag(k) / (2 * prior$scale))[, , 1])
        }
        # vec(U) ~ N(0, Sigma (x) A^-1)
        U <- t(L_A) %*% matrix(rnorm(k * m), m) %*% chol(sigma)
        state$theta <- c(0.3, U)
        state$eta <- linear_predictor(model, state$theta)
        state$z <- state$eta + rnorm(nrow(d))
        state$sigma[[1]] <- sigma
        state$hw[[1]] <- a
        state$varcomp <- diag(sigma)
        # a few rounds of the move alone, which a wrong density would pull
        # further from the joint distribution
        new <- state
        for (round in 1:4) new <- move(new, model, 1L)
        before <- rbind(before, stats(state))
        after <- rbind(after, stats(new))
        moved <- moved + !identical(new$sigma[[1]], sigma)
      }
      expect_equal(new$eta, linear_predictor(model, new$theta), label = label)
      expect_identical(new$varcomp, diag(new$sigma[[1]]), label = label)
      for (j in seq_len(ncol(before))) {
        for (power in 1:2) {
          diff <- after[, j]^power - before[, j]^power
          expect_lt(abs(mean(diff)) / (sd(diff) / sqrt(N)), 4.5,
                    label = sprintf("%s, moment %d of statistic %d", label, power, j))
        }
      }
      expect_gt(moved / N, 0.2, label = paste(label, "acceptance"))
      # the linear map moves the correlation itself
      if (move_name == "linear") {
        expect_gt(mean(abs(after[, 3] - before[, 3])), 0.05, label = paste(label, "correlation moved"))
      }
    }
  }
})
