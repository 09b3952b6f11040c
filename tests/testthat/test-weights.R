# Frequency weights (counts of identical rows) and the names of the links.

set.seed(601)
weight_raw <- simulate_ordinal(300, groups = 4)
weight_raw$f <- cut(weight_raw$x1, c(-Inf, -0.5, 0.5, Inf), labels = c("low", "mid", "high"))
# one row per distinct (y, f, x2, g) with its count, then rows of count 0:
# copies of counted rows and a level of g seen nowhere else
weight_data <- aggregate(list(n = rep(1L, 300)), weight_raw[c("y", "f", "x2", "g")], sum)
zero <- weight_data[c(1, 5, 9), ]
zero$n <- 0L
zero$g <- factor("g999")
weight_data <- rbind(weight_data, zero)
repeated <- function(d) d[rep(seq_len(nrow(d)), d$n), ]

# Runs a fit call short, from a fixed seed.
run_fit <- function(call, seed = 7) {
  call[c("iter", "burnin", "chains", "verbose")] <- list(30, 10, 2, FALSE)
  set.seed(seed)
  eval(call, parent.frame())
}

test_that("a weighted fit is the fit of the rows repeated by their counts", {
  d <- weight_data
  d$f[2] <- NA
  ex <- repeated(d)
  w <- run_fit(quote(ordinal_mcmc(y ~ f + x2 + (1 | g), data = d, weights = n,
                                  na.action = na.exclude, save_ranef = TRUE)))
  e <- run_fit(quote(ordinal_mcmc(y ~ f + x2 + (1 | g), data = ex,
                                  na.action = na.exclude, save_ranef = TRUE)))
  expect_identical(w$draws, e$draws)
  expect_identical(w$ranef, e$ranef)
  expect_identical(nobs(w), 300L - d$n[2])
  expect_identical(nobs(w), nobs(e))
  expect_identical(attr(w$model, "na.action"), attr(e$model, "na.action"))
  # na.exclude pads every repetition of the row left out
  expect_identical(fitted(w), fitted(e))
  expect_identical(nrow(fitted(w)), 300L)
  # the frame of repeated rows keeps the terms (and predvars) of the frame
  expect_identical(attr(w$model, "terms"),
                   attr(model.frame(y ~ f + x2 + g, d, weights = n), "terms"))
})

test_that("weights are a column of data or a vector", {
  counts <- weight_data$n
  col <- run_fit(quote(ordinal_mcmc(y ~ f + x2, data = weight_data, weights = n)))
  for (call in list(quote(ordinal_mcmc(y ~ f + x2, data = weight_data, weights = counts)),
                    quote(ordinal_mcmc(y ~ f + x2, data = weight_data, weights = weight_data$n)))) {
    expect_identical(run_fit(call)$draws, col$draws, label = deparse(call))
  }
  expect_identical(nobs(col), 300L)
})

test_that("weights other than whole-number counts are refused", {
  d <- weight_data
  expected <- "`weights` must be whole-number counts of identical rows"
  cases <- list(
    list(quote(n + 0.25), ".25 at position 1"),
    list(quote(n - 2L), "got -1 at position"),
    list(quote(ifelse(x2 == 1, NA, n)), "got NA at position"),
    list(quote(ifelse(x2 == 1, Inf, n)), "got Inf at position"),
    list(quote(as.character(n)), "got a character vector"),
    list(quote(n > 2L), "got a logical vector"),
    list(quote(0 * n), "with at least one count above 0; got only counts of 0")
  )
  for (case in cases) {
    call <- bquote(ordinal_mcmc(y ~ f + x2, data = d, weights = .(case[[1]]),
                                iter = 10, burnin = 5, chains = 1, verbose = FALSE))
    set.seed(9)
    before <- .Random.seed
    err <- expect_error(eval(call), expected, fixed = TRUE)
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
    expect_identical(.Random.seed, before)
  }
})

test_that("subset selects rows before their counts are applied", {
  d <- weight_data
  # a missing count in a row that subset leaves out does not matter
  d$n[d$x2 == 0][1] <- NA
  w <- run_fit(quote(ordinal_mcmc(y ~ f + (1 | g), data = d, weights = n, subset = x2 == 1)))
  kept <- d[d$x2 == 1, ]
  e <- run_fit(quote(ordinal_mcmc(y ~ f + (1 | g), data = repeated(kept))))
  expect_identical(w$draws, e$draws)
  expect_identical(nobs(w), sum(kept$n))
})

test_that("probit and logistic are other names of links, and other links are refused", {
  for (alias in list(c("normal", "probit"), c("logit", "logistic"))) {
    one <- run_fit(bquote(ordinal_mcmc(y ~ f + x2, data = weight_raw, link = .(alias[1]))))
    other <- run_fit(bquote(ordinal_mcmc(y ~ f + x2, data = weight_raw, link = .(alias[2]))))
    expect_identical(other$draws, one$draws)
    expect_identical(other$link$name, alias[1])
  }
  offered <- '`link` must be "normal" (or "probit"), "logit" (or "logistic") or "t"; got '
  for (link in list("cloglog", c("normal", "t"), 1)) {
    expect_error(ordinal_mcmc(y ~ f + x2, data = weight_raw, link = link, verbose = FALSE),
                 offered, fixed = TRUE)
  }
  expect_error(ordinal_mcmc(y ~ f + x2, data = weight_raw, link = "cloglog", verbose = FALSE),
               paste0(offered, '"cloglog".'), fixed = TRUE)
})
