# Convergence diagnostics (R/convergence.R): R-hat, bulk and tail ESS of
# every parameter against the posterior package's, on chains that mix well,
# disagree, mix slowly, have ties, or cannot give a diagnostic.

# posterior's three diagnostics of each parameter, as convergence_table()
# lays them out
posterior_table <- function(chains) {
  n <- nrow(chains[[1]])
  t(vapply(colnames(chains[[1]]), function(p) {
    x <- vapply(chains, function(ch) ch[, p], numeric(n))
    # posterior warns when it bounds the ESS of antithetic chains
    suppressWarnings(c(rhat = posterior::rhat(x), ess_bulk = posterior::ess_bulk(x),
                       ess_tail = posterior::ess_tail(x)))
  }, numeric(3)))
}

ar1 <- function(n, phi) as.numeric(stats::filter(rnorm(n), phi, method = "recursive"))

test_that("convergence_table() agrees with posterior's rhat, ess_bulk and ess_tail", {
  skip_if_not_installed("posterior")
  set.seed(101)
  draws <- function(n, chain) {
    cbind(mixed = rnorm(n),
          # one chain elsewhere
          shifted = rnorm(n, mean = chain == 1),
          slow = ar1(n, 0.95),
          antithetic = ar1(n, -0.9),
          ties = rpois(n, 0.7),
          constant = 2.5,
          missing = replace(rnorm(n), 3, if (chain == 1) NA else 0),
          infinite = replace(rnorm(n), 7, if (chain == 1) Inf else 0))
  }
  cases <- list(four_chains = lapply(1:4, draws, n = 1000),
                # 2 * 100 draws of each chain used, the middle one left out
                odd = lapply(1:3, draws, n = 201),
                single = lapply(1, draws, n = 500))
  for (nm in names(cases)) {
    chains <- cases[[nm]]
    tab <- Quillomarex:::convergence_table(chains)
    expect_equal(tab, posterior_table(chains), tolerance = 1e-10, label = nm)
    # the cases show what they are meant to
    expect_true(all(is.na(tab[c("constant", "missing"), ])), label = nm)
    expect_true(is.na(tab["infinite", "ess_tail"]), label = nm)
    expect_false(anyNA(tab[c("mixed", "shifted", "slow", "antithetic", "ties"), ]),
                 label = nm)
    expect_lt(tab["slow", "ess_bulk"], length(chains) * nrow(chains[[1]]) / 10,
              label = nm)
    if (length(chains) > 1L) expect_gt(tab["shifted", "rhat"], 1.01, label = nm)
  }
  # chains too short for any pair of lags beyond lag 1
  few <- lapply(1:4, function(i) cbind(a = rnorm(9), b = rpois(9, 2)))
  expect_equal(Quillomarex:::convergence_table(few), posterior_table(few),
               tolerance = 1e-10)
  # no half of a chain holds the middle draw of 201: the bulk ESS does not
  # see it
  odd <- cases$odd
  moved <- lapply(odd, function(ch) { ch[101, "mixed"] <- 1e6; ch })
  expect_identical(Quillomarex:::convergence_table(moved)["mixed", "ess_bulk"],
                   Quillomarex:::convergence_table(odd)["mixed", "ess_bulk"])
})

test_that("draws that cannot give a diagnostic give NA, chains stuck apart Inf", {
  set.seed(102)
  # three iterations: halves of one draw each
  short <- lapply(1:4, function(i) cbind(a = rnorm(3)))
  expect_true(all(is.na(Quillomarex:::convergence_table(short))))
  # every chain constant, at its own value: no variance within chains
  stuck <- lapply(1:4, function(i) cbind(a = rep(i, 50)))
  expect_identical(Quillomarex:::convergence_table(stuck)["a", "rhat"], Inf)
  tab <- Quillomarex:::convergence_table(lapply(1:2, function(i) cbind(a = rnorm(20), b = 0)))
  expect_identical(dimnames(tab), list(c("a", "b"), c("rhat", "ess_bulk", "ess_tail")))
  expect_true(all(is.na(tab["b", ])))
})

test_that("a fit warns when its chains have not converged, naming the worst parameters", {
  withr::local_options(quillomarex.warn_convergence = TRUE)
  set.seed(103)
  d <- simulate_ordinal(200, groups = 6)
  expect_warning(short <- ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = 40, burnin = 10,
                                       chains = 2, verbose = FALSE),
                 "bulk ESS below 200 \\(100 per chain\\) for .*var\\(g\\).*extend\\(fit, iter = 40\\)")
  tab <- summary(short)$coefficients
  expect_true(any(tab[, "ess_bulk"] < 200))
  # a long enough run of a simple model passes
  expect_no_warning(ordinal_mcmc(y ~ x1, data = d, iter = 1500, burnin = 200, chains = 2,
                                 verbose = FALSE))
  withr::local_options(quillomarex.warn_convergence = FALSE)
  expect_no_warning(ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = 40, burnin = 10,
                                 chains = 2, verbose = FALSE))
})
