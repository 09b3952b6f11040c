# The moves of a multi-trait model's nominal and scale effects against
# references built without the sampler's parametrisation: each row's
# residual covariance Cov_i = S_i D_i^-1/2 R D_i^-1/2 S_i formed in full,
# the conditional normal of the moving trait given the other's residual
# taken from it, and the records' probabilities (or densities) under it.

# An ordinal trait `ease` (K = 3) with a Gaussian trait `weight` (some
# records missing) or a right-censored one `days`, one scale covariate
# `grp` (two levels) and one nominal covariate `parity` (two levels).
ns_data <- function(n, seed) {
  set.seed(seed)
  e <- matrix(stats::rnorm(2 * n), n) %*% chol(matrix(c(1, 0.5, 0.5, 1), 2))
  d <- data.frame(x = stats::rnorm(n), grp = factor(rep(c("a", "b"), length.out = n)),
                  parity = factor(sample(1:2, n, TRUE)))
  wide <- ifelse(d$grp == "b", 1.6, 1)
  d$ease <- cut(0.4 * d$x + wide * e[, 1], c(-Inf, 0, 1, Inf), labels = c("a", "b", "c"),
                ordered_result = TRUE)
  d$weight <- 2 + 0.3 * d$x + wide * e[, 2]
  d$weight[c(4, 11, 23)] <- NA
  d$days <- exp(1 + 0.2 * d$x + 0.4 * wide * e[, 2])
  d$status <- as.integer(d$days > 4)
  d$days <- pmin(d$days, 4)
  d
}

# Each row's covariance of the two traits' residuals, formed in full, and
# the conditional normal of trait `t` given the other's residual `e_o`
# (mean and sd by row).
row_conditionals <- function(R, s, lambda, t, e_o) {
  o <- 3L - t
  mean <- sd <- double(nrow(s))
  for (i in seq_len(nrow(s))) {
    Dh <- diag(1 / sqrt(lambda[i, ]))
    Cov <- diag(s[i, ]) %*% Dh %*% R %*% Dh %*% diag(s[i, ])
    mean[i] <- Cov[t, o] / Cov[o, o] * e_o[i]
    sd[i] <- sqrt(Cov[t, t] - Cov[t, o]^2 / Cov[o, o])
  }
  list(mean = mean, sd = sd)
}

# The comparison of a chain with a density on a grid: the mean, by the
# chain's effective size, and the probability below the chain's quantile.
expect_chain_matches_grid <- function(draws, grid, dens, label, p = c(0.2, 0.7)) {
  w <- dens / sum(dens)
  ess <- coda::effectiveSize(draws)
  m <- sum(w * grid)
  s <- sqrt(sum(w * (grid - m)^2))
  expect_lt(abs(mean(draws) - m) / (s / sqrt(ess)), 4, label = paste(label, "mean"))
  expect_equal(stats::sd(draws), s, tolerance = 0.1, label = paste(label, "sd"))
  cdf <- cumsum(w)
  for (pp in p) {
    q <- stats::quantile(draws, pp, names = FALSE)
    expect_lt(abs(stats::approx(grid, cdf, q)$y - pp), 4 * sqrt(pp * (1 - pp) / ess),
              label = paste(label, "quantile", pp))
  }
}

test_that("a trait's scale step draws delta from its conditional with the trait's liabilities integrated out", {
  skip_if_not_installed("coda")
  d <- ns_data(50, 101)
  cases <- list(
    gaussian = list(f = list(ease ~ x, weight ~ x), t = 2L, scale = list(weight = ~ grp)),
    ordinal = list(f = list(ease ~ x, weight ~ x), t = 1L, scale = ~ grp, other_delta = 0.4),
    nominal_logit = list(f = list(ease ~ x, weight ~ x), t = 1L, scale = list(ease = ~ grp),
                         nominal = list(ease = ~ parity), link = c(ease = "logit"),
                         gamma = matrix(c(0.3, -0.4), 1)),
    censored = list(f = list(ease ~ x, days | cens(status) ~ x), t = 2L, scale = list(days = ~ grp),
                    prior_var = 4))
  for (name in names(cases)) {
    case <- cases[[name]]
    t <- case$t
    o <- 3L - t
    priors <- model_priors(beta_prior_var = if (is.null(case$prior_var)) Inf else case$prior_var)
    model <- prepare_multi_trait(multi_trait_model(multi_trait_formulas(case$f), d, priors = priors,
                                                   link = if (is.null(case$link)) "normal" else case$link,
                                                   nominal = case$nominal, scale = case$scale))
    state <- multi_trait_state(model, 1L, 1L, 0L)
    set.seed(102)
    n <- model$n
    gname <- model$traits[2]
    state$R <- matrix(c(1, 0.5 * sqrt(1.3), 0.5 * sqrt(1.3), 1.3), 2)
    state$tau <- c(0, 1.1)
    state$theta <- c(0.2, 0.4, 0.5, 0.25)
    state$eta <- mt_linear_predictor(model, state$theta)
    y2 <- model$y[[gname]]
    state$z <- cbind(state$eta[, 1] + stats::rnorm(n), ifelse(is.na(y2), state$eta[, 2] + stats::rnorm(n), y2))
    if (!is.null(case$gamma)) state$nominal[[1]] <- case$gamma
    if (!is.null(state$lambda)) {
      state$lambda[, 1] <- stats::rgamma(n, 2, 2)
      expect_true(all(state$lambda[, 2] == 1))
    }
    if (!is.null(case$other_delta)) {
      state$delta[[o]] <- case$other_delta
      state$scale_sd[, o] <- exp(model$trait_scale[[o]]$X[, 1] * case$other_delta)
    }
    lambda <- if (is.null(state$lambda)) matrix(1, n, 2) else state$lambda
    # the reference: the records of trait t given the other's residual
    b <- as.numeric(d$grp == "b")
    e_o <- state$z[, o] - state$eta[, o]
    s_o <- if (is.null(case$other_delta)) rep(1, n) else exp(b * case$other_delta)
    rows <- model$observed[[t]]
    if (model$family[[t]] == "ordinal") {
      nominal <- if (is.null(case$gamma)) matrix(0, n, 2) else outer(as.numeric(d$parity == "2"), case$gamma[1, ])
      cuts <- cbind(-Inf, nominal + rep(state$tau, each = n), Inf)
      y <- as.integer(d$ease)
      lo <- cuts[cbind(seq_len(n), y)]
      hi <- cuts[cbind(seq_len(n), y + 1L)]
      point <- rep(FALSE, n)
    } else {
      yt <- d[[gname]] / model$y_scale[[gname]]
      lo <- yt
      hi <- if (gname == "days") ifelse(d$status == 1, Inf, yt) else yt
      point <- is.na(hi) | hi == lo
    }
    log_post <- function(delta) {
      s <- cbind(1, 1)[rep(1, n), ]
      s[, t] <- exp(b * delta)
      s[, o] <- s_o
      cd <- row_conditionals(state$R, s, lambda, t, e_o)
      m <- state$eta[, t] + cd$mean
      ll <- ifelse(point, stats::dnorm(lo, m, cd$sd, log = TRUE),
                   log(stats::pnorm((hi - m) / cd$sd) - stats::pnorm((lo - m) / cd$sd)))
      sum(ll[rows]) - if (is.null(case$prior_var)) 0 else delta^2 / (2 * case$prior_var)
    }
    grid <- seq(-4, 4, by = 0.005)
    lp <- vapply(grid, log_post, 0)
    dens <- exp(lp - max(lp))
    expect_lt(max(dens[c(1, length(grid))]), 1e-8, label = name)
    cond <- residual_conditionals(state$R)[[t]]
    # the proposal adapts over a burn-in, then stays as it is
    for (k in 1:200) state <- trait_scale_step(state, model, t, cond)
    state$iteration <- 1L
    draws <- double(4000)
    for (k in seq_along(draws)) {
      state <- trait_scale_step(state, model, t, cond)
      draws[k] <- state$delta[[t]]
    }
    expect_equal(state$scale_sd[, t], exp(b * draws[length(draws)]), label = name)
    expect_equal(state$scale_sd[, o], s_o, label = name)
    expect_chain_matches_grid(draws, grid, dens, name)
  }
})

test_that("an ordinal trait's nominal blocks draw the intercept, thresholds and gamma from their conditional given the other trait", {
  skip_if_not_installed("coda")
  # With one nominal covariate, a two-level factor, the rows of each level
  # see their own two thresholds less the intercept: (A1, A2) = (-b0, tau_2
  # - b0) at parity 1 and (B1, B2) = (gamma_1 - b0, tau_2 + gamma_2 - b0) at
  # parity 2.  Under flat priors these are independent a posteriori, each
  # pair with the density of its rows' probabilities (A1 < A2, B1 < B2), so
  # two two-dimensional grids give the exact moments of b0, gamma and tau_2.
  d <- ns_data(60, 201)
  cases <- list(normal = list(link = "normal", scale = NULL),
                logit_scaled = list(link = c(ease = "logit"), scale = ~ grp, delta = c(0.5, -0.3)))
  for (name in names(cases)) {
    case <- cases[[name]]
    model <- prepare_multi_trait(multi_trait_model(multi_trait_formulas(list(ease ~ x, weight ~ x)), d,
                                                   link = case$link, nominal = list(ease = ~ parity),
                                                   scale = case$scale))
    state <- multi_trait_state(model, 1L, 1L, 0L)
    set.seed(202)
    n <- model$n
    state$R <- matrix(c(1, 0.5 * sqrt(1.3), 0.5 * sqrt(1.3), 1.3), 2)
    state$tau <- c(0, 1.1)
    state$theta <- c(0.2, 0.4, 0.5, 0.25)
    state$eta <- mt_linear_predictor(model, state$theta)
    y2 <- model$y$weight
    state$z <- cbind(state$eta[, 1] + stats::rnorm(n), ifelse(is.na(y2), state$eta[, 2] + stats::rnorm(n), y2))
    b <- as.numeric(d$grp == "b")
    s <- matrix(1, n, 2)
    if (!is.null(case$delta)) {
      for (t in 1:2) {
        state$delta[[t]] <- case$delta[t]
        s[, t] <- state$scale_sd[, t] <- exp(b * case$delta[t])
      }
    }
    lambda <- matrix(1, n, 2)
    if (!is.null(state$lambda)) lambda[, 1] <- state$lambda[, 1] <- stats::rgamma(n, 2, 2)
    # each row's conditional normal of ease given weight's residual, less
    # the intercept
    cd <- row_conditionals(state$R, s, lambda, 1L, state$z[, 2] - state$eta[, 2])
    mu <- state$theta[2] * d$x + cd$mean
    y <- as.integer(d$ease)
    par2 <- d$parity == "2"
    pair_moments <- function(rows) {
      log_lik <- function(c1, c2) {
        if (c1 >= c2) return(-Inf)
        cut <- c(-Inf, c1, c2, Inf)
        r <- rows
        sum(log(stats::pnorm((cut[y[r] + 1L] - mu[r]) / cd$sd[r]) - stats::pnorm((cut[y[r]] - mu[r]) / cd$sd[r])))
      }
      fit <- stats::optim(c(-0.5, 0.8), function(p) -log_lik(p[1], p[2]), hessian = TRUE)
      half <- 7 * sqrt(diag(solve(fit$hessian)))
      g1 <- seq(fit$par[1] - half[1], fit$par[1] + half[1], length.out = 161)
      g2 <- seq(fit$par[2] - half[2], fit$par[2] + half[2], length.out = 161)
      lp <- outer(g1, g2, Vectorize(log_lik))
      w <- exp(lp - max(lp))
      w <- w / sum(w)
      m <- c(sum(w * g1), sum(t(w) * g2))
      v <- c(sum(w * (g1 - m[1])^2), sum(t(w) * (g2 - m[2])^2), sum(w * outer(g1 - m[1], g2 - m[2])))
      list(mean = m, var = v)
    }
    A <- pair_moments(which(!par2))
    B <- pair_moments(which(par2))
    exact_mean <- c(b0 = -A$mean[1], gamma1 = B$mean[1] - A$mean[1], tau2 = A$mean[2] - A$mean[1],
                    gamma2 = B$mean[2] - A$mean[2])
    exact_sd <- sqrt(c(b0 = A$var[1], gamma1 = B$var[1] + A$var[1], tau2 = A$var[1] + A$var[2] - 2 * A$var[3],
                       gamma2 = B$var[2] + A$var[2]))
    cond <- residual_conditionals(state$R)
    other <- state$eta[, 2]
    for (k in 1:300) state <- trait_threshold_moves(state, model, 1L, cond[[1]], TRUE)
    state$iteration <- 1L
    draws <- matrix(0, 4000, 4, dimnames = list(NULL, names(exact_mean)))
    for (k in seq_len(nrow(draws))) {
      state <- trait_threshold_moves(state, model, 1L, cond[[1]], TRUE)
      draws[k, ] <- c(state$theta[1], state$nominal[[1]], state$tau[2])[c(1, 2, 4, 3)]
    }
    # the intercept's moves carry the trait's linear predictor, the other
    # trait's stays, and the first threshold stays at 0
    expect_equal(state$eta[, 1], state$theta[1] + state$theta[2] * d$x, label = name)
    expect_identical(state$eta[, 2], other)
    expect_identical(state$tau[1], 0)
    expect_identical(state$theta[2:4], c(0.4, 0.5, 0.25))
    ess <- coda::effectiveSize(draws)
    z <- (colMeans(draws) - exact_mean) / (exact_sd / sqrt(ess))
    expect_lt(max(abs(z)), 4, label = paste(name, paste(round(z, 2), collapse = " ")))
    expect_equal(apply(draws, 2, stats::sd), exact_sd, tolerance = 0.1, label = name)
  }
})

test_that("two Gaussian traits, one with its residual sd by group, have the posterior of an independent sampler", {
  skip_on_cran()
  skip_if_not_installed("coda")
  set.seed(301)
  n <- 150
  d <- data.frame(x = stats::rnorm(n), grp = factor(rep(c("a", "b"), length.out = n)))
  e <- matrix(stats::rnorm(2 * n), n) %*% chol(matrix(c(1, 0.5, 0.5, 1), 2))
  d$y1 <- 1 + 0.5 * d$x + e[, 1]
  d$y2 <- -1 + 0.8 * d$x + 2 * ifelse(d$grp == "b", 1.8, 1) * e[, 2]
  set.seed(302)
  fit <- ordinal_mcmc(list(y1 ~ x, y2 ~ x), data = d, scale = list(y2 = ~ grp), iter = 4000, burnin = 500,
                      chains = 1, verbose = FALSE)
  a <- as.matrix(fit)
  # The reference on the records over their sd, flat priors on the effects
  # and delta, R ~ inverse-Wishart(3, I): the effects given R and delta by
  # weighted least squares, R given the effects and delta from its
  # inverse-Wishart, delta by random-walk Metropolis.
  sds <- c(stats::sd(d$y1), stats::sd(d$y2))
  Y <- cbind(d$y1, d$y2) / rep(sds, each = n)
  X <- cbind(1, d$x)
  g <- as.numeric(d$grp == "b")
  log_delta <- function(delta, E, Rinv) {
    s2 <- exp(g * delta)
    Es <- cbind(E[, 1], E[, 2] / s2)
    -sum(log(s2)) - 0.5 * sum((Es %*% Rinv) * Es)
  }
  R <- diag(2)
  delta <- 0
  beta <- matrix(0, 2, 2)
  iter <- 6000
  ref <- matrix(0, iter, 8)
  for (k in seq_len(iter + 500)) {
    s <- cbind(1, exp(g * delta))
    Rinv <- solve(R)
    C <- matrix(0, 4, 4)
    r <- double(4)
    for (u in 1:2) for (v in 1:2) {
      w <- Rinv[u, v] / (s[, u] * s[, v])
      C[2 * u - 1:0, 2 * v - 1:0] <- crossprod(X, w * X)
      r[2 * u - 1:0] <- r[2 * u - 1:0] + crossprod(X, w * Y[, v])
    }
    V <- solve(C)
    b <- as.vector(V %*% r + t(chol(V)) %*% stats::rnorm(4))
    beta <- matrix(b, 2)
    E <- Y - X %*% beta
    Es <- E / s
    R <- solve(stats::rWishart(1, 3 + n, solve(diag(2) + crossprod(Es)))[, , 1])
    Rinv <- solve(R)
    for (j in 1:3) {
      prop <- delta + stats::rnorm(1, 0, 0.2)
      if (log(stats::runif(1)) < log_delta(prop, E, Rinv) - log_delta(delta, E, Rinv)) delta <- prop
    }
    if (k > 500) {
      ref[k - 500, ] <- c(beta[, 1] * sds[1], beta[, 2] * sds[2], delta,
                          R[1, 1] * sds[1]^2, R[2, 2] * sds[2]^2, R[1, 2] * sds[1] * sds[2])
    }
  }
  columns <- c("y1:(Intercept)", "y1:x", "y2:(Intercept)", "y2:x", "scale:y2:grpb", "var(residual:y1)",
               "var(residual:y2)", "cov(residual:y1,residual:y2)")
  expect_identical(colnames(a), columns)
  se <- sqrt(apply(a, 2, stats::var) / coda::effectiveSize(a) + apply(ref, 2, stats::var) / coda::effectiveSize(ref))
  z <- (colMeans(a) - colMeans(ref)) / se
  expect_lt(max(abs(z)), 4, label = paste(round(z, 2), collapse = " "))
  expect_equal(unname(apply(a, 2, stats::sd)), apply(ref, 2, stats::sd), tolerance = 0.1)
})

test_that("an ordinal trait's expansion step leaves the posterior along its ray invariant, nominal effects and scale factors included", {
  skip_if_not_installed("coda")
  # The step multiplies the trait's liabilities, linear predictor,
  # effects, free thresholds and nominal effects by g: from a state x the
  # chain of its products G = g_1 g_2 ... has the density p(G x) G^(m - 1)
  # on G > 0, m the number of quantities multiplied, p the joint density
  # of the residuals (each row's covariance formed in full) and the priors.
  d <- ns_data(50, 401)
  cases <- list(
    nominal_logit_prior = list(link = c(ease = "logit"), nominal = list(ease = ~ parity), scale = list(ease = ~ grp),
                               delta = c(0.5, 0), gamma = matrix(c(1, 1.5), 1), prior_var = 0.25),
    scaled_both = list(link = "normal", scale = ~ grp, delta = c(0.4, -0.3)))
  for (name in names(cases)) {
    case <- cases[[name]]
    priors <- model_priors(beta_prior_var = if (is.null(case$prior_var)) Inf else case$prior_var)
    model <- prepare_multi_trait(multi_trait_model(multi_trait_formulas(list(ease ~ x, weight ~ x)), d,
                                                   priors = priors, link = case$link, nominal = case$nominal,
                                                   scale = case$scale))
    state <- multi_trait_state(model, 1L, 1L, 0L)
    set.seed(402)
    n <- model$n
    state$R <- matrix(c(1, 0.5 * sqrt(1.3), 0.5 * sqrt(1.3), 1.3), 2)
    state$tau <- c(0, 1.1)
    state$theta <- c(0.2, 0.4, 0.5, 0.25)
    state$eta <- mt_linear_predictor(model, state$theta)
    y2 <- model$y$weight
    state$z <- cbind(state$eta[, 1], ifelse(is.na(y2), state$eta[, 2] + stats::rnorm(n), y2))
    b <- as.numeric(d$grp == "b")
    s <- matrix(1, n, 2)
    for (t in 1:2) {
      if (is.null(model$trait_scale[[t]])) next
      state$delta[[t]] <- case$delta[t]
      s[, t] <- state$scale_sd[, t] <- exp(b * case$delta[t])
    }
    lambda <- matrix(1, n, 2)
    if (!is.null(state$lambda)) lambda[, 1] <- state$lambda[, 1] <- stats::rgamma(n, 2, 2)
    if (!is.null(case$gamma)) state$nominal[[1]] <- case$gamma
    cond <- residual_conditionals(state$R)
    for (k in 1:5) state <- trait_liabilities(state, model, 1L, cond[[1]])
    # the ray's density from this state
    e <- state$z - state$eta
    prec <- lapply(seq_len(n), function(i) {
      Dh <- diag(1 / sqrt(lambda[i, ]))
      solve(diag(s[i, ]) %*% Dh %*% state$R %*% Dh %*% diag(s[i, ]))
    })
    quad <- c(sum(vapply(prec, function(P) P[1, 1], 0) * e[, 1]^2),
              sum(vapply(prec, function(P) P[1, 2], 0) * e[, 1] * e[, 2]))
    ridge <- if (is.null(case$prior_var)) 0 else (sum(state$theta[1:2]^2) + sum(state$nominal[[1]]^2)) / case$prior_var
    m <- n + 2 + 1 + length(case$gamma)
    log_ray <- function(h) m * h - (quad[1] + ridge) * exp(2 * h) / 2 - quad[2] * exp(h)
    grid <- seq(-1.5, 1.5, by = 0.001)
    dens <- exp(log_ray(grid) - max(log_ray(grid)))
    expect_lt(max(dens[c(1, length(grid))]), 1e-8, label = name)
    start <- state
    draws <- double(5000)
    for (k in seq_along(draws)) {
      state <- ordinal_scale_step(state, model, 1L)
      draws[k] <- log(state$tau[2] / start$tau[2])
    }
    # everything of the trait moved by the same factor, nothing of the other
    G <- exp(draws[length(draws)])
    expect_equal(state$z[, 1], G * start$z[, 1], label = name)
    expect_equal(state$eta[, 1], G * start$eta[, 1], label = name)
    expect_equal(state$theta, c(G * start$theta[1:2], start$theta[3:4]), label = name)
    expect_equal(state$nominal[[1]], if (!is.null(case$gamma)) G * case$gamma, label = name)
    expect_identical(state$z[, 2], start$z[, 2])
    expect_chain_matches_grid(draws, grid, dens, name)
  }
})

test_that("a trait's liabilities, missing and censored records are drawn from their truncated conditionals under the rows' covariance", {
  # independent draws from one state: each row's mean and sd against those
  # of the normal of the row's covariance given the other trait, truncated
  # to the record's interval (the row's thresholds under its nominal
  # effects; above a right-censored record; none for a missing one)
  d <- ns_data(50, 501)
  truncated <- function(m, s, lo, hi) {
    a <- (lo - m) / s
    b <- (hi - m) / s
    p <- stats::pnorm(b) - stats::pnorm(a)
    phi <- function(x) ifelse(is.finite(x), stats::dnorm(x), 0)
    xphi <- function(x) ifelse(is.finite(x), x * stats::dnorm(x), 0)
    mu <- m + s * (phi(a) - phi(b)) / p
    v <- s^2 * (1 + (xphi(a) - xphi(b)) / p - ((phi(a) - phi(b)) / p)^2)
    list(mean = mu, sd = sqrt(v))
  }
  cases <- list(
    ordinal = list(f = list(ease ~ x, weight ~ x), t = 1L, link = c(ease = "logit"), nominal = list(ease = ~ parity),
                   scale = ~ grp, delta = c(0.5, -0.3), gamma = matrix(c(0.3, -0.4), 1)),
    missing = list(f = list(ease ~ x, weight ~ x), t = 2L, link = c(ease = "t"), scale = ~ grp, delta = c(-0.4, 0.6)),
    censored = list(f = list(ease ~ x, days | cens(status) ~ x), t = 2L, link = "normal",
                    scale = list(days = ~ grp), delta = c(0, 0.6)))
  N <- 4000
  for (name in names(cases)) {
    case <- cases[[name]]
    t <- case$t
    o <- 3L - t
    model <- prepare_multi_trait(multi_trait_model(multi_trait_formulas(case$f), d, link = case$link,
                                                   nominal = case$nominal, scale = case$scale))
    state <- multi_trait_state(model, 1L, 1L, 0L)
    set.seed(502)
    n <- model$n
    gname <- model$traits[2]
    state$R <- matrix(c(1, 0.5 * sqrt(1.3), 0.5 * sqrt(1.3), 1.3), 2)
    state$tau <- c(0, 1.1)
    state$theta <- c(0.2, 0.4, 0.5, 0.25)
    state$eta <- mt_linear_predictor(model, state$theta)
    y2 <- model$y[[gname]]
    state$z <- cbind(state$eta[, 1] + stats::rnorm(n), ifelse(is.na(y2), state$eta[, 2] + stats::rnorm(n), y2))
    b <- as.numeric(d$grp == "b")
    s <- matrix(1, n, 2)
    for (k in 1:2) {
      if (is.null(model$trait_scale[[k]])) next
      state$delta[[k]] <- case$delta[k]
      s[, k] <- state$scale_sd[, k] <- exp(b * case$delta[k])
    }
    lambda <- matrix(1, n, 2)
    if (!is.null(state$lambda)) lambda[, 1] <- state$lambda[, 1] <- stats::rgamma(n, 2, 2)
    if (!is.null(case$gamma)) state$nominal[[1]] <- case$gamma
    cd <- row_conditionals(state$R, s, lambda, t, state$z[, o] - state$eta[, o])
    m <- state$eta[, t] + cd$mean
    if (t == 1L) {
      nominal <- if (is.null(case$gamma)) matrix(0, n, 2) else outer(as.numeric(d$parity == "2"), case$gamma[1, ])
      cuts <- cbind(-Inf, nominal + rep(state$tau, each = n), Inf)
      y <- as.integer(d$ease)
      rows <- seq_len(n)
      lo <- cuts[cbind(rows, y)]
      hi <- cuts[cbind(rows, y + 1L)]
    } else if (gname == "days") {
      rows <- which(d$status == 1)
      lo <- d$days[rows] / model$y_scale[["days"]]
      hi <- rep(Inf, length(rows))
    } else {
      rows <- which(is.na(d$weight))
      lo <- rep(-Inf, length(rows))
      hi <- rep(Inf, length(rows))
    }
    exact <- truncated(m[rows], cd$sd[rows], lo, hi)
    cond <- residual_conditionals(state$R)[[t]]
    draws <- vapply(seq_len(N), function(k) {
      if (t == 1L) trait_liabilities(state, model, t, cond)$z[, t]
      else draw_unordered_records(state, model, t, cond)$z[, t]
    }, double(n))
    # the other records stay as they are
    expect_identical(draws[-rows, 1], state$z[-rows, t])
    got <- draws[rows, , drop = FALSE]
    z <- (rowMeans(got) - exact$mean) / (exact$sd / sqrt(N))
    expect_lt(max(abs(z)), 4.5, label = name)
    expect_equal(apply(got, 1, stats::sd), exact$sd, tolerance = 0.06, label = name)
  }
})
