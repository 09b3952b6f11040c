# Each move of the sampler on its own, against the exact posterior of a
# small model computed on a grid (helper-invariance.R).  Under the t link the
# moves are run given fixed mixing weights, where the exact posterior is
# that of a normal model with those precisions.

inv_y <- rep(1:4, each = 3)
inv_eta <- c(-0.5, 0.1, 0.4, -0.2, 0.3, 0, 0.5, -0.1, 0.2, 0.6, -0.3, 0.1)
inv_lambda <- seq(0.5, 2, length.out = 12)

inv_model <- function(y, link) {
  prepare_sampler(ordinal_model(y ~ 1, data.frame(y = factor(y)), link = link))
}

inv_links <- list(normal = list(link = normal_link(1), w = rep(1, 12)),
                  t = list(link = t_link(5), w = inv_lambda))

inv_grid_fixed <- lapply(inv_links, function(l) {
  grid_posterior(inv_y, inv_eta, l$w, list(c(0, 4), c(0, 6)), size = 300)
})

test_that("the threshold Metropolis-Hastings move alone has the exact posterior", {
  for (name in names(inv_links)) {
    l <- inv_links[[name]]
    model <- inv_model(inv_y, l$link)
    grid <- inv_grid_fixed[[name]]
    for (sd_prop in c(0.3, 1, 3)) {
      set.seed(11)
      tau <- c(0, grid$mean)
      chain <- matrix(NA_real_, 8000, 2)
      for (it in seq_len(nrow(chain))) {
        tau <- update_thresholds(model, tau, inv_eta, l$w, sd_prop)$tau
        chain[it, ] <- tau[-1L]
      }
      se <- apply(chain, 2, stats::sd) / sqrt(coda::effectiveSize(chain))
      expect_lt(max(abs(colMeans(chain) - grid$mean) / se), 4.5,
                label = sprintf("%s link, proposal sd %g", name, sd_prop))
    }
  }
})

test_that("the threshold stretch move alone leaves the posterior invariant", {
  for (name in names(inv_links)) {
    l <- inv_links[[name]]
    model <- inv_model(inv_y, l$link)
    set.seed(12)
    draws <- exact_draws(inv_grid_fixed[[name]], 3000)
    move <- function(par, z) {
      state <- move_stretch_thresholds(list(z = z, tau = c(0, par), eta = inv_eta,
                                            lambda = l$w), model)
      list(par = state$tau[-1L], z = state$z)
    }
    expect_invariant(inv_grid_fixed[[name]], draws, move, inv_y, inv_eta, l$w,
                     z_stat = mean)
  }
  # five categories: a threshold with a finite upper neighbour
  y5 <- rep(1:5, each = 3)
  eta5 <- c(inv_eta, -0.4, 0.2, 0.3)
  w5 <- seq(0.5, 2, length.out = 15)
  grid5 <- grid_posterior(y5, eta5, w5, list(c(0, 4), c(0, 6), c(0, 8)), size = 70)
  model5 <- inv_model(y5, t_link(5))
  set.seed(13)
  move5 <- function(par, z) {
    state <- move_stretch_thresholds(list(z = z, tau = c(0, par), eta = eta5,
                                          lambda = w5), model5)
    list(par = state$tau[-1L], z = state$z)
  }
  expect_invariant(grid5, exact_draws(grid5, 3000), move5, y5, eta5, w5,
                   z_stat = function(z) mean(z[y5 == 3L]))
})

test_that("the intercept stretch alone, and with the threshold stretch, is invariant", {
  # move_stretch() as the sweep runs it: both stretches, the liabilities
  # formed once
  moves <- list(intercept = list(move = move_stretch_intercept, seed = 14,
                                 z_stat = function(z) mean(z[inv_y <= 2L])),
                both = list(move = move_stretch, seed = 16,
                            z_stat = function(z) mean(z[inv_y >= 2L])))
  for (name in names(inv_links)) {
    l <- inv_links[[name]]
    model <- inv_model(inv_y, l$link)
    grid <- grid_posterior(inv_y, inv_eta, l$w, list(c(-2, 4.5), c(0, 5), c(0, 7)),
                           size = 70, intercept = TRUE)
    for (m in moves) {
      set.seed(m$seed)
      move <- function(par, z) {
        state <- m$move(list(z = z, tau = c(0, par[-1L]), eta = inv_eta + par[1L],
                             theta = par[1L], lambda = l$w), model)
        list(par = c(state$theta, state$tau[-1L]), z = state$z)
      }
      expect_invariant(grid, exact_draws(grid, 3000), move, inv_y, inv_eta, l$w,
                       z_stat = m$z_stat)
    }
  }
})

test_that("the scale move alone leaves the posterior invariant", {
  zero <- double(12)
  for (name in names(inv_links)) {
    l <- inv_links[[name]]
    model <- inv_model(inv_y, l$link)
    grid <- grid_posterior(inv_y, zero, l$w, list(c(-2, 4.5), c(0, 5), c(0, 7)),
                           size = 70, intercept = TRUE)
    set.seed(15)
    move <- function(par, z) {
      state <- move_scale(list(z = z, tau = c(0, par[-1L]), eta = rep(par[1L], 12),
                               theta = par[1L], lambda = l$w, varcomp = double(0)),
                          model)
      list(par = c(state$theta, state$tau[-1L]), z = state$z)
    }
    expect_invariant(grid, exact_draws(grid, 3000), move, inv_y, zero, l$w,
                     z_stat = mean)
  }
})

test_that("the marginal step of the intercept and thresholds alone has the exact posterior", {
  # its proposal deliberately off the posterior (shifted and wider), so that
  # the chain is right only through the Metropolis-Hastings ratio; the t
  # link's with a regression on a conditioning value, held fixed.  The step
  # with and without the second try after a rejection; the second try's
  # with a narrower proposal, under which a second try accepted by the
  # plain ratio is 5 standard errors off
  for (case in list(c("normal", "plain"), c("t", "plain"), c("normal", "second"),
                    c("t", "second"))) {
    name <- case[1L]
    second <- case[2L] == "second"
    width <- if (second) 0.5 else 1.8
    l <- inv_links[[name]]
    model <- inv_model(inv_y, l$link)
    grid <- grid_posterior(inv_y, inv_eta, l$w, list(c(-2, 4.5), c(0, 5), c(0, 7)),
                           size = 70, intercept = TRUE)
    set.seed(31)
    exact <- exact_draws(grid, 4000)
    phi <- cbind(exact[, 1L], log(exact[, 2L]), log(exact[, 3L] - exact[, 2L]))
    spread <- apply(phi, 2, stats::sd)
    mm <- list(d = 3L, mean = colMeans(phi) + 0.3 * spread, slope = NULL,
               root = chol(width * stats::cov(phi)))
    cond <- NULL
    if (name == "t") {
      mm$slope <- matrix(c(0.5, -0.2, 0.1), 3L, 1L)
      mm$mean <- c(mm$mean, 0.1)
      cond <- 0.4
    }
    state <- list(theta = grid$mean[1L], tau = c(0, grid$mean[-1L]),
                  eta = inv_eta + grid$mean[1L], lambda = l$w)
    chain <- matrix(NA_real_, 8000, 3)
    accepted <- 0
    for (it in seq_len(nrow(chain))) {
      step <- marginal_step(state, model, mm, cond, second = second)
      state <- step$state
      accepted <- accepted + step$accepted
      chain[it, ] <- c(state$theta, state$tau[-1L])
    }
    # (eta is carried by increments: rounding over thousands of steps)
    expect_equal(state$eta, inv_eta + state$theta, tolerance = 1e-10)
    expect_gt(accepted / nrow(chain), 0.2)
    for (power in 1:2) {
      x <- chain^power
      se <- apply(x, 2, stats::sd) / sqrt(coda::effectiveSize(x))
      exact_moment <- colSums(grid$points^power * grid$prob)
      expect_lt(max(abs(colMeans(x) - exact_moment) / se), 4.5,
                label = sprintf("%s link, %s step, moment %d", name, case[2L], power))
    }
  }
})

test_that("the marginal step's second try is reversible", {
  # delayed rejection's balance, with the proposals' densities divided out:
  # w(x) P(y1 rejected from x) a2(x, y1, y2) = w(y2) P(y1 rejected from y2)
  # a2(y2, y1, x), for weights in every order and a first proposal that
  # is not a state (w = 0)
  set.seed(33)
  w <- rbind(matrix(stats::rexp(300 * 3), ncol = 3), c(1, 0, 2), c(2, 0, 1), c(1, 1, 1))
  rejected <- function(from, to) 1 - min(1, to / from)
  a2 <- function(x, y1, y2) exp(second_try_log_acceptance(log(x), log(y1), log(y2)))
  left <- right <- double(nrow(w))
  for (i in seq_len(nrow(w))) {
    x <- w[i, 1L]; y1 <- w[i, 2L]; y2 <- w[i, 3L]
    left[i] <- x * rejected(x, y1) * a2(x, y1, y2)
    right[i] <- y2 * rejected(y2, y1) * a2(y2, y1, x)
  }
  expect_equal(left, right, tolerance = 1e-12)
  expect_gt(mean(left > 0), 0.2)
})

test_that("the marginal step's proposal keeps the covariance of draws far from 0", {
  set.seed(32)
  phi <- cbind(1e4 + 1e-4 * stats::rnorm(400), 3 + stats::rnorm(400))
  phi[, 2] <- phi[, 2] + 2e3 * (phi[, 1] - 1e4)
  mm <- list(d = 2L, count = 0L, sum = double(2), cross = matrix(0, 2, 2), origin = NULL)
  for (i in seq_len(nrow(phi))) mm <- marginal_accumulate(mm, phi[i, ])
  prop <- marginal_proposal(mm)
  expect_equal(prop$mean, colMeans(phi), tolerance = 1e-12)
  expect_equal(crossprod(prop$root), stats::cov(phi), tolerance = 1e-8)
})

test_that("whole fits with and without the extra moves have the exact posterior", {
  grid <- grid_posterior(inv_y, double(12), rep(1, 12), list(c(-2, 4.5), c(0, 5), c(0, 7)),
                         size = 70, intercept = TRUE)
  d <- data.frame(y = factor(inv_y))
  for (expand in c(TRUE, FALSE)) {
    set.seed(16)
    fit <- ordinal_mcmc(y ~ 1, data = d, iter = 20000, burnin = 1000, chains = 1,
                        expand = expand, verbose = FALSE)
    draws <- as.matrix(fit$draws)[, c("(Intercept)", "2|3", "3|4")]
    se <- apply(draws, 2, stats::sd) / sqrt(coda::effectiveSize(draws))
    expect_lt(max(abs(colMeans(draws) - grid$mean) / se), 4.5,
              label = sprintf("expand = %s: largest |mean - exact| / se", expand))
  }
})

test_that("the variance moves with the location move have the exact posterior of the sd", {
  set.seed(17)
  g <- factor(rep(1:6, each = 3))
  z <- rnorm(6, 0, 0.5)[g] + rnorm(18) + 0.3
  d <- data.frame(y = factor(rep(1:3, 6)), g = g)
  priors <- list(
    half_t = list(sd = half_t(3, 1), log_prior = function(s) stats::dt(s, 3, log = TRUE)),
    inverse_gamma = list(sd = inverse_gamma(1, 1), log_prior = function(s) {
      v <- s^2
      log(2 * s) - 2 * log(v) - 1 / v          # IG(1, 1) density of v, times dv/ds
    }))
  for (name in names(priors)) {
    pr <- priors[[name]]
    model <- prepare_sampler(ordinal_model(y ~ 1 + (1 | g), d,
                                           priors = model_priors(sd = pr$sd)))
    exact <- sd_posterior(z, g, pr$log_prior)
    set.seed(18)
    state <- initial_state(model, 1L, 1L, 0L)
    state$z <- z
    sds <- double(20000)
    for (it in seq_along(sds)) {
      state <- move_variances(move_location(state, model), model)
      sds[it] <- sqrt(state$varcomp)
    }
    se <- stats::sd(sds) / sqrt(coda::effectiveSize(sds))
    expect_lt(abs(mean(sds) - exact$mean_sd) / se, 4.5, label = paste(name, "prior"))
  }
})

test_that("the collapsed variance step alone draws the block's sd and effects exactly", {
  # given the liabilities and the intercept, (sd, u) of one block have the
  # exact conditional computed here on a grid of the sd, with the effects'
  # conditional means s^2 K Z' V^-1 r from the dense normal r ~ N(0, W^-1 +
  # s^2 Z K Z'), K the identity or the relationship matrix A^-1 of the
  # block's levels (three of which, sires without records, have none)
  set.seed(19)
  g <- factor(rep(1:6, each = 3))
  x <- round(rnorm(18), 2)
  d <- data.frame(y = factor(rep(1:3, 6)), g = g, x = x)
  z <- rnorm(6, 0, 0.6)[g] * x + rnorm(18) + 0.3
  ped <- data.frame(animal = c(7:9, 1:6), sire = c(NA, NA, NA, 7, 7, 8, 8, 9, 9),
                    dam = c(NA, NA, NA, NA, 1, NA, 3, NA, 5))
  ainv <- pedigree_ainv(ped)
  cases <- list(
    intercept = list(f = y ~ 1 + (1 | g), link = normal_link(1), x = rep(1, 18), w = rep(1, 18)),
    slope_t = list(f = y ~ 1 + (0 + x | g), link = t_link(5), x = x,
                   w = seq(0.4, 2.2, length.out = 18)),
    known_precision = list(f = y ~ 1 + (1 | g), link = normal_link(1), x = rep(1, 18),
                           w = rep(1, 18), ainv = ainv),
    known_precision_slope = list(f = y ~ 1 + (0 + x | g), link = normal_link(1), x = x,
                                 w = rep(1, 18), ainv = ainv)
  )
  mu <- 0.3
  for (name in names(cases)) {
    case <- cases[[name]]
    ainv_arg <- if (!is.null(case$ainv)) list(g = case$ainv)
    model <- prepare_sampler(ordinal_model(case$f, d, link = case$link, ainv = ainv_arg,
                                           priors = model_priors(sd = half_t(3, 1))))
    lev <- model$re[[1]]$levels
    K <- if (is.null(case$ainv)) diag(6) else solve(as.matrix(case$ainv))[lev, lev]
    # the known-precision terms take the collapsed step, not the expanded one
    expect_equal(is.null(model$sampler$terms[[1]]$spectral), is.null(case$ainv), label = name)
    q <- length(lev)
    Z <- outer(match(as.character(g), lev), seq_len(q), `==`) * case$x
    r <- z - mu
    s_grid <- (seq_len(3000) - 0.5) * 8 / 3000
    post <- vapply(s_grid, function(s) {
      V <- diag(1 / case$w) + s^2 * Z %*% K %*% t(Z)
      R <- chol(V)
      e <- backsolve(R, r, transpose = TRUE)
      KZ <- K %*% t(Z)
      m <- s^2 * KZ %*% solve(V, r)
      # second moments: conditional variances plus squared means
      c(-sum(log(diag(R))) - 0.5 * sum(e * e) + stats::dt(s, 3, log = TRUE), m,
        s^2 * diag(K) - s^4 * rowSums(KZ * t(solve(V, t(KZ)))) + m^2)
    }, double(2L * q + 1L))
    p <- exp(post[1, ] - max(post[1, ]))
    p <- p / sum(p)
    exact <- c(sd = sum(s_grid * p), u = as.vector(post[1L + seq_len(q), ] %*% p))
    exact_u2 <- as.vector(post[1L + q + seq_len(q), ] %*% p)
    exact_spread <- sqrt(sum(s_grid^2 * p) - exact[["sd"]]^2)
    state <- initial_state(model, 1L, 1L, 0L)
    state$theta <- c(mu, double(q))
    state$eta <- linear_predictor(model, state$theta)
    state$z <- z
    state$lambda <- case$w
    chain <- matrix(NA_real_, 8000, q + 1L)
    for (it in seq_len(nrow(chain))) {
      state <- collapsed_variance_step(state, model, 1L)
      chain[it, ] <- c(sqrt(state$varcomp), state$theta[-1])
    }
    expect_equal(state$eta, linear_predictor(model, state$theta))
    se <- apply(chain, 2, stats::sd) / sqrt(coda::effectiveSize(chain))
    expect_lt(max(abs(colMeans(chain) - exact) / se), 4.5, label = name)
    u2 <- chain[, -1L]^2
    se2 <- apply(u2, 2, stats::sd) / sqrt(coda::effectiveSize(u2))
    expect_lt(max(abs(colMeans(u2) - exact_u2) / se2), 4.5, label = paste(name, "second moments"))
    # a chain stuck far from the posterior has a wide se: its spread tells
    expect_equal(sd(chain[, 1]), exact_spread, tolerance = 0.1, label = name)
  }
})

test_that("the rescaling of a variance with its effects alone leaves the posterior invariant", {
  # exact draws by importance: (v, u) (and the expansion's alpha) from
  # their prior, weighted by the categories' likelihood given fixed
  # thresholds, intercept and mixing weights; the weighted moments before
  # and after the step must agree.  A term of six levels with records and
  # three ancestors without.
  set.seed(41)
  g <- factor(rep(1:6, each = 2))
  y <- c(1, 2, 1, 1, 2, 3, 3, 3, 1, 2, 3, 2)
  d <- data.frame(y = factor(y), g = g)
  ped <- data.frame(animal = c(7:9, 1:6), sire = c(NA, NA, NA, 7, 7, 8, 8, 9, 9),
                    dam = c(NA, NA, NA, NA, 1, NA, 3, NA, 5))
  ainv <- pedigree_ainv(ped)
  tau <- c(0, 0.9)
  mu <- 0.6
  w <- seq(0.5, 2, length.out = 12)
  cases <- list(
    expanded_half_t = list(prior = half_t(3, 1), link = normal_link(1), ainv = ainv, expanded = TRUE),
    inverse_gamma_t = list(prior = inverse_gamma(1, 0.5), link = t_link(5), ainv = ainv, expanded = FALSE),
    half_t_identity = list(prior = half_t(3, 1), link = normal_link(1), ainv = NULL, expanded = FALSE))
  N <- 20000
  for (name in names(cases)) {
    case <- cases[[name]]
    ainv_arg <- if (!is.null(case$ainv)) list(g = case$ainv)
    model <- prepare_sampler(ordinal_model(y ~ 1 + (1 | g), d, link = case$link, ainv = ainv_arg,
                                           priors = model_priors(sd = case$prior)))
    model$sampler$terms[[1]]$spectral <- NULL
    expect_equal(expanded_variance_block(model, 1L), case$expanded, label = name)
    lev <- model$re[[1]]$levels
    q <- length(lev)
    K <- if (is.null(case$ainv)) diag(q) else solve(as.matrix(case$ainv))[lev, lev]
    at <- match(as.character(g), lev)
    lambda <- if (identical(case$link$name, "t")) w else NULL
    s <- if (is.null(lambda)) rep(1, 12) else 1 / sqrt(w)
    # the prior draws
    alpha <- rep(1, N)
    if (case$prior$type == "inverse_gamma") {
      v <- 1 / stats::rgamma(N, case$prior$shape, rate = case$prior$scale)
    } else if (case$expanded) {
      alpha <- stats::rnorm(N)
      v <- alpha^2 / stats::rgamma(N, 1.5, rate = 1.5)
    } else {
      v <- stats::rt(N, 3)^2
    }
    u <- sqrt(v) * (matrix(stats::rnorm(N * q), N) %*% unname(chol(K)))
    m <- mu + u[, at]
    cut <- c(-Inf, tau, Inf)
    lik <- stats::pnorm((cut[y + 1L] - t(m)) / s) - stats::pnorm((cut[y] - t(m)) / s)
    weight <- exp(colSums(log(lik)))
    stats_of <- function(v, u, alpha) c(log(v), log(v)^2, u, u^2, log(abs(alpha)))
    before <- after <- matrix(NA_real_, N, 2L * q + 3L)
    for (r in seq_len(N)) {
      theta <- c(mu, u[r, ])
      state <- list(iteration = 1L, adapt = list(until = 0L), theta = theta, tau = tau,
                    eta = linear_predictor(model, theta), lambda = lambda, varcomp = v[r],
                    alpha = alpha[r], scale_width = 0.8)
      before[r, ] <- stats_of(v[r], u[r, ], alpha[r])
      for (round in 1:2) state <- variance_scale_step(state, model, 1L)
      after[r, ] <- stats_of(state$varcomp, state$theta[-1L], state$alpha)
    }
    expect_equal(state$eta, linear_predictor(model, state$theta), label = name)
    # the expansion's multiplier moves with the variance (t2 = v / alpha^2 stays)
    if (case$expanded) expect_equal(state$varcomp / state$alpha^2, v[N] / alpha[N]^2, label = name)
    diff <- after - before
    centre <- colSums(weight * diff) / sum(weight)
    se <- sqrt(colSums(weight^2 * sweep(diff, 2, centre)^2)) / sum(weight)
    used <- if (case$expanded) seq_len(ncol(diff)) else -ncol(diff)
    expect_lt(max(abs(centre / se)[used]), 4.5, label = paste(name, ": largest |moment change| / se"))
    # and the step moves the variance: a weighted mean |change of log v|
    expect_gt(sum(weight * abs(diff[, 1L])) / sum(weight), 0.2, label = name)
  }
})
