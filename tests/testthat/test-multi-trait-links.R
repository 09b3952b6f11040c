# Ordinal traits under the logit and t links in multi-trait models.

# Two traits with residuals sqrt(lambda)-scaled from N(0, R): an ordinal
# trait `ease` whose residual is that of `errors` (its link's mixing
# weights `weights(n)`), a Gaussian trait `weight`, herd effects
# correlated across the traits.
links_data <- function(n, rho, weights, seed, groups = 0, beta = c(0.5, -0.3)) {
  set.seed(seed)
  s <- matrix(stats::rnorm(2 * n), n) %*% chol(matrix(c(1, rho, rho, 1), 2))
  x <- stats::rnorm(n)
  g <- if (groups) sample(groups, n, TRUE) else rep(1L, n)
  u <- if (groups) matrix(stats::rnorm(2 * groups), groups) %*% chol(matrix(c(0.5, 0.3, 0.3, 0.6), 2)) else matrix(0, 1, 2)
  e1 <- s[, 1] / sqrt(weights(n))
  d <- data.frame(x = x, herd = factor(g))
  d$ease <- cut(beta[1] * x + u[g, 1] + e1, c(-Inf, 0, 1.2, Inf), labels = c("a", "b", "c"),
                ordered_result = TRUE)
  d$weight <- 2 + beta[2] * x + u[g, 2] + s[, 2]
  d
}

logistic_weights <- function(n) native_logistic_weights(stats::rlogis(n), double(n))

test_that("the mixing quadrature gives each link's distribution function", {
  # the lower tail, relative to its probability (the links are symmetric)
  x <- seq(-12, 0, by = 0.25)
  for (link in list(logit_link(), t_link(4), t_link(1.5), t_link(200))) {
    nd <- mixing_nodes(link, link$df)
    expect_equal(sum(nd$weight), 1)
    q <- vapply(x, function(v) sum(nd$weight * stats::pnorm(sqrt(nd$lambda) * v)), 0)
    F <- link$cdf(x)
    expect_lt(max(abs(q / F - 1)), 1e-4, label = link_label(link))
    expect_lt(max(abs(q / F - 1)[x >= -6]), 1e-6, label = link_label(link))
  }
  # the logistic weight's prior draws (a weight given a logistic residual)
  # against its quantile function
  set.seed(4)
  w <- logistic_weights(20000)
  p <- c(0.1, 0.3, 0.5, 0.7, 0.9)
  expect_lt(max(abs(vapply(logistic_weight_quantile(p), function(q) mean(w <= q), 0) - p)), 0.012)
})

test_that("the weights' move leaves their conditional given correlated residuals invariant", {
  # the exact conditional p(lambda) lambda^1/2 exp(-lambda e^2 / (2 v) +
  # sqrt(lambda) e b) by numerical integration over the prior's quantiles
  exact <- function(mixing, df, e, b, v, g) {
    h <- function(u) {
      l <- mixing$prior_quantile(u, df)
      sqrt(l) * exp(-l * e^2 / (2 * v) + sqrt(l) * e * b)
    }
    num <- stats::integrate(function(u) g(mixing$prior_quantile(u, df)) * h(u), 0, 1, rel.tol = 1e-8)$value
    num / stats::integrate(h, 0, 1, rel.tol = 1e-8)$value
  }
  cases <- list(list(link = t_link(4), e = 1.2, b = 1.5, v = 0.36),
                list(link = t_link(2.5), e = 0.3, b = -2, v = 0.3),
                list(link = logit_link(), e = 1.2, b = 1.5, v = 0.36),
                list(link = logit_link(), e = -2, b = 0.8, v = 0.5))
  set.seed(5)
  N <- 20000
  for (case in cases) {
    mixing <- case$link$mixing
    lam <- rep(1, N)
    # N independent chains of the move, run well past their start
    for (k in 1:10) lam <- correlated_weights(lam, rep(case$e, N), rep(case$b, N), case$v, case$link$df, mixing, 3L)
    m <- exact(mixing, case$link$df, case$e, case$b, case$v, identity)
    expect_lt(abs(mean(lam) - m) / (stats::sd(lam) / sqrt(N)), 4, label = link_label(case$link))
    q <- stats::quantile(lam, 0.3, names = FALSE)
    p <- exact(mixing, case$link$df, case$e, case$b, case$v, function(l) as.double(l <= q))
    expect_lt(abs(p - 0.3), 4 * sqrt(0.3 * 0.7 / N), label = link_label(case$link))
  }
})

# A model of an ordinal trait `ease` (link `link`) and a Gaussian trait,
# with correlated herd effects, and a state with weights and residuals.
links_model <- function(link = c(ease = "logit"), df = 4, n = 40) {
  d <- links_data(n, 0.6, function(n) rep(1, n), seed = 11, groups = 4)
  model <- prepare_multi_trait(multi_trait_model(list(ease = ease ~ x + (1 |h| herd), weight = weight ~ x + (1 |h| herd)),
                                                 d, link = link, df = df))
  state <- multi_trait_state(model, 1L, 1L, 0L)
  set.seed(12)
  state$R <- matrix(c(1, 0.6, 0.6, 1.3), 2)
  state$sigma[[1]] <- matrix(c(0.5, 0.2, 0.2, 0.7), 2)
  state$varcomp[] <- diag(state$sigma[[1]])
  state$z <- cbind(stats::rnorm(n), model$y$weight)
  state$lambda[, 1] <- stats::rgamma(n, 2, 2)
  list(model = model, state = state)
}

test_that("the effects are drawn from their conditional under the rows' weights", {
  fx <- links_model()
  model <- fx$model
  state <- fx$state
  expect_false(identical(model$sampler$solver$kind, "canonical"))
  # the dense conditional: C = sum_i M_i' W_i M_i + the herd effects'
  # precision, W_i = D_i^1/2 R^-1 D_i^1/2, and C mean = sum_i M_i' W_i z_i
  M <- lapply(1:2, function(t) as.matrix(trait_design(model, t)))
  Rinv <- solve(state$R)
  k <- model$p + model$q
  C <- matrix(0, k, k)
  r <- double(k)
  for (i in seq_len(model$n)) {
    Mi <- rbind(M[[1]][i, ], M[[2]][i, ])
    Wi <- diag(sqrt(state$lambda[i, ])) %*% Rinv %*% diag(sqrt(state$lambda[i, ]))
    C <- C + t(Mi) %*% Wi %*% Mi
    r <- r + t(Mi) %*% Wi %*% state$z[i, ]
  }
  levels <- model$re[[1]]$size
  C[model$p + seq_len(model$q), model$p + seq_len(model$q)] <-
    C[model$p + seq_len(model$q), model$p + seq_len(model$q)] + kronecker(solve(state$sigma[[1]]), diag(levels))
  V <- solve(C)
  mean <- as.vector(V %*% r)
  set.seed(13)
  draws <- t(replicate(4000, mt_move_location(state, model)$theta))
  z <- (colMeans(draws) - mean) / sqrt(diag(V) / nrow(draws))
  expect_lt(max(abs(z)), 4.5)
  expect_equal(unname(diag(stats::cov(draws))), diag(V), tolerance = 0.12)
  expect_lt(abs(stats::cov(draws)[1, model$p + 1] - V[1, model$p + 1]), 0.1 * sqrt(V[1, 1] * V[model$p + 1, model$p + 1]))
})

test_that("a trait's liabilities given the others and its weights are those of the rows' covariance", {
  fx <- links_model()
  model <- fx$model
  state <- fx$state
  cond <- residual_conditionals(state$R)
  for (t in 1:2) {
    m <- conditional_mean(state, t, cond[[t]])
    for (i in c(1, 7, 30)) {
      D <- diag(1 / sqrt(state$lambda[i, ]))
      S <- D %*% state$R %*% D
      e <- state$z[i, ] - state$eta[i, ]
      expect_equal(m[i], state$eta[i, t] + S[t, -t] / S[-t, -t] * e[-t])
      expect_equal(cond[[t]]$var / state$lambda[i, t], S[t, t] - S[t, -t]^2 / S[-t, -t])
    }
  }
  # the trait's view takes its own link with the weights lambda / v
  own <- conditional_trait_link(model, 1L, state, cond[[1]]$var)
  expect_identical(own$link$name, "logit")
  expect_equal(own$link$liability_sd(own$lambda)^2, cond[[1]]$var / state$lambda[, 1])
  # the weights' move reads each row's residual and the other trait's
  # scaled residual through the conditional of R
  set.seed(14)
  moved <- mt_move_weights(state, model)
  e <- state$z[, 1] - state$eta[, 1]
  b <- cond[[1]]$coef * (state$z[, 2] - state$eta[, 2]) / cond[[1]]$var
  set.seed(14)
  expect_identical(moved$lambda[, 1], correlated_weights(state$lambda[, 1], e, b, cond[[1]]$var, NULL,
                                                         model$trait_links$ease$mixing, 3L))
  expect_identical(moved$lambda[, 2], state$lambda[, 2])
})

test_that("an estimated df is drawn from its conditional given the weights", {
  set.seed(15)
  lambda <- stats::rgamma(40, 3, 3)
  prior <- t_df_prior
  # the density of df: the move's, on log df, over the Jacobian df
  f <- function(df) exp(vapply(df, log_t_df_given_weights, 0, lambda = lambda, prior = prior) -
                          log_t_df_given_weights(6, lambda, prior)) / df
  Z <- stats::integrate(f, 1, Inf)$value
  m <- stats::integrate(function(df) df * f(df), 1, Inf)$value / Z
  df <- double(6000)
  cur <- 10
  for (k in seq_along(df)) df[k] <- cur <- draw_t_df_given_weights(cur, lambda, prior)
  ess <- coda::effectiveSize(df)
  expect_lt(abs(mean(df) - m) / (stats::sd(df) / sqrt(ess)), 4)
  q <- stats::quantile(df, 0.25, names = FALSE)
  expect_lt(abs(stats::integrate(f, 1, q)$value / Z - 0.25), 4 * sqrt(0.25 * 0.75 / ess))
})

test_that("an estimated df with the weights held at their quantiles has its conditional given them", {
  set.seed(16)
  n <- 40
  u <- stats::runif(n)
  e <- stats::rnorm(n, 0, 1.5)
  b <- stats::rnorm(n)
  v <- 0.6
  prior <- t_df_prior
  # the density of df given the quantiles u: p(df) prod_i L_i(Q(u_i; df))
  log_f <- function(df) {
    l <- stats::qgamma(u, df / 2, rate = df / 2)
    log_prior_t_df(df, prior) - log(df) + sum(0.5 * log(l) - l * e^2 / (2 * v) + sqrt(l) * e * b)
  }
  at <- log_f(8)
  f <- function(df) exp(vapply(df, log_f, 0) - at)
  Z <- stats::integrate(f, 1, 400)$value
  m <- stats::integrate(function(df) df * f(df), 1, 400)$value / Z
  df <- double(4000)
  cur <- list(df = 10, lambda = stats::qgamma(u, 5, rate = 5))
  for (k in seq_along(df)) {
    cur <- draw_t_df_quantiles_held(cur$df, cur$lambda, e, b, v, prior)
    df[k] <- cur$df
  }
  # the quantiles stay where they were
  expect_equal(stats::pgamma(cur$lambda, cur$df / 2, rate = cur$df / 2), u, tolerance = 1e-8)
  ess <- coda::effectiveSize(df)
  expect_lt(abs(mean(df) - m) / (stats::sd(df) / sqrt(ess)), 4)
  q <- stats::quantile(df, 0.25, names = FALSE)
  expect_lt(abs(stats::integrate(f, 1, q)$value / Z - 0.25), 4 * sqrt(0.25 * 0.75 / ess))
})

test_that("a row's record probabilities integrate the mixing weights out", {
  fx <- links_model(link = c(ease = "t"), df = 4)
  model <- fx$model
  R <- matrix(c(1, 0.6, 0.6, 1.3), 2)
  tau <- c(0, 1.1)
  eta <- cbind(seq(-1, 1, length.out = model$n), 0.2)
  mix <- trait_mixing_nodes(model, NULL)
  p <- record_probabilities(model, eta, R, tau, mix)
  # P(ease | weight) by integrating the normal probability given lambda
  # over its gamma(2, 2) prior
  dg <- model$y$weight - eta[, 2]
  for (i in c(2, 9, 25)) {
    cut <- c(-Inf, tau, Inf)
    y <- model$y$ease[i]
    mu <- R[1, 2] / R[2, 2] * dg[i]
    s <- sqrt(1 - R[1, 2]^2 / R[2, 2])
    g <- function(l) {
      stats::dgamma(l, 2, rate = 2) * (stats::pnorm((sqrt(l) * (cut[y + 1] - eta[i, 1]) - mu) / s) -
                                         stats::pnorm((sqrt(l) * (cut[y] - eta[i, 1]) - mu) / s))
    }
    exact <- stats::integrate(g, 0, Inf, rel.tol = 1e-10)$value *
      stats::dnorm(model$y$weight[i], eta[i, 2], sqrt(R[2, 2])) / model$y_scale[["weight"]]
    expect_equal(p[i], exact, tolerance = 1e-6)
  }
  # without the Gaussian record, the t link's probability exactly
  alone <- model
  alone$y$weight[] <- NA
  p1 <- record_probabilities(alone, eta, R, tau, mix)
  cut <- c(-Inf, tau, Inf)
  expect_equal(p1, stats::pt(cut[model$y$ease + 1] - eta[, 1], 4) - stats::pt(cut[model$y$ease] - eta[, 1], 4))
  # two ordinal records, uncorrelated: the product of their links' probabilities
  two <- alone
  two$family[["weight"]] <- "ordinal"
  two$ordinal <- 1:2
  two$gaussian <- integer(0)
  two$trait_models <- trait_models(two$family)
  two$y$weight <- rep(1:2, length.out = model$n)
  two$tau_cols$weight <- 3L
  two$mixing_nodes <- NULL
  c1 <- c(-Inf, tau, Inf)
  for (second in list(normal_link(1), logit_link(), t_link(4))) {
    two$trait_links <- list(ease = logit_link(), weight = second)
    p2 <- record_probabilities(two, eta, diag(2), c(tau, 0), trait_mixing_nodes(two, NULL))
    F2 <- second$cdf(-eta[, 2])
    expect_equal(p2, (stats::plogis(c1[two$y$ease + 1] - eta[, 1]) - stats::plogis(c1[two$y$ease] - eta[, 1])) *
                   ifelse(two$y$weight == 1, F2, 1 - F2), tolerance = 1e-4, label = link_label(second))
  }
})

test_that("links are given for every ordinal trait or by trait name, and refused otherwise", {
  traits <- c("ease", "weight", "score")
  family <- c(ease = "ordinal", weight = "gaussian", score = "ordinal")
  names_of <- function(l) vapply(l, function(x) if (is.null(x)) "-" else x$name, "")
  expect_identical(names_of(multi_trait_links("logit", 5, traits, family)),
                   c(ease = "logit", weight = "-", score = "logit"))
  l <- multi_trait_links(c(score = "t"), c(score = 3), traits, family)
  expect_identical(names_of(l), c(ease = "normal", weight = "-", score = "t"))
  expect_identical(l$score$df, 3)
  l <- multi_trait_links(c(ease = "t", score = "t"), list(ease = "estimate", score = 7), traits, family)
  expect_false(is.null(l$ease$parameters))
  expect_identical(l$score$df, 7)
  expect_identical(trait_link_parameter_names(l), "ease:df")
  bad <- list(list(link = c(weight = "logit"), df = 5, msg = "'weight', which is a Gaussian trait"),
              list(link = c(size = "logit"), df = 5, msg = "'size', which is no trait"),
              list(link = c("logit", "t"), df = 5, msg = "2 unnamed entries"),
              list(link = c(ease = "cauchit"), df = 5, msg = "`link` must be"),
              list(link = c(ease = "t", score = "t"), df = c(ease = 4), msg = "not 'score'"),
              list(link = "t", df = c(4, 5), msg = "2 unnamed values"),
              list(link = "t", df = c(ease = -1, score = 4), msg = "The df of a t trait"))
  for (case in bad) {
    expect_error(multi_trait_links(case$link, case$df, traits, family), case$msg, fixed = TRUE, info = case$msg)
  }
})

test_that("an ordinal trait uncorrelated with a Gaussian one has the posterior of its single-trait fit", {
  skip_on_cran()
  cases <- list(list(link = "logit", df = list(), weights = logistic_weights),
                list(link = "t", df = list(df = 4), weights = function(n) stats::rgamma(n, 2, rate = 2)))
  for (case in cases) {
    d <- links_data(400, 0, case$weights, seed = 21)
    set.seed(22)
    settings <- c(list(data = d, iter = 2500, burnin = 300, chains = 1, verbose = FALSE), case$df)
    mt <- do.call(ordinal_mcmc, c(list(list(ease ~ x, weight ~ x), link = c(ease = case$link)), settings))
    set.seed(23)
    st <- do.call(ordinal_mcmc, c(list(ease ~ x, link = case$link), settings))
    a <- as.matrix(mt)
    b <- as.matrix(st)
    for (pair in list(c("ease:x", "x"), c("ease:b|c", "b|c"), c("ease:(Intercept)", "(Intercept)"))) {
      ma <- a[, pair[1]]
      mb <- b[, pair[2]]
      # both chains' MC error
      se <- sqrt(stats::var(ma) / coda::effectiveSize(ma) + stats::var(mb) / coda::effectiveSize(mb))
      what <- paste(case$link, pair[1])
      expect_lt(abs(mean(ma) - mean(mb)) / se, 4, label = what)
      expect_equal(stats::sd(ma), stats::sd(mb), tolerance = 0.15, label = what)
    }
    expect_identical(mt$settings$link, c(ease = case$link))
  }
})

test_that("a t trait (df 4) with a Gaussian one, correlated residuals and animal effects, recovers the simulated parameters", {
  skip_on_cran()
  ped <- random_pedigree(30, 110, 5, seed = 30)
  ped <- ped[order(ped$animal), ]
  # breeding values parents first: the parents' mean and Mendelian sampling
  G <- matrix(c(0.5, 0.3, 0.3, 0.6), 2)
  set.seed(31)
  u <- matrix(0, nrow(ped), 2, dimnames = list(ped$animal, NULL))
  for (i in seq_len(nrow(ped))) {
    parents <- c(ped$sire[i], ped$dam[i])
    known <- parents[!is.na(parents)]
    mid <- if (length(known)) colSums(u[known, , drop = FALSE]) / 2 else c(0, 0)
    u[i, ] <- mid + sqrt(1 - length(known) / 4) * as.vector(stats::rnorm(2) %*% chol(G))
  }
  animals <- ped$animal[!startsWith(ped$animal, "f")]
  n <- length(animals)
  s <- matrix(stats::rnorm(2 * n), n) %*% chol(matrix(c(1, 0.5, 0.5, 1), 2))
  x <- stats::rnorm(n)
  e1 <- s[, 1] / sqrt(stats::rgamma(n, 2, rate = 2))
  d <- data.frame(animal = animals, x = x)
  d$ease <- cut(0.5 * x + u[animals, 1] + e1, c(-Inf, 0, 1.2, Inf), labels = c("a", "b", "c"), ordered_result = TRUE)
  d$weight <- 2 - 0.3 * x + u[animals, 2] + s[, 2]
  set.seed(32)
  fit <- ordinal_mcmc(list(ease ~ x + (1 |a| animal), weight ~ x + (1 |a| animal)), data = d,
                      pedigree = list(animal = ped), link = c(ease = "t"), df = 4,
                      iter = 1500, burnin = 300, chains = 1, verbose = FALSE)
  expect_false("ease:df" %in% colnames(as.matrix(fit)))
  expect_recovers(fit, c("ease:x" = 0.5, "weight:x" = -0.3, "ease:b|c" = 1.2,
                         "cov(residual:ease,residual:weight)" = 0.5, "var(animal:weight)" = 0.6,
                         "cov(animal:ease,animal:weight)" = 0.3), k = 3.5)
  vc <- VarCorr(fit)
  r <- vc$residual$correlations
  expect_lt(abs(r[1, "Estimate"] - 0.5) / r[1, "Est.Error"], 3.5)
  # the heritability on the latent scale of the t(4) residual, of variance 2
  m <- as.matrix(fit)
  expect_equal(unname(variance_ratio(fit, "animal", draws = TRUE)[, "var(animal:ease)"]),
               unname(m[, "var(animal:ease)"] / (m[, "var(animal:ease)"] + 2)))
  # log_lik and predictions under the t link
  ll <- log_lik(fit)
  expect_true(all(is.finite(ll)))
  expect_equal(sum(log(colMeans(exp(ll)))), fit$waic[["lppd"]], tolerance = 0.01)
  pr <- predict(fit)$ease
  expect_equal(rowSums(pr), rep(1, nrow(d)))
  pp <- posterior_predict(fit)
  expect_equal(mean(pp$ease == 1), mean(pr[, 1]), tolerance = 0.03)
})

test_that("df = \"estimate\" runs, names its draws by trait, and keeps them in range", {
  d <- links_data(200, 0.5, function(n) stats::rgamma(n, 3, rate = 3), seed = 41)
  set.seed(42)
  fit <- suppressWarnings(ordinal_mcmc(list(ease ~ x, weight ~ x), data = d, link = "t", df = "estimate",
                                       iter = 200, burnin = 50, chains = 1, verbose = FALSE))
  df <- as.matrix(fit)[, "ease:df"]
  expect_true(all(is.finite(df) & df > 1))
  expect_gt(length(unique(df)), 50)
  expect_identical(fit$settings$df, list(ease = "estimate"))
  expect_true(all(is.finite(log_lik(fit))))
  expect_warning(ordinal_mcmc(list(ease ~ x, weight ~ x), data = d, link = "logit", df = 3,
                              iter = 5, burnin = 0, chains = 1, verbose = FALSE),
                 "no ordinal trait has the t link")
})

test_that("a fit with mixing weights is continued by extend() as one longer run", {
  d <- links_data(80, 0.4, logistic_weights, seed = 51)
  run <- function(iter) {
    set.seed(52)
    suppressWarnings(ordinal_mcmc(list(ease ~ x, weight ~ x), data = d, link = c(ease = "logit"),
                                  iter = iter, burnin = 10, chains = 1, verbose = FALSE))
  }
  short <- run(30)
  expect_output(print(short), "Trait 'ease' \\(ordinal, logit link, 80 records\\)")
  expect_identical(short$args$link, c(ease = "logit"))
  longer <- suppressWarnings(extend(short, iter = 20))
  expect_identical(unclass(as.matrix(longer)), unclass(as.matrix(run(50))))
})

test_that("a binary trait under the logit link is fitted with a Gaussian one", {
  d <- links_data(150, 0.5, logistic_weights, seed = 61)
  d$ease <- as.integer(d$ease != "a")
  set.seed(62)
  fit <- suppressWarnings(ordinal_mcmc(list(ease ~ x, weight ~ x), data = d, link = "logit",
                                       iter = 40, burnin = 10, chains = 1, verbose = FALSE))
  expect_identical(colnames(as.matrix(fit)),
                   c("ease:(Intercept)", "ease:x", "weight:(Intercept)", "weight:x",
                     "var(residual:weight)", "cov(residual:ease,residual:weight)"))
  expect_identical(fit$threshold_names, character(0))
  expect_true(all(is.finite(log_lik(fit))))
})

test_that("the probabilities of the methods follow each trait's link, an estimated df at each draw", {
  d <- links_data(150, 0.4, logistic_weights, seed = 43)
  cases <- list(
    logit = list(link = "logit", df = 5, cdf = function(x, m) stats::plogis(x)),
    t_estimated = list(link = "t", df = "estimate", cdf = function(x, m) stats::pt(x, m[, "ease:df"])))
  for (name in names(cases)) {
    case <- cases[[name]]
    set.seed(44)
    fit <- suppressWarnings(ordinal_mcmc(list(ease ~ x, weight ~ x), data = d, link = case$link,
                                         df = case$df, iter = 40, burnin = 20, chains = 1,
                                         verbose = FALSE))
    m <- as.matrix(fit)
    eta <- m[, "ease:(Intercept)"] + outer(m[, "ease:x"], d$x)
    upper <- case$cdf(m[, "ease:b|c"] - eta, m)
    lower <- case$cdf(-eta, m)
    by_hand <- upper - lower
    epred <- posterior_epred(fit, resp = "ease")
    expect_equal(epred[, , "b"], by_hand, tolerance = 1e-12, label = name)
    skip_if_not_installed("emmeans")
    em <- summary(emmeans::emmeans(fit, ~ ease, resp = "ease", mode = "prob", at = list(x = 0)))
    p0 <- cbind(case$cdf(-m[, "ease:(Intercept)"], m),
                case$cdf(m[, "ease:b|c"] - m[, "ease:(Intercept)"], m) - case$cdf(-m[, "ease:(Intercept)"], m))
    expect_equal(em$prob[1:2], apply(p0, 2, stats::median), tolerance = 1e-8, label = name)
  }
})
