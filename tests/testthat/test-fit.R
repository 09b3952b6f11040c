test_that("normal link recovers fixed effects, thresholds and a variance component", {
  set.seed(101)
  d <- simulate_ordinal(1500, groups = 30)
  fit <- ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = d, iter = 1500,
                      burnin = 500, chains = 1, verbose = FALSE)
  expect_recovers(fit, c("(Intercept)" = 0.4, x1 = 0.6, x2 = -0.8,
                         "2|3" = 0.8, "3|4" = 1.7, "var(g)" = 0.49))
  acc <- fit$acceptance[, "kept"]
  expect_true(acc > 0.15 && acc < 0.6)
})

test_that("t link recovers effects, thresholds and a variance component", {
  set.seed(102)
  d <- simulate_ordinal(1500, groups = 30, errors = function(n) rt(n, 4))
  fit <- ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = d, link = "t", df = 4,
                      iter = 1500, burnin = 500, chains = 1, verbose = FALSE)
  expect_recovers(fit, c("(Intercept)" = 0.4, x1 = 0.6, x2 = -0.8,
                         "2|3" = 0.8, "3|4" = 1.7, "var(g)" = 0.49))
})

test_that("both links move the same thresholds in the threshold step", {
  # the t step calls the t kernels with one category fewer; under unit
  # weights it must be the normal step, draw for draw
  set.seed(110)
  d <- simulate_ordinal(300)
  eta <- rnorm(300, 0.3, 0.5)
  step <- function(link) {
    model <- prepare_sampler(ordinal_model(y ~ x1, d, link = link))
    set.seed(5)
    update_thresholds(model, c(0, 0.8, 1.7), eta, rep(1, 300), 0.2)
  }
  normal <- step("normal")
  expect_identical(step("t"), normal)
  expect_length(normal$tau, 3L)
  expect_identical(normal$tau[1], 0)
})

test_that("posterior means agree with the probit maximum-likelihood fit", {
  set.seed(103)
  d <- simulate_ordinal(2000)
  fit <- ordinal_mcmc(y ~ x1 + x2, data = d, iter = 2000, burnin = 500,
                      chains = 1, verbose = FALSE)
  ml <- MASS::polr(y ~ x1 + x2, data = d, method = "probit", Hess = TRUE)
  s <- summary(fit)$coefficients
  # polr has no intercept: its cut points are our thresholds minus it
  ours <- c(s[c("x1", "x2"), "mean"],
            c(0, s[c("2|3", "3|4"), "mean"]) - s["(Intercept)", "mean"])
  theirs <- c(coef(ml), ml$zeta)
  expect_lt(max(abs(ours - theirs) / sqrt(diag(vcov(ml)))), 0.5)
})

test_that("the same seed gives the same draws, serially and in parallel", {
  set.seed(104)
  d <- simulate_ordinal(300, groups = 8)
  run <- function(...) {
    set.seed(42)
    ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = d, iter = 60, burnin = 30,
                 chains = 2, verbose = FALSE, ...)$draws
  }
  serial <- run()
  expect_identical(run(), serial)
  expect_false(identical(serial[[1]], serial[[2]]))
  set.seed(43)
  other <- ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = d, iter = 60, burnin = 30,
                        chains = 2, verbose = FALSE)$draws
  expect_false(identical(other[[1]], serial[[1]]))
  skip_on_os("windows")
  expect_identical(run(cores = 2L), serial)
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl))
  expect_identical(run(cl = cl), serial)
})

test_that("the caller's random stream moves by one draw only", {
  d <- simulate_ordinal(100)
  set.seed(5)
  invisible(ordinal_mcmc(y ~ x1, data = d, iter = 10, burnin = 0, chains = 1,
                         verbose = FALSE))
  after <- runif(1)
  set.seed(5)
  sample.int(.Machine$integer.max, 1L)
  expect_identical(after, runif(1))
  expect_identical(RNGkind()[1], "Mersenne-Twister")
})

test_that("an identity precision matrix gives the same chain as none", {
  set.seed(105)
  d <- simulate_ordinal(200, groups = 6)
  a <- diag(6)
  dimnames(a) <- list(levels(d$g), levels(d$g))
  set.seed(1)
  plain <- ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = 50, burnin = 10,
                        chains = 1, verbose = FALSE)
  set.seed(1)
  known <- ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = 50, burnin = 10,
                        chains = 1, verbose = FALSE, ainv = list(g = a))
  expect_identical(known$draws, plain$draws)
})

test_that("many levels use the sparse solver and still recover the variance", {
  set.seed(106)
  d <- simulate_ordinal(3000, groups = 300, group_sd = 1)
  fit <- ordinal_mcmc(y ~ x1 + x2 + (1 | g), data = d, iter = 600,
                      burnin = 300, chains = 1, verbose = FALSE)
  expect_recovers(fit, c(x1 = 0.6, x2 = -0.8, "var(g)" = 1))
})

test_that("two categories fit a binary probit", {
  set.seed(107)
  d <- simulate_ordinal(800, tau = 0)
  fit <- ordinal_mcmc(y ~ x1 + x2, data = d, iter = 800, burnin = 200,
                      chains = 1, verbose = FALSE)
  ml <- glm(I(y == "2") ~ x1 + x2, family = binomial("probit"), data = d)
  expect_lt(max(abs(coef(fit) - coef(ml)) / sqrt(diag(vcov(ml)))), 0.5)
  expect_length(fit$threshold_names, 0)
})

test_that("a non-finite log-likelihood stops with the iteration and the cause", {
  set.seed(108)
  d <- simulate_ordinal(200)
  # a known part of the predictor 60 sds above the lowest category
  d$far <- ifelse(d$y == levels(d$y)[1], 60, 0)
  expect_error(ordinal_mcmc(y ~ x1 + offset(far), data = d, iter = 5,
                            burnin = 0, chains = 1, verbose = FALSE),
               "Chain 1, iteration 1: the log-likelihood is -Inf.*separation")
})

test_that("WAIC accumulators match the direct computation", {
  set.seed(109)
  # probabilities of every size, and some that differ from one draw to the
  # next in their 8th digit only (log-probabilities whose variance plain
  # sums of squares would lose)
  for (p in list(matrix(runif(40, 0.05, 0.9), 10),
                 matrix(0.3 * (1 + 1e-8 * rnorm(40)), 10))) {
    acc <- waic_start(4)
    first <- Reduce(native_waic_update, split(p[1:6, ], 1:6), acc)
    second <- Reduce(native_waic_update, split(p[7:10, ], 1:4), acc)
    got <- waic_combine(list(first, second))
    lppd <- sum(log(colMeans(p)))
    p_waic <- sum(apply(log(p), 2, var))
    expect_equal(got[["lppd"]], lppd, tolerance = 1e-12)
    expect_equal(got[["p_waic"]], p_waic, tolerance = 1e-6)
    expect_equal(unname(got["waic"]), -2 * (lppd - p_waic), tolerance = 1e-9)
  }
})

test_that("a dense precision matrix works in a session where Matrix is not attached", {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(Quillomarex))",
    "set.seed(1)",
    "d <- data.frame(y = factor(sample(1:3, 60, TRUE)), g = factor(rep(letters[1:6], 10)))",
    "a <- diag(6); dimnames(a) <- list(letters[1:6], letters[1:6])",
    "fit <- ordinal_mcmc(y ~ 1 + (1 | g), data = d, iter = 20, burnin = 5, chains = 1, verbose = FALSE, ainv = list(g = a))",
    "cat('ok', 'Matrix' %in% search(), '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE)
  expect_identical(tail(out, 1), "ok FALSE ")
})

test_that("the fixed-pattern sparse equations equal the assembled ones", {
  set.seed(111)
  d <- simulate_ordinal(2000, groups = 250)
  d$h <- factor(sample(letters, 2000, TRUE))
  model <- prepare_sampler(ordinal_model(y ~ x1 + x2 + (1 | g) + (1 | h), d,
                                         priors = model_priors(beta_prior_var = 10)))
  solver <- model$sampler$solver
  expect_s3_class(solver, "sparse_solver")
  varcomp <- c(0.7, 2.5)
  expect_equal(as.matrix(pattern_precision(solver, varcomp)),
               as.matrix(sparse_precision(solver, solver$MtM, varcomp)), tolerance = 1e-14)
})

test_that("the design's products term by term equal those with the whole design", {
  set.seed(113)
  d <- simulate_ordinal(500, groups = 12)
  d$h <- factor(sample(letters[1:5], 500, TRUE))
  d$x2[1:30] <- 0
  for (f in list(y ~ x1 + (1 + x2 | g) + (1 | h), y ~ 0 + (1 | g) + (0 + x2 | h))) {
    model <- prepare_sampler(ordinal_model(f, d, link = t_link(4)))
    sp <- model$sampler
    M <- cbind(model$X, as.matrix(do.call(cbind, lapply(model$re, function(term) {
      re_term_matrix(term, positions = term$index)
    }))))
    theta <- rnorm(ncol(M))
    v <- rnorm(nrow(M))
    w <- rgamma(nrow(M), 2, 2)
    # the same doubles as the products with M: draws do not depend on the form
    expect_identical(design_product(sp, theta), as.vector(M %*% theta))
    expect_identical(design_crossprod(sp, v), as.vector(crossprod(M, v)))
    expect_equal(weighted_dense_crossprod(sp$solver$weighted, w, ncol(M)), crossprod(M * sqrt(w)),
                 tolerance = 1e-13, ignore_attr = TRUE)
  }
})

test_that("WAIC agrees with the stored draws", {
  set.seed(112)
  d <- simulate_ordinal(600, errors = function(n) rt(n, 5))
  direct_waic <- function(fit, cdf) {
    m <- as.matrix(fit$draws)
    cut <- cbind(-Inf, 0, m[, c("2|3", "3|4")], Inf)
    eta <- m[, c("(Intercept)", "x1", "x2")] %*% t(cbind(1, d$x1, d$x2))
    y <- as.integer(d$y)
    p <- sapply(seq_len(nrow(d)), function(i) {
      cdf(cut[, y[i] + 1L] - eta[, i]) - cdf(cut[, y[i]] - eta[, i])
    })
    lppd <- sum(log(colMeans(p)))
    c(waic = -2 * (lppd - sum(apply(log(p), 2, var))), lppd = lppd)
  }
  # t link: marginal probabilities of the stored states, exactly
  fit_t <- ordinal_mcmc(y ~ x1 + x2, data = d, link = "t", df = 5, iter = 400,
                        burnin = 100, chains = 1, verbose = FALSE)
  expect_equal(unname(fit_t$waic[c("waic", "lppd")]),
               unname(direct_waic(fit_t, function(x) pt(x, 5))), tolerance = 1e-10)
  # logit link: the same, with the logistic distribution
  fit_l <- ordinal_mcmc(y ~ x1 + x2, data = d, link = "logit", iter = 400,
                        burnin = 100, chains = 1, verbose = FALSE)
  expect_equal(unname(fit_l$waic[c("waic", "lppd")]),
               unname(direct_waic(fit_l, plogis)), tolerance = 1e-10)
  # normal link: the liability kernel's probabilities, one step earlier in
  # the same chain, so close but not equal
  fit_n <- ordinal_mcmc(y ~ x1 + x2, data = d, iter = 400, burnin = 100,
                        chains = 1, verbose = FALSE)
  expect_equal(unname(fit_n$waic["waic"]), unname(direct_waic(fit_n, pnorm)["waic"]),
               tolerance = 0.01)
})

test_that("a fit keeps its random terms as plain data of size O(n + q)", {
  set.seed(114)
  d <- simulate_ordinal(3000, groups = 1500)
  fit <- ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = 10, burnin = 5, chains = 1,
                      verbose = FALSE)
  expect_false(any(unlist(rapply(fit$re, is.function, how = "list"))))
  # a dense 1500 x 1500 matrix alone would take 18 MB; the sparse identity
  # is a few vectors of length q
  covariances <- lapply(fit$re, `[[`, "covariance")
  expect_lt(length(serialize(covariances, NULL)), 20 * 1500)
})
