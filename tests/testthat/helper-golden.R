# Fixed-seed fits whose draws are stored in fixtures/golden-draws.rds, so a
# change of structure can be shown to leave every draw as it was.  The
# stored file is written by tools/golden-draws.R from these same cases.

golden_data <- function() {
  set.seed(7001)
  d <- simulate_ordinal(400, groups = 12)
  d$h <- factor(sample(sprintf("h%02d", 1:7), 400, TRUE))
  set.seed(7002)
  s <- simulate_ordinal(900, groups = 260, group_sd = 0.8)
  lev <- levels(s$g)
  # a tridiagonal precision matrix over the 260 levels: a sparse path
  q <- length(lev)
  a <- Matrix::bandSparse(q, k = c(0, 1), diagonals = list(rep(2.2, q), rep(-1, q - 1)),
                          symmetric = TRUE)
  dimnames(a) <- list(lev, lev)
  # two more traits of the first data's rows: a Gaussian one with missing
  # records and a second ordinal one
  set.seed(7003)
  m <- d
  m$w <- round(10 + 0.5 * d$x1 + rnorm(400, 0, 2), 2)
  m$w[sample(400, 30)] <- NA
  m$y2 <- factor(findInterval(0.4 * d$x2 + rnorm(400), c(-0.5, 0.6)) + 1L, ordered = TRUE)
  list(d = d, s = s, a = a, m = m)
}

golden_cases <- function(data) {
  d <- data$d
  s <- data$s
  a <- data$a
  m <- data$m
  list(
    normal_two_terms = function() ordinal_mcmc(y ~ x1 + x2 + (1 | g) + (1 | h), data = d,
                                               iter = 40, burnin = 60, chains = 2,
                                               verbose = FALSE),
    t_link = function() ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = d, link = "t", df = 4,
                                     iter = 40, burnin = 60, chains = 2, verbose = FALSE),
    sparse_ainv = function() ordinal_mcmc(y ~ x1 + (1 | g), data = s, ainv = list(g = a),
                                          iter = 30, burnin = 20, chains = 1,
                                          verbose = FALSE),
    plain_prior = function() ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = d, expand = FALSE,
                                          beta_prior_var = 4, sigma2 = 2, thin = 2,
                                          iter = 40, burnin = 60, chains = 1,
                                          verbose = FALSE),
    t_sparse = function() ordinal_mcmc(y ~ x1 + (1 | g), data = s, link = "t", df = 6,
                                       iter = 20, burnin = 10, chains = 1,
                                       verbose = FALSE),
    # a burn-in long enough for the marginal step of effects and thresholds
    marginal_step = function() ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = d, iter = 30,
                                            burnin = 400, chains = 2, verbose = FALSE),
    # fixed effects alone: the marginal step's own iterations
    marginal_alone = function() ordinal_mcmc(y ~ x1 + x2, data = d, iter = 30, burnin = 300,
                                             chains = 1, verbose = FALSE),
    nominal = function() ordinal_mcmc(y ~ x1 + (1 | g), data = d, nominal = ~ x2, iter = 30,
                                      burnin = 30, chains = 1, verbose = FALSE),
    scale = function() ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = d, scale = ~ x2, iter = 30,
                                    burnin = 30, chains = 1, verbose = FALSE),
    logit = function() ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = d, link = "logit", iter = 30,
                                    burnin = 30, chains = 1, verbose = FALSE),
    t_estimated_df = function() ordinal_mcmc(y ~ x1 + (1 | g), data = d, link = "t",
                                             df = "estimate", iter = 30, burnin = 30,
                                             chains = 1, verbose = FALSE),
    two_traits = function() ordinal_mcmc(list(y ~ x1 + (1 |a| g), w ~ x1 + x2 + (1 |a| g)),
                                         data = m, iter = 30, burnin = 30, chains = 2,
                                         verbose = FALSE),
    two_traits_canonical = function() ordinal_mcmc(cbind(y, w) ~ x1 + (1 |a| g), data = m,
                                                   iter = 30, burnin = 30, chains = 1,
                                                   verbose = FALSE),
    two_ordinal_traits = function() ordinal_mcmc(list(y ~ x1 + (1 | g), y2 ~ x2), data = m,
                                                 iter = 30, burnin = 30, chains = 1,
                                                 verbose = FALSE)
  )
}

# What a golden fit is compared on: every draw, the random effects, WAIC,
# acceptance and the final proposal deviation.
golden_summary <- function(fit) {
  list(draws = lapply(fit$draws, unclass), ranef = fit$ranef, waic = fit$waic,
       acceptance = fit$acceptance, sd_prop = fit$sd_prop,
       marginal_acceptance = fit$marginal_acceptance)
}

golden_run <- function(case, seed = 9001) {
  set.seed(seed)
  golden_summary(case())
}
