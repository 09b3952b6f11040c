# Latent residuals, the design and simulated responses.

test_that("the truncated residual mean is that of the link's distribution on the interval", {
  cases <- list(c(-Inf, -1), c(-0.5, 0.7), c(1.2, Inf), c(6, 9), c(-Inf, Inf))
  links <- list(normal = list(link = normal_link(1), dens = dnorm),
                normal_sigma2 = list(link = normal_link(2), dens = function(x) dnorm(x, 0, sqrt(2))),
                t = list(link = t_link(4), dens = function(x) dt(x, 4)),
                logit = list(link = logit_link(), dens = dlogis))
  for (name in names(links)) {
    l <- links[[name]]
    for (ab in cases) {
      num <- integrate(function(x) x * l$dens(x), ab[1], ab[2])$value
      den <- integrate(l$dens, ab[1], ab[2])$value
      expect_equal(l$link$truncated_mean(ab[1], ab[2]), num / den, tolerance = 1e-6,
                   label = sprintf("%s on (%g, %g]", name, ab[1], ab[2]))
    }
  }
  expect_error(t_link(1)$truncated_mean(0, 1), "needs df > 1")
})

test_that("residuals, model.matrix and simulate describe the fit's observations", {
  set.seed(21)
  fit <- ordinal_mcmc(rating ~ temp + contact + (1 | judge), data = tasting, iter = 200,
                      burnin = 100, chains = 1, verbose = FALSE)
  r <- residuals(fit)
  expect_length(r, nrow(tasting))
  # an observation in the top category lies above its predicted liability,
  # one in the bottom category below it
  y <- as.integer(tasting$rating)
  expect_true(all(r[y == max(y)] > 0) && all(r[y == 1L] < 0))
  # the rows named as the data's, though the fit stores no row names 1..n
  expect_identical(model.matrix(fit), stats::model.matrix(~ temp + contact, tasting))
  s1 <- simulate(fit, nsim = 4, seed = 5)
  s2 <- simulate(fit, nsim = 4, seed = 5)
  expect_identical(s1, s2)
  expect_identical(dim(s1), c(nrow(tasting), 4L))
  expect_true(is.ordered(s1$sim_1) && identical(levels(s1$sim_1), levels(tasting$rating)))
  # the simulated category counts spread around the observed ones
  big <- simulate(fit, nsim = 200, seed = 6)
  counts <- sapply(big, function(col) tabulate(as.integer(col), nlevels(tasting$rating)))
  observed <- tabulate(y, nlevels(tasting$rating))
  inside <- observed >= apply(counts, 1, quantile, 0.01) & observed <= apply(counts, 1, quantile, 0.99)
  expect_true(all(inside))
})
