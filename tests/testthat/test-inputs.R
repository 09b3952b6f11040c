# Inputs that have no sound posterior, or that a fit used to take without a
# word: each is refused with a message that names the cause, or fits soundly.

fit_quietly <- function(...) {
  ordinal_mcmc(..., iter = 60, burnin = 40, chains = 1, verbose = FALSE)
}

test_that("separation is found before sampling and names the covariate", {
  set.seed(301)
  n <- 200
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n), u = rnorm(n))
  d$y <- cut(d$x1, c(-Inf, -0.5, 0.5, Inf), labels = FALSE)
  d$w <- sample(1:3, n, TRUE)
  d$dummy <- as.integer(d$w == 3L & runif(n) < 0.3)   # only in the top category
  cases <- list(complete = list(y ~ x1 + x2, "'x1' order"),
                decreasing = list(y ~ I(-x1) + x2, "'I\\(-x1\\)' order"),
                quasi = list(w ~ dummy + x2, "'dummy' order"))
  for (case in cases) {
    expect_error(fit_quietly(case[[1]], data = d), paste0("Separation: the values of ", case[[2]],
                                                          ".*beta_prior_var"))
  }
  # a proper prior makes the posterior proper
  fit <- fit_quietly(y ~ x1 + x2, data = d, beta_prior_var = 10)
  expect_true(all(is.finite(coef(fit))))
  # two covariates that separate only together: the draws run away, and the
  # chain stops long before they overflow
  d$y2 <- cut(d$x2 + d$x3, c(-Inf, -0.5, 0.5, Inf), labels = FALSE)
  expect_error(ordinal_mcmc(y2 ~ x2 + x3, data = d, iter = 3000, burnin = 100, chains = 1,
                            verbose = FALSE),
               "run away.*separation.*beta_prior_var")
  # an ordinary fit is not mistaken for separation
  expect_silent(fit_quietly(w ~ u + x2, data = d))
})

test_that("non-finite and missing covariates, and near-collinear offsets, are named", {
  set.seed(302)
  d <- simulate_ordinal(150)
  d$inf <- d$x1
  d$inf[3] <- Inf
  d$na <- d$x1
  d$na[5] <- NA
  d$yna <- d$y
  d$yna[7] <- NA
  d$far <- d$x1 + 1e8
  cases <- list(
    list(y ~ inf, list(), "infinite values in column\\(s\\) 'inf'"),
    list(y ~ na, list(na.action = na.pass), "missing values in column\\(s\\) 'na'"),
    list(yna ~ x1, list(na.action = na.pass), "response has missing values"),
    list(y ~ far + x2, list(), "'far' lie far from 0.*centre or scale"),
    list(y ~ x1 + I(2 * x1), list(), "rank deficient: column\\(s\\) 'I\\(2 \\* x1\\)'.*remove")
  )
  for (case in cases) {
    args <- c(list(case[[1]], data = d), case[[2]])
    expect_error(do.call(fit_quietly, args), case[[3]])
  }
})

test_that("a tall design's rank from blocks of rows agrees with qr() of the whole", {
  set.seed(304)
  n <- rank_block_rows * 2L + 17L
  X <- cbind(1, matrix(rnorm(n * 2), n))
  # collinear only in the rows of a later block; collinear with the
  # intercept in double precision only
  late <- X[, 2] * (seq_len(n) > rank_block_rows)
  designs <- list(full = X, collinear = cbind(X, X[, 2] + 2 * X[, 3]),
                  late = cbind(X, late, late * 3), far = cbind(X, 1e9 + 1e-8 * X[, 2]))
  for (name in names(designs)) {
    D <- designs[[name]]
    expect_identical(full_rank_by_blocks(D), qr(D)$rank == ncol(D), label = name)
  }
  expect_true(full_rank_by_blocks(X))
})

test_that("a tiny residual variance fits the same model on a smaller scale", {
  set.seed(303)
  d <- simulate_ordinal(400)
  set.seed(1)
  unit <- ordinal_mcmc(y ~ x1 + x2, data = d, iter = 1500, burnin = 300, chains = 1,
                       verbose = FALSE)
  set.seed(1)
  tiny <- ordinal_mcmc(y ~ x1 + x2, data = d, iter = 1500, burnin = 300, chains = 1,
                       sigma2 = 1e-8, verbose = FALSE)
  s <- summary(unit)$coefficients
  rescaled <- summary(tiny)$coefficients[, "mean"] / 1e-4
  expect_lt(max(abs(rescaled - s[, "mean"]) / s[, "sd"]), 1)
})

test_that("a grouping factor that cannot inform its variance is pointed out", {
  set.seed(304)
  d <- simulate_ordinal(60)
  d$obs <- factor(seq_len(60))
  d$one <- factor(rep("a", 60))
  expect_warning(fit_quietly(y ~ x1 + (1 | obs), data = d),
                 "'obs' has one level per observation.*var\\(obs\\) is driven by its prior")
  expect_warning(fit_quietly(y ~ x1 + (1 | one), data = d),
                 "'one' has a single level")
})

test_that("a chain that stops is told the model's own causes before separation", {
  set.seed(307)
  d <- simulate_ordinal(60)
  d$obs <- factor(seq_len(60))
  model <- suppressWarnings(ordinal_model(y ~ x1 + (1 | obs), d))
  expect_error(Quillomarex:::stop_non_finite(1L, 9L, -Inf, model),
               "Chain 1, iteration 9: .*'obs' has one level per observation.*Leave it out")
  expect_error(Quillomarex:::stop_runaway(2L, 3L, "x1", model), "'obs' has one level per observation")
  plain <- ordinal_model(y ~ x1, d)
  expect_error(Quillomarex:::stop_runaway(2L, 3L, "x1", plain), "\\(quasi-\\)separation")
  heavy <- ordinal_model(y ~ x1, d, link = Quillomarex:::t_link(0.1))
  expect_error(Quillomarex:::stop_non_finite(1L, 2L, -Inf, heavy), "df = 0.1 is below 1")
  # and said before sampling
  expect_warning(fit_quietly(y ~ x1, data = d, link = "t", df = 0.5), "df = 0.5 is below 1")
})

test_that("random slopes the data cannot identify are pointed out before sampling", {
  set.seed(306)
  d <- simulate_ordinal(80, groups = 8)
  d$level_x <- ave(d$x1, d$g)           # one value per group
  d$same <- 2.5                          # one value everywhere
  d$twice <- 2 * d$x1 - 1                # a combination of the intercept and x1
  cases <- list(
    list(y ~ x1 + (1 + level_x | g), "'level_x' of a random slope over 'g' is constant within every level of 'g'.*var\\(g:level_x\\)"),
    list(y ~ x1 + (1 + same | g), "'same' of a random slope over 'g' is constant,"),
    list(y ~ x1 + (1 + x1 + twice | g), "random term over 'g' are collinear \\('twice' is a combination")
  )
  for (case in cases) {
    expect_warning(ordinal_model(case[[1]], d), case[[2]], label = deparse(case[[1]]))
  }
  # a slope that varies within groups says nothing
  expect_silent(ordinal_model(y ~ x1 + (1 + x1 | g), d))
})

test_that("many categories start with a proposal that moves, without warnings", {
  set.seed(305)
  n <- 400
  x <- rnorm(n)
  lat <- 0.5 * x + rnorm(n)
  d <- data.frame(x = x, y = cut(lat, quantile(lat, seq(0, 1, length.out = 21)),
                                 include.lowest = TRUE, labels = FALSE))
  set.seed(2)
  expect_silent(fit <- ordinal_mcmc(y ~ x, data = d, iter = 300, burnin = 100, chains = 1,
                                    expand = FALSE, verbose = FALSE))
  expect_gt(fit$acceptance[1, "kept"], 0.1)
  thr <- as.matrix(fit$draws)[, fit$threshold_names]
  expect_true(all(apply(thr, 2, function(t) length(unique(t))) > 20))
})

test_that("a chain whose thresholds hardly move after burn-in is reported", {
  chains <- list(list(acceptance = c(burnin = 0.3, kept = 0.35)),
                 list(acceptance = c(burnin = 0.1, kept = 0.01)))
  expect_warning(warn_low_acceptance(chains, 5L, 500L), "was 0.01 in chain\\(s\\) 2.*burnin")
  expect_silent(warn_low_acceptance(chains[1], 5L, 500L))
  expect_silent(warn_low_acceptance(chains, 2L, 500L))
  expect_silent(warn_low_acceptance(chains, 5L, 20L))
})

test_that("one draw, and two categories, summarise without nonsense", {
  set.seed(306)
  d <- simulate_ordinal(120)
  one <- ordinal_mcmc(y ~ x1, data = d, iter = 1, burnin = 20, chains = 1, verbose = FALSE)
  s <- summary(one)
  expect_true(all(is.na(s$coefficients[, "ess_bulk"])))
  expect_true(is.na(one$waic[["waic"]]))
  expect_output(print(s), "WAIC: not available")
  binary <- simulate_ordinal(120, tau = 0)
  two <- fit_quietly(y ~ x1, data = binary)
  expect_true(all(is.na(two$acceptance)))
  out <- capture.output(print(summary(two)))
  expect_false(any(grepl("acceptance", out)))
})

test_that("print and summary state the order of the categories", {
  set.seed(307)
  d <- simulate_ordinal(150)
  d$lab <- factor(c("low", "mid", "high", "high")[as.integer(d$y)])  # alphabetical levels
  d$gap <- c(1L, 2L, 4L, 4L)[as.integer(d$y)]
  expect_output(print(fit_quietly(lab ~ x1, data = d)), "Categories \\(3, lowest to highest\\): high < low < mid")
  expect_output(print(summary(fit_quietly(gap ~ x1, data = d))), "1 < 2 < 4")
})

test_that("a fit under sample.kind = \"Rounding\" gives no warning and restores it", {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  suppressWarnings(RNGkind(sample.kind = "Rounding"))
  set.seed(308)
  d <- simulate_ordinal(100)
  expect_silent(ordinal_mcmc(y ~ x1, data = d, iter = 20, burnin = 10, chains = 4,
                             verbose = FALSE))
  expect_identical(RNGkind()[3], "Rounding")
})

test_that("inputs whose memory is known before sampling are refused beyond the machine's", {
  set.seed(308)
  d <- simulate_ordinal(100, groups = 5)
  d$w <- 1
  d$w[7] <- 2000
  d$f <- factor(sprintf("L%02d", rep_len(1:80, 100)))
  # the machine, as the fit sees it, has 100 kB: inputs that a fit of
  # today takes in a moment, but that imply more than that
  withr::local_options(quillomarex.memory_available = 1e5)
  fit <- function(...) ordinal_mcmc(..., data = d, burnin = 10, chains = 2, verbose = FALSE)
  refused <- list(
    list(quote(ordinal_mcmc(y ~ x1, data = d, weights = w, iter = 20, burnin = 10, chains = 2,
                            verbose = FALSE)),
         "Expanding the frequency weights gives 2,099 observations \\(from 100 rows of data\\).*about [0-9.]+ kB, and this machine has 100 kB available.*the largest is 2,000, at row 7"),
    list(quote(fit(y ~ x1, iter = 2000)),
         # (Intercept), x1, three thresholds and the log-likelihood: 2000 x 6 x 8 bytes a chain
         "`iter = 2,000` with `thin = 1` keeps 2,000 draws in each of 2 chains \\(6 numbers a draw\\).*about 192 kB.*100 kB available.*`thin = 2` keeps few enough"),
    list(quote(fit(y ~ x1 + (1 | g), iter = 600, save_ranef = TRUE)),
         "the 5 random effects at 600 draws.*Leave `save_ranef` FALSE.*1,000 numbers a chain"),
    # 100 x 81 doubles, and the contrasts' 80 x 80
    list(quote(fit(y ~ x1 + f, iter = 20, beta_prior_var = 10)),
         "design would be a dense matrix of 100 rows and 81 columns \\(the factor 'f' has 80 levels\\) with its contrast matrix, about 116 kB.*Make 'f' a random term, `\\(1 \\| f\\)`")
  )
  # with the random effects' draws thinned to 1,000 numbers a chain
  local_ranef_limit(1000)
  for (case in refused) expect_error(eval(case[[1]]), case[[2]])
  # what fits in it is fitted
  expect_s3_class(suppressWarnings(fit(y ~ x1, iter = 100)), "ordinal_mcmc")
})

test_that("the memory available is read from /proc/meminfo, or left unknown", {
  info <- withr::local_tempfile()
  writeLines(c("MemTotal:       32000000 kB", "MemFree:         1000000 kB",
               "MemAvailable:   24000000 kB"), info)
  expect_equal(meminfo_available(info), 24000000 * 1024)
  writeLines(c("MemTotal:       32000000 kB", "MemFree:         1000000 kB"), info)
  expect_equal(meminfo_available(info), 32000000 * 1024)
  expect_identical(meminfo_available(file.path(tempdir(), "no-such-file")), NA_real_)
  # where it is unknown nothing is refused
  expect_silent(check_memory(1e30, "Anything,", "Nothing.", available = NA_real_))
  expect_error(check_memory(2e3, "Something,", "Less.", available = 1e3),
               "^Something, about 2 kB, and this machine has 1 kB available. Less.$")
  withr::local_options(quillomarex.memory_available = -1)
  expect_error(memory_available(), "quillomarex.memory_available.*positive number of bytes")
  expect_identical(vapply(c(999, 24e9, 3.14e6, 1e3), format_bytes, ""),
                   c("999 bytes", "24 GB", "3.14 MB", "1 kB"))
})

test_that("the fixed design's width is counted from its terms as model.matrix() builds it", {
  set.seed(310)
  n <- 50
  d <- data.frame(y = sample(1:3, n, TRUE), f = factor(sample(letters[1:4], n, TRUE)),
                  g = factor(sample(LETTERS[1:3], n, TRUE)), x = rnorm(n), z = rnorm(n),
                  ch = sample(c("u", "v"), n, TRUE), lg = sample(c(TRUE, FALSE), n, TRUE))
  formulas <- list(y ~ f * x, y ~ f:g, y ~ 0 + f, y ~ f + g - 1, y ~ poly(x, 2) + f,
                   y ~ f + f:x, y ~ splines::ns(x, 3) * g, y ~ f * g * x, y ~ ch + lg,
                   y ~ 0 + f:x, y ~ x + offset(z), y ~ 1, y ~ I(x^2) + log(abs(z)))
  for (f in formulas) {
    frame <- model.frame(f, d)
    tt <- fixed_terms_of(f, frame)
    expect_identical(design_extent(tt, frame)$columns, as.double(ncol(model.matrix(tt, frame))),
                     label = deparse(f))
  }
})

test_that("draws that run away under a tiny sigma2 with random terms are told why", {
  # the random terms start at a variance of 0.5: 5e5 residual variances
  set.seed(1)
  expect_error(ordinal_mcmc(rating ~ temp * contact + (1 + temp | judge), data = tasting,
                            sigma2 = 1e-6, iter = 20, burnin = 10, chains = 1, verbose = FALSE),
               "iteration 1: .*run away.*`sigma2 = 1e-06` fixes the latent residual variance.*starting variance \\(0.5\\).*leave it at 1")
  set.seed(309)
  d <- simulate_ordinal(60, groups = 4)
  expect_error(stop_runaway(1L, 1L, "x1", ordinal_model(y ~ x1 + (1 | g), d,
                                                        link = normal_link(1e-4))),
               "`sigma2 = 1e-04` fixes|`sigma2 = 0.0001` fixes")
  # without random terms, or with sigma2 at its default, that is not the cause
  for (model in list(ordinal_model(y ~ x1, d, link = normal_link(1e-4)),
                     ordinal_model(y ~ x1 + (1 | g), d))) {
    expect_error(stop_runaway(1L, 1L, "x1", model), "This is \\(quasi-\\)separation")
  }
})
