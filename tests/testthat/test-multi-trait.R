# Multi-trait models: an ordinal and a Gaussian trait (or two ordinal
# traits) with correlated residuals and random effects.

mt_data <- function(n = 60, seed = 1, missing = 10, groups = 0) {
  set.seed(seed)
  e <- matrix(stats::rnorm(2 * n), n) %*% chol(matrix(c(1, 0.5, 0.5, 1), 2))
  g <- if (groups) sample(groups, n, TRUE) else rep(1L, n)
  u <- if (groups) matrix(stats::rnorm(2 * groups, sd = 0.6), groups) else matrix(0, 1, 2)
  d <- data.frame(herd = factor(g))
  d$ease <- cut(0.2 + u[g, 1] + e[, 1], c(-Inf, 0, 0.9, Inf), labels = c("a", "b", "c"),
                ordered_result = TRUE)
  d$weight <- 30 + 4 * (u[g, 2] + e[, 2])
  if (missing) d$weight[seq_len(missing)] <- NA
  d
}

test_that("names, families and missing records of a two-trait fit", {
  d <- mt_data(groups = 6)
  set.seed(2)
  fit <- ordinal_mcmc(list(ease ~ 1 + (1 |h| herd), weight ~ 1 + (1 |h| herd)), data = d,
                      iter = 60, burnin = 20, chains = 1, verbose = FALSE)
  expect_s3_class(fit, "ordinal_mcmc_mt")
  expect_identical(fit$family, c(ease = "ordinal", weight = "gaussian"))
  expect_identical(colnames(fit$draws[[1]]),
                   c("ease:(Intercept)", "weight:(Intercept)", "ease:b|c",
                     "var(herd:ease)", "var(herd:weight)", "cov(herd:ease,herd:weight)",
                     "var(residual:weight)", "cov(residual:ease,residual:weight)"))
  expect_identical(unname(fit$records), c(60L, 50L))
  expect_identical(names(ranef(fit)), c("herd:ease", "herd:weight"))
  vc <- VarCorr(fit)
  expect_identical(names(vc), c("h", "residual"))
  expect_equal(unname(diag(vc$residual$correlation)), c(1, 1))
  expect_true(all(abs(vc$residual$correlation) <= 1))
  h2 <- variance_ratio(fit, "herd")
  expect_identical(rownames(h2), c("var(herd:ease)", "var(herd:weight)"))
  expect_true(all(h2[, "Estimate"] > 0 & h2[, "Estimate"] < 1))
  expect_true(is.finite(fit$waic[["waic"]]))
  # the same model through cbind()
  set.seed(2)
  fit2 <- ordinal_mcmc(cbind(ease, weight) ~ 1 + (1 |h| herd), data = d,
                       iter = 60, burnin = 20, chains = 1, verbose = FALSE)
  expect_identical(unclass(fit2$draws[[1]]), unclass(fit$draws[[1]]))
  expect_output(print(fit), "Trait 'weight' \\(gaussian, 50 records\\)")
  expect_output(print(summary(fit)), "Variance components, with the residual ones")
})

test_that("what a multi-trait fit cannot take is said", {
  d <- mt_data()
  f <- list(ease ~ 1, weight ~ 1)
  cases <- list(
    list(args = list(link = c(weight = "t")), msg = "'weight', which is a Gaussian trait"),
    list(args = list(sigma2 = 2), msg = "does not take `sigma2`"),
    list(args = list(family = c(ease = "poisson")), msg = '"ordinal" or "gaussian"'),
    list(args = list(family = c(ease = "gaussian")), msg = "is a factor and cannot be Gaussian"))
  for (case in cases) {
    expect_error(do.call(ordinal_mcmc, c(list(f, data = d, iter = 10, burnin = 0, chains = 1,
                                              verbose = FALSE), case$args)),
                 case$msg, fixed = TRUE, info = case$msg)
  }
  expect_error(ordinal_mcmc(list(ease ~ 1), data = d), "at least two responses")
  set.seed(3)
  fit <- ordinal_mcmc(f, data = d, iter = 20, burnin = 0, chains = 1, verbose = FALSE)
  # pp_check() shows one trait, which it asks for
  expect_error(bayesplot::pp_check(fit), "name it by `resp`")
  # the draws and the log-likelihood are those of any fit
  expect_identical(as.matrix(fit), as.matrix(fit$draws))
  expect_equal(as.numeric(logLik(fit)), mean(rowSums(log_lik(fit))))
})

test_that("a trait the model cannot fit is refused before sampling, naming the trait and the cause", {
  d <- mt_data(n = 30, missing = 0)
  d$sex <- factor(rep(c("f", "m"), 15))
  d$o <- 10
  d$all_missing <- NA_real_
  d$constant <- 3
  d$one_level <- factor(rep("a", 30), levels = c("a", "b"))
  d$label <- rep(c("low", "high"), 15)
  d$x <- seq_len(30)
  d$x_missing <- ifelse(seq_len(30) <= 20, NA, d$x)
  d$late <- ifelse(seq_len(30) <= 20, d$weight, NA)
  # x orders the categories: 1..10 'a', 11..20 'b', 21..30 'c'
  d$separated <- cut(d$x, c(0, 10, 20, 30), labels = c("a", "b", "c"), ordered_result = TRUE)
  d$animal <- factor(sprintf("a%02d", seq_len(30)))
  ped <- data.frame(animal = sprintf("a%02d", 8:30), sire = NA, dam = NA)
  cases <- list(
    list(f = list(ease ~ 1, weight ~ sex), args = list(offset = d$o),
         msg = "a list of offsets named by trait"),
    list(f = list(ease ~ 1, all_missing ~ 1), msg = "trait 'all_missing' has no observed values"),
    list(f = list(ease ~ 1, late ~ x_missing), msg = "trait 'late' has no record in the rows whose covariates"),
    list(f = list(ease ~ 1, constant ~ 1), msg = "trait 'constant' has the same value \\(3\\) in all its 30 records"),
    list(f = list(one_level ~ 1, weight ~ 1), msg = "trait 'one_level' has the same value \\(a\\)"),
    list(f = list(ease ~ 1, weight ~ 1), args = list(family = c(weight = "ordinal")),
         msg = "trait 'weight' must have whole-number codes"),
    list(f = list(ease ~ 1, label ~ 1), msg = "trait 'label' is a character vector"),
    list(f = list(separated ~ x, weight ~ 1),
         msg = "Separation in the ordinal trait 'separated': the values of 'x' order"),
    list(f = list(ease ~ 1 + (1 |a| animal), weight ~ 1 + (1 |a| animal)), args = list(pedigree = list(animal = ped)),
         msg = "7 levels of 'animal' \\('a01', 'a02', 'a03', 'a04', 'a05', ...\\) are missing from `pedigree\\$animal`"))
  for (case in cases) {
    expect_error(do.call(ordinal_mcmc, c(list(case$f, data = d, iter = 10, burnin = 0, chains = 1,
                                              verbose = FALSE), case$args)),
                 case$msg, info = case$msg)
  }
  # the separating covariate with a proper prior on the fixed effects: no refusal
  expect_s3_class(multi_trait_model(multi_trait_formulas(list(separated ~ x, weight ~ 1)), d,
                                    priors = model_priors(beta_prior_var = 10)), "multi_trait_model")
})

test_that("a trait of many whole-number values is Gaussian, said, and fits with the other traits Gaussian", {
  d <- mt_data(n = 33, missing = 0)
  d$score <- rep(1:11, 3)
  set.seed(4)
  expect_message(fit <- ordinal_mcmc(cbind(score, weight) ~ 1, data = d, iter = 20, burnin = 0,
                                     chains = 1, verbose = FALSE),
                 "trait 'score' has 11 different whole-number values.*Gaussian.*family = c\\(score = \"ordinal\"\\)")
  expect_identical(fit$family, c(score = "gaussian", weight = "gaussian"))
  expect_identical(fit$threshold_names, character(0))
  expect_identical(fit$trait_columns, list(score = "score:(Intercept)", weight = "weight:(Intercept)"))
  # said as ordinal, it is one, without the note
  expect_no_message(model <- multi_trait_model(multi_trait_formulas(cbind(score, weight) ~ 1), d,
                                               family = c(score = "ordinal")))
  expect_identical(model$K_trait[["score"]], 11L)
})

test_that("log_lik, loo, predict and posterior_predict of a two-trait fit", {
  d <- mt_data(groups = 6)
  set.seed(10)
  fit <- ordinal_mcmc(list(ease ~ 1 + (1 |h| herd), weight ~ 1 + (1 |h| herd)), data = d,
                      iter = 200, burnin = 50, chains = 2, verbose = FALSE)
  ll <- log_lik(fit)
  expect_identical(dim(ll), c(400L, 60L))
  # the running WAIC of the chains is that of the log-likelihood's draws
  expect_equal(suppressWarnings(loo::waic(ll))$estimates["waic", "Estimate"], fit$waic[["waic"]],
               tolerance = 1e-8)
  # a row's log-likelihood by hand at the last draw: weight's density
  # times ease's probability given the weight
  m <- as.matrix(fit$draws)[400, ]
  u <- fit$ranef[[2]][200, ]
  i <- 20
  h <- as.integer(d$herd[i])
  mu <- c(m[["ease:(Intercept)"]] + u[[sprintf("herd:ease[%d]", h)]],
          m[["weight:(Intercept)"]] + u[[sprintf("herd:weight[%d]", h)]])
  v <- m[["var(residual:weight)"]]
  cv <- m[["cov(residual:ease,residual:weight)"]]
  cm <- mu[1] + cv / v * (d$weight[i] - mu[2])
  cs <- sqrt(1 - cv^2 / v)
  cut <- c(-Inf, 0, m[["ease:b|c"]], Inf)
  k <- as.integer(d$ease[i])
  expect_equal(ll[400, i], stats::dnorm(d$weight[i], mu[2], sqrt(v), log = TRUE) +
                 log(stats::pnorm((cut[k + 1] - cm) / cs) - stats::pnorm((cut[k] - cm) / cs)))
  expect_s3_class(suppressWarnings(loo::loo(fit)), "loo")
  p <- predict(fit)
  expect_identical(names(p), c("ease", "weight"))
  expect_identical(dim(p$ease), c(60L, 3L))
  expect_equal(rowSums(p$ease), rep(1, 60))
  expect_equal(mean(p$weight), mean(d$weight, na.rm = TRUE), tolerance = 0.05)
  nd <- data.frame(herd = factor(c(1, 6)))
  expect_equal(predict(fit, newdata = nd)$ease, p$ease[match(c(1, 6), d$herd), ],
               ignore_attr = TRUE)
  expect_error(log_lik(fit, newdata = data.frame(herd = factor(99), ease = "a", weight = 30)),
               "did not see; log_lik\\(\\) of a multi-trait fit takes seen levels only")
  res <- residuals(fit)
  expect_identical(is.na(res$weight), is.na(d$weight))
  expect_equal(mean(res$weight, na.rm = TRUE), 0, tolerance = 0.05)
  # an ordinal record's residual lies on its category's side of the predictor
  expect_true(all(res$ease[d$ease == "a"] < 0) && all(res$ease[d$ease == "c"] > 0))
  sims <- simulate(fit, nsim = 3, seed = 1)
  expect_identical(names(sims$ease), paste0("sim_", 1:3))
  expect_true(is.ordered(sims$ease$sim_1) && is.numeric(sims$weight$sim_2))
  pp <- posterior_predict(fit)
  expect_identical(dim(pp$ease), c(400L, 60L))
  # with the effects' draws thinned (12 effects x 200 draws, limit 600: every
  # 4th), the methods with the effects use those draws, and re_form = NA all
  local({
    local_ranef_limit(600)
    set.seed(10)
    thinned <- suppressMessages(ordinal_mcmc(list(ease ~ 1 + (1 |h| herd), weight ~ 1 + (1 |h| herd)),
                                             data = d, iter = 200, burnin = 50, chains = 2, verbose = FALSE))
    expect_identical(thinned$ranef_thin, 4L)
    expect_identical(dim(log_lik(thinned)), c(100L, 60L))
    expect_identical(dim(posterior_predict(thinned)$weight), c(100L, 60L))
    expect_identical(dim(posterior_predict(thinned, re_form = NA)$weight), c(400L, 60L))
  })
  expect_true(all(pp$ease %in% 1:3))
  expect_equal(mean(pp$weight), mean(d$weight, na.rm = TRUE), tolerance = 0.05)
})

# The marginal posterior of the model of mt_data() without herds, with the
# liabilities integrated out, on the sampler's scale (weight / sd(weight)):
# flat priors on the intercepts and the threshold, and the residual prior
# Psi ~ inverse-gamma(3 / 2, 1 / 2), Gamma | Psi ~ N(0, Psi) of R = [1,
# Gamma; Gamma, Psi + Gamma^2].
mt_log_posterior <- function(par, y, w) {
  b1 <- par[1]; t2 <- par[2]; b2 <- par[3]; gam <- par[4]; psi <- exp(par[5])
  if (t2 <= 0) return(-Inf)
  cut <- c(-Inf, 0, t2, Inf)
  seen <- !is.na(w)
  v <- psi + gam^2
  m <- rep(b1, length(y))
  s <- rep(1, length(y))
  m[seen] <- b1 + gam / v * (w[seen] - b2)
  s[seen] <- sqrt(1 - gam^2 / v)
  lp <- sum(log(stats::pnorm((cut[y + 1L] - m) / s) - stats::pnorm((cut[y] - m) / s))) +
    sum(stats::dnorm(w[seen], b2, sqrt(v), log = TRUE))
  # prior of psi as a density of log psi, and of gamma given psi
  lp + (-(3 / 2) * log(psi) - 1 / (2 * psi)) + stats::dnorm(gam, 0, sqrt(psi), log = TRUE)
}

# A long random-walk Metropolis chain of that posterior (burn-in dropped):
# columns b1, t2, b2, gamma, log psi.
mt_reference_chain <- function(y, w, N = 60000, seed = 5) {
  set.seed(seed)
  par <- c(0.2, 0.9, mean(w, na.rm = TRUE), 0.3, log(0.7))
  step <- c(0.2, 0.12, 0.12, 0.1, 0.25)
  chain <- matrix(NA_real_, N, 5)
  current <- mt_log_posterior(par, y, w)
  for (i in seq_len(N)) {
    cand <- par + step * stats::rnorm(5)
    lp <- mt_log_posterior(cand, y, w)
    if (log(stats::runif(1)) < lp - current) {
      par <- cand
      current <- lp
    }
    chain[i, ] <- par
  }
  chain[-(1:5000), ]
}

mt_reference_data <- function() {
  d <- mt_data(n = 60, seed = 4)
  s <- stats::sd(d$weight, na.rm = TRUE)
  list(d = d, y = as.integer(d$ease), s = s, w = d$weight / s)
}

test_that("the ordinal trait's scale move alone keeps the exact posterior", {
  ref <- mt_reference_data()
  chain <- mt_reference_chain(ref$y, ref$w)
  draws <- chain[seq(1, nrow(chain), by = 25), ]
  model <- prepare_multi_trait(multi_trait_model(multi_trait_formulas(list(ease ~ 1, weight ~ 1)),
                                                 ref$d))
  seen <- !is.na(ref$w)
  stat <- function(st) c(st$theta[1], st$tau[2], mean(st$z[, 1]), st$theta[2])
  before <- after <- matrix(NA_real_, nrow(draws), 4)
  for (i in seq_len(nrow(draws))) {
    par <- draws[i, ]
    gam <- par[4]; psi <- exp(par[5])
    R <- matrix(c(1, gam, gam, psi + gam^2), 2)
    cut <- c(-Inf, 0, par[2], Inf)
    # the liabilities given the records: truncated normal given the weight,
    # or given nothing where it is missing (and the weight then given them)
    m <- rep(par[1], length(ref$y))
    sd <- rep(1, length(ref$y))
    m[seen] <- par[1] + gam / R[2, 2] * (ref$w[seen] - par[3])
    sd[seen] <- sqrt(1 - gam^2 / R[2, 2])
    lo <- stats::pnorm((cut[ref$y] - m) / sd)
    hi <- stats::pnorm((cut[ref$y + 1L] - m) / sd)
    z1 <- m + sd * stats::qnorm(lo + stats::runif(length(m)) * (hi - lo))
    z2 <- ref$w
    z2[!seen] <- par[3] + gam * (z1[!seen] - par[1]) + sqrt(psi) * stats::rnorm(sum(!seen))
    theta <- c(par[1], par[3])
    st <- list(theta = theta, tau = c(0, par[2]), z = cbind(z1, z2), R = R,
               eta = mt_linear_predictor(model, theta), varcomp = double(0), sigma = list())
    before[i, ] <- stat(st)
    for (j in 1:3) st <- ordinal_scale_step(st, model, 1L)
    after[i, ] <- stat(st)
  }
  expect_gt(mean(after[, 2] != before[, 2]), 0.5)
  expect_identical(after[, 4], before[, 4])
  for (f in list(identity, function(x) x^2)) {
    diffs <- f(after[, 1:3]) - f(before[, 1:3])
    z <- colMeans(diffs) / (apply(diffs, 2, stats::sd) / sqrt(nrow(diffs)))
    expect_lt(max(abs(z)), 4.5)
  }
})

test_that("a whole two-trait fit has the posterior of a sampler of the marginal model", {
  ref <- mt_reference_data()
  d <- ref$d
  s <- ref$s
  chain <- mt_reference_chain(ref$y, ref$w)
  reference <- cbind(chain[, 1:4], chain[, 4]^2 + exp(chain[, 5]))
  set.seed(6)
  fit <- ordinal_mcmc(list(ease ~ 1, weight ~ 1), data = d, iter = 6000, burnin = 500,
                      chains = 1, verbose = FALSE)
  m <- as.matrix(fit$draws)
  ours <- cbind(m[, "ease:(Intercept)"], m[, "ease:b|c"], m[, "weight:(Intercept)"] / s,
                m[, "cov(residual:ease,residual:weight)"] / s, m[, "var(residual:weight)"] / s^2)
  se <- function(x) apply(x, 2, stats::sd) / sqrt(coda::effectiveSize(x))
  z <- (colMeans(ours) - colMeans(reference)) / sqrt(se(ours)^2 + se(reference)^2)
  expect_lt(max(abs(z)), 4.5)
  # and their spreads
  expect_equal(apply(ours, 2, stats::sd), apply(reference, 2, stats::sd), tolerance = 0.15)
})

test_that("the residual move draws its conjugate posterior given the residuals", {
  set.seed(7)
  n <- 50
  E <- matrix(stats::rnorm(2 * n), n) %*% chol(matrix(c(1, 0.4, 0.4, 2), 2))
  model <- list(ordinal = 1L, gaussian = 2L, traits = c("a", "b"), family = c(a = "ordinal", b = "gaussian"))
  state <- list(z = E, eta = matrix(0, n, 2), R = diag(2), link_par = c(0, 0))
  N <- 4000
  draws <- t(vapply(seq_len(N), function(i) {
    R <- mt_move_residual(state, model)$R
    c(R[1, 2], R[2, 2] - R[1, 2]^2)
  }, c(0, 0)))
  # Gamma | Psi ~ N(Gn, Psi / Ln), Psi ~ inverse-gamma((3 + n) / 2, Vn / 2)
  Ln <- sum(E[, 1]^2) + 1
  Gn <- sum(E[, 1] * E[, 2]) / Ln
  Vn <- 1 + sum(E[, 2]^2) - Gn^2 * Ln
  psi_mean <- Vn / (3 + n - 2)
  psi_sd <- psi_mean / sqrt((3 + n) / 2 - 2)
  expect_lt(abs(mean(draws[, 1]) - Gn) / sqrt(psi_mean / Ln / N), 4.5)
  expect_lt(abs(mean(draws[, 2]) - psi_mean) / (psi_sd / sqrt(N)), 4.5)
  expect_equal(stats::sd(draws[, 2]), psi_sd, tolerance = 0.08)
})

test_that("the correlation of two ordinal traits is drawn from its posterior given the residuals", {
  set.seed(8)
  n <- 40
  E <- matrix(stats::rnorm(2 * n), n) %*% chol(matrix(c(1, 0.6, 0.6, 1), 2))
  S <- crossprod(E) + diag(2)
  a <- n + 3 + 2 + 1
  C <- diag(2)
  N <- 6000
  r <- double(N)
  for (i in seq_len(N)) {
    C <- ordinal_correlations(C, S, a)
    r[i] <- C[1, 2]
  }
  grid <- seq(-0.999, 0.999, length.out = 4001)
  logd <- -a / 2 * log(1 - grid^2) - (S[1, 1] - 2 * grid * S[1, 2] + S[2, 2]) / (2 * (1 - grid^2))
  p <- exp(logd - max(logd))
  p <- p / sum(p)
  exact <- sum(grid * p)
  se <- stats::sd(r) / sqrt(coda::effectiveSize(r))
  expect_lt(abs(mean(r) - exact) / se, 4.5)
})

test_that("two ordinal records' probability is their bivariate normal rectangle", {
  S <- matrix(c(1, 0.6, 0.6, 1.5), 2)
  mean <- rbind(c(0.1, -0.3), c(1, 0.5), c(-0.4, 0.2))
  b1 <- list(lo = c(-Inf, 0, 0.5), hi = c(0, 1.2, Inf))
  b2 <- list(lo = c(-1, -Inf, 0), hi = c(0.7, 0, Inf))
  got <- normal_box_prob(cbind(b1$lo, b2$lo), cbind(b1$hi, b2$hi), mean, S)
  beta <- S[1, 2] / S[1, 1]
  s2 <- sqrt(S[2, 2] - beta * S[1, 2])
  exact <- vapply(1:3, function(i) {
    stats::integrate(function(x) {
      m2 <- mean[i, 2] + beta * (x - mean[i, 1])
      stats::dnorm(x, mean[i, 1]) * (stats::pnorm((b2$hi[i] - m2) / s2) - stats::pnorm((b2$lo[i] - m2) / s2))
    }, b1$lo[i], b1$hi[i], rel.tol = 1e-12)$value
  }, 0)
  expect_equal(got, exact, tolerance = 1e-9)
  # independent records: the product of the two intervals' probabilities
  S0 <- diag(2)
  got0 <- normal_box_prob(cbind(b1$lo, b2$lo), cbind(b1$hi, b2$hi), mean, S0)
  expect_equal(got0, (stats::pnorm(b1$hi - mean[, 1]) - stats::pnorm(b1$lo - mean[, 1])) *
                 (stats::pnorm(b2$hi - mean[, 2]) - stats::pnorm(b2$lo - mean[, 2])), tolerance = 1e-10)
})

test_that("a bivariate threshold model recovers its residual correlation", {
  set.seed(9)
  n <- 800
  e <- matrix(stats::rnorm(2 * n), n) %*% chol(matrix(c(1, 0.5, 0.5, 1), 2))
  x <- stats::rnorm(n)
  d <- data.frame(x = x,
                  s1 = cut(0.5 * x + e[, 1], c(-Inf, -0.5, 0.5, Inf), labels = 1:3, ordered_result = TRUE),
                  s2 = cut(-0.3 * x + e[, 2], c(-Inf, 0, 1, Inf), labels = 1:3, ordered_result = TRUE))
  d$s2[1:80] <- NA
  fit <- ordinal_mcmc(cbind(s1, s2) ~ x, data = d, iter = 1500, burnin = 300, chains = 1,
                      verbose = FALSE)
  expect_identical(fit$family, c(s1 = "ordinal", s2 = "ordinal"))
  m <- as.matrix(fit$draws)
  r <- m[, "cov(residual:s1,residual:s2)"]
  expect_lt(abs(mean(r) - 0.5), 4 * stats::sd(r))
  expect_lt(abs(mean(m[, "s1:x"]) - 0.5), 4 * stats::sd(m[, "s1:x"]))
  expect_lt(abs(mean(m[, "s2:x"]) + 0.3), 4 * stats::sd(m[, "s2:x"]))
  expect_true(is.finite(fit$waic[["waic"]]))
})

test_that("every move keeps the linear predictor that of the effects", {
  d <- mt_data(groups = 5)
  d$pen <- factor(rep(1:4, length.out = nrow(d)))
  model <- prepare_multi_trait(multi_trait_model(
    multi_trait_formulas(list(ease ~ 1 + (1 |h| herd), weight ~ 1 + (1 |h| herd) + (1 | pen))),
    d))
  sweep <- multi_trait_sweep(model, expand = TRUE)
  set.seed(11)
  state <- multi_trait_state(model, 1L, 1L, 5L)
  state <- sweep$liabilities(state, model)
  for (it in 1:15) {
    state$iteration <- it
    for (name in names(sweep)) {
      state <- sweep[[name]](state, model)
      expect_equal(state$eta, mt_linear_predictor(model, state$theta), info = name)
    }
  }
  # the Gaussian trait's recorded values stay as they are
  seen <- model$observed[[2]]
  expect_identical(state$z[seen, 2], model$y[[2]][seen])
})

# Two Gaussian traits with a correlated random intercept over 8 herds and
# R fixed: given the records, the posterior of Sigma is the half-t prior's
# times prod_l N(mean_l; 0, Sigma + R / n_l), computed on a grid of (log sd,
# log sd, correlation); the effects given Sigma are normal.  Exact draws of
# (Sigma, u) from it, moved by one step, keep their moments.
test_that("the shear and the scale steps of a correlated set alone keep the exact posterior", {
  set.seed(12)
  herds <- 8L
  d <- data.frame(herd = factor(rep(seq_len(herds), each = 3)))
  u <- matrix(stats::rnorm(2 * herds), herds) %*% chol(matrix(c(1, 0.6, 0.6, 0.8), 2))
  d$y1 <- u[d$herd, 1] + stats::rnorm(nrow(d)) + 0.01
  d$y2 <- u[d$herd, 2] + stats::rnorm(nrow(d)) + 0.01
  model <- prepare_multi_trait(multi_trait_model(
    multi_trait_formulas(list(y1 ~ 0 + (1 |h| herd), y2 ~ 0 + (1 |h| herd))), d,
    priors = model_priors(sd = half_t())))
  expect_identical(unname(model$family), c("gaussian", "gaussian"))
  Z <- cbind(model$y[[1]], model$y[[2]])
  R <- matrix(c(1, 0.3, 0.3, 1), 2)
  ybar <- rowsum(Z, d$herd) / 3
  size <- 48
  ls <- seq(-3, 2, length.out = size)
  rho <- seq(-0.99, 0.99, length.out = size)
  grid <- as.matrix(expand.grid(l1 = ls, l2 = ls, r = rho))
  s1 <- exp(grid[, 1]); s2 <- exp(grid[, 2]); r <- grid[, 3]
  v11 <- s1^2; v22 <- s2^2; v12 <- r * s1 * s2
  det <- v11 * v22 - v12^2
  # half-t(3, 1) prior of each sd with the correlation's, as a density of
  # (log sd1, log sd2, r)
  nu <- 3
  logp <- -(nu + 4) / 2 * log(det) -
    (nu + 2) / 2 * (log(nu * v22 / det + 1) + log(nu * v11 / det + 1)) +
    log(4 * s1^3 * s2^3)
  for (l in seq_len(herds)) {
    a11 <- v11 + R[1, 1] / 3; a22 <- v22 + R[2, 2] / 3; a12 <- v12 + R[1, 2] / 3
    da <- a11 * a22 - a12^2
    q <- (a22 * ybar[l, 1]^2 - 2 * a12 * ybar[l, 1] * ybar[l, 2] + a11 * ybar[l, 2]^2) / da
    logp <- logp - 0.5 * log(da) - 0.5 * q
  }
  prob <- exp(logp - max(logp))
  N <- 3000
  cell <- sample.int(nrow(grid), N, replace = TRUE, prob = prob)
  width <- c(ls[2] - ls[1], ls[2] - ls[1], rho[2] - rho[1])
  par <- grid[cell, ] + (matrix(stats::runif(3 * N), N) - 0.5) * rep(width, each = N)
  par[, 3] <- pmin(pmax(par[, 3], -0.999), 0.999)
  Rinv <- solve(R)
  states <- lapply(seq_len(N), function(i) {
    sd <- exp(par[i, 1:2])
    S <- diag(sd) %*% matrix(c(1, par[i, 3], par[i, 3], 1), 2) %*% diag(sd)
    P <- solve(S) + 3 * Rinv
    Pc <- chol(P)
    U <- t(vapply(seq_len(herds), function(l) {
      as.vector(backsolve(Pc, forwardsolve(t(Pc), 3 * Rinv %*% ybar[l, ])) + backsolve(Pc, stats::rnorm(2)))
    }, c(0, 0)))
    theta <- c(U[, 1], U[, 2])
    list(theta = theta, sigma = list(S), varcomp = diag(S), hw = list(c(1, 1)), R = R, z = Z,
         eta = mt_linear_predictor(model, theta))
  })
  stats_of <- function(st) c(st$sigma[[1]][c(1, 4, 2)], st$theta[c(1, herds + 1)])
  before <- t(vapply(states, stats_of, double(5)))
  for (step in list(shear = set_shear_step, scale = mt_set_scale_step)) {
    after <- t(vapply(states, function(st) {
      for (j in 1:2) st <- step(st, model, 1L)
      stats_of(st)
    }, double(5)))
    expect_gt(mean(after[, 3] != before[, 3]), 0.2)
    for (f in list(identity, function(x) x^2)) {
      diffs <- f(after) - f(before)
      z <- colMeans(diffs) / (apply(diffs, 2, stats::sd) / sqrt(N))
      expect_lt(max(abs(z)), 4.5)
    }
  }
})

test_that("a multi-trait chain continues from its checkpoint, and by extend(), as it would have run on", {
  d <- mt_data(groups = 5)
  f <- list(ease ~ 1 + (1 |h| herd), weight ~ 1 + (1 |h| herd))
  fit_of <- function(iter, ...) {
    set.seed(13)
    ordinal_mcmc(f, data = d, iter = iter, burnin = 20, chains = 2, verbose = FALSE, ...)
  }
  full <- fit_of(80)
  dir <- tempfile("mt-checkpoint-")
  part <- fit_of(40, checkpoint = dir)
  resumed <- fit_of(80, checkpoint = dir)
  extended <- extend(part, iter = 40)
  for (fit in list(resumed, extended)) {
    expect_identical(lapply(fit$draws, unclass), lapply(full$draws, unclass))
    expect_identical(fit$ranef, full$ranef)
    expect_identical(fit$waic, full$waic)
  }
  unlink(dir, recursive = TRUE)
})

test_that("the canonical transformation draws the effects from their joint conditional", {
  d <- mt_data(groups = 5, missing = 0)
  model <- prepare_multi_trait(multi_trait_model(
    multi_trait_formulas(list(ease ~ 1 + (1 |h| herd), weight ~ 1 + (1 |h| herd))), d,
    priors = model_priors(sd = half_t())))
  expect_identical(model$sampler$solver$kind, "canonical")
  # a trait with a term of its own keeps the joint equations
  d$pen <- factor(rep(1:4, length.out = nrow(d)))
  other <- multi_trait_model(multi_trait_formulas(list(ease ~ 1 + (1 |h| herd),
                                                       weight ~ 1 + (1 |h| herd) + (1 | pen))), d)
  expect_false(canonical_form(other))
  set.seed(14)
  state <- multi_trait_state(model, 1L, 1L, 0L)
  state$z <- cbind(stats::rnorm(nrow(d)), model$y[[2]])
  state$R <- matrix(c(1, 0.4, 0.4, 1.5), 2)
  state$sigma[[1]] <- matrix(c(0.5, -0.2, -0.2, 0.8), 2)
  state$varcomp <- diag(state$sigma[[1]])
  # the joint equations' mean and covariance
  joint <- model
  joint$sampler$solver <- multi_trait_solver(model)
  pen <- location_penalty(joint, state)
  Rinv <- solve(state$R)
  C <- as.matrix(pattern_precision(joint$sampler$solver, pen$divisor, pen$cross,
                                   Rinv[t(joint$sampler$solver$pairs)]))
  C[lower.tri(C)] <- t(C)[lower.tri(C)]
  Y <- state$z %*% Rinv
  M <- cbind(trait_design(model, 1), trait_design(model, 2))
  k <- ncol(C)
  r <- as.vector(Matrix::crossprod(trait_design(model, 1), Y[, 1]) +
                   Matrix::crossprod(trait_design(model, 2), Y[, 2]))
  centre <- solve(C, r)
  V <- solve(C)
  N <- 4000
  draws <- t(vapply(seq_len(N), function(i) canonical_draw(state, model)$theta, double(k)))
  z <- (colMeans(draws) - centre) / sqrt(diag(V) / N)
  expect_lt(max(abs(z)), 4.5)
  expect_equal(apply(draws, 2, stats::var), diag(V), tolerance = 0.1)
  expect_equal(stats::cor(draws)[1, k], stats::cov2cor(V)[1, k], tolerance = 0.05)
})

test_that("new data of a two-trait fit: variables from newdata only, log_lik() of new rows, types", {
  d <- mt_data(groups = 5)
  d$x <- stats::rnorm(nrow(d))
  set.seed(12)
  fit <- ordinal_mcmc(list(ease ~ x + (1 |h| herd), weight ~ x + (1 |h| herd)), data = d,
                      iter = 60, burnin = 30, chains = 1, verbose = FALSE)
  # a single value of the covariate where the formulas were written is not
  # a column of the new data
  x <- 10
  nd <- d[1, c("herd", "ease", "weight")]
  expect_error(predict(fit, newdata = nd), "lacks the model's variable 'x'")
  expect_error(posterior_predict(fit, newdata = nd), "lacks the model's variable 'x'")
  expect_error(log_lik(fit, newdata = nd), "lacks the model's variable 'x'")
  # log_lik() of the fit's own rows as new data, or of some of them
  ll <- log_lik(fit)
  expect_equal(log_lik(fit, newdata = d), ll, tolerance = 1e-10)
  expect_equal(log_lik(fit, newdata = d[c(4, 12, 30), ]), ll[, c(4, 12, 30)], tolerance = 1e-10)
  # a row without any record has no log-likelihood
  nd <- d[c(12, 30), ]
  nd$ease[2] <- NA
  nd$weight[2] <- NA
  expect_identical(is.na(log_lik(fit, newdata = nd)[1, ]), c(FALSE, TRUE))
  expect_error(log_lik(fit, newdata = d[, setdiff(names(d), "weight")]), "lacks the response 'weight'")
  expect_error(loo::loo(fit, newdata = d), "takes no `newdata`")
  expect_error(fitted(fit, newdata = d), "takes no `newdata`")
  for (f in list(predict, posterior_predict, log_lik)) {
    expect_error(f(fit, new_data = d), "`new_data` is not an argument", fixed = TRUE)
  }
  # which fit takes which type
  for (type in c("prob", "class")) {
    expect_error(predict(fit, type = type),
                 'a multi-trait fit takes "response" (each ordinal trait\'s category probabilities, each Gaussian trait\'s expected value) or "link"',
                 fixed = TRUE)
    expect_error(predict(fit, type = type), 'a single-trait fit takes "prob"', fixed = TRUE)
  }
})

test_that("a two-trait fit whose draws or design cannot fit the memory is refused before sampling", {
  d <- mt_data(groups = 6)
  d$f <- factor(sprintf("L%02d", rep_len(1:40, nrow(d))))
  # the kept draw's width is that of the fit's draws and its log-likelihood
  set.seed(3)
  fit <- ordinal_mcmc(list(ease ~ 1 + (1 |h| herd), weight ~ 1 + (1 |h| herd)), data = d,
                      iter = 20, burnin = 10, chains = 1, verbose = FALSE)
  model <- prepare_multi_trait(multi_trait_model(multi_trait_formulas(
    list(ease ~ 1 + (1 |h| herd), weight ~ 1 + (1 |h| herd))), d))
  expect_identical(multi_trait_draws_width(model), ncol(fit$draws[[1]]) + 1)
  withr::local_options(quillomarex.memory_available = 1e5)
  expect_error(ordinal_mcmc(list(ease ~ 1 + (1 |h| herd), weight ~ 1 + (1 |h| herd)), data = d,
                            iter = 5000, burnin = 10, chains = 1, verbose = FALSE),
               "`iter = 5,000` with `thin = 1` keeps 5,000 draws in each of 1 chain \\(9 numbers a draw, and the 12 random effects.*100 kB available")
  # 60 x 40 doubles and the contrasts' 40 x 40: 32 kB
  withr::local_options(quillomarex.memory_available = 2e4)
  expect_error(ordinal_mcmc(list(ease ~ 1, weight ~ f), data = d, iter = 20, burnin = 10,
                            chains = 1, verbose = FALSE),
               "dense matrix of 60 rows and 40 columns \\(the factor 'f' has 40 levels\\).*`\\(1 \\| f\\)`")
})
