# emmeans on a fit: the draws of every mode against the same quantity
# computed by hand from the fit's draws, pairs() on those draws, clm's
# estimates on the wine data, and fits with nominal, scale and offset terms.
skip_if_not_installed("emmeans")

set.seed(811)
emm_fit <- ordinal_mcmc(rating ~ temp + contact + (1 | judge), data = tasting, iter = 120,
                        burnin = 60, chains = 2, verbose = FALSE)
emm_t <- ordinal_mcmc(rating ~ temp + contact + (1 | judge), data = tasting, link = "t",
                      df = "estimate", iter = 80, burnin = 40, chains = 1, verbose = FALSE)

# Every draw of an emmGrid, chains one after the other as in the fit.
emm_draws <- function(emm) as.matrix(coda::as.mcmc(emm, sep.chains = FALSE))

# `mode` by hand at the draws of one cell: eta the linear predictor, tau the
# thresholds (draws x (K - 1), the fixed 0 first), F the link's cdf at each
# draw, k the cut or category.
mode_by_hand <- function(mode, eta, tau, F, k, rescale = c(0, 1)) {
  bounds <- cbind(-Inf, tau, Inf) - eta
  prob <- function(j) F(bounds[, j + 1L]) - F(bounds[, j])
  switch(mode,
         latent = rescale[1] + rescale[2] * (eta - rowMeans(tau)),
         linear.predictor = tau[, k] - eta,
         cum.prob = F(tau[, k] - eta),
         exc.prob = 1 - F(tau[, k] - eta),
         prob = prob(k),
         mean.class = Reduce(`+`, lapply(seq_len(ncol(tau) + 1L), function(j) j * prob(j))))
}

# The draws of each row of an emmGrid over temp (and cut or rating) by hand:
# the cells of both contact levels averaged with equal weights.
tasting_by_hand <- function(fit, emm, mode, rescale = c(0, 1)) {
  m <- as.matrix(fit$draws)
  tau <- cbind(0, m[, fit$threshold_names])
  F <- switch(fit$link$name, normal = pnorm, t = function(x) pt(x, m[, "df"]))
  g <- emm@grid
  k <- if (!is.null(g$cut)) match(g$cut, levels(g$cut)) else match(g$rating, levels(g$rating))
  sapply(seq_len(nrow(g)), function(r) {
    cells <- sapply(c(0, 1), function(contact) {
      eta <- m[, "(Intercept)"] + m[, "tempwarm"] * (g$temp[r] == "warm") +
        m[, "contactyes"] * contact
      mode_by_hand(mode, eta, tau, F, k[r], rescale)
    })
    rowMeans(cells)
  })
}

emm_cases <- list(
  list(fit = "normal", mode = "latent", grid = ~ temp, est = "emmean"),
  list(fit = "normal", mode = "latent", grid = ~ temp, est = "emmean", rescale = c(1, 2)),
  list(fit = "normal", mode = "linear.predictor", grid = ~ cut | temp, est = "emmean"),
  list(fit = "normal", mode = "cum.prob", grid = ~ cut | temp, est = "cumprob"),
  list(fit = "normal", mode = "exc.prob", grid = ~ cut | temp, est = "exc.prob"),
  list(fit = "normal", mode = "prob", grid = ~ rating | temp, est = "prob"),
  list(fit = "normal", mode = "mean.class", grid = ~ temp, est = "mean.class"),
  list(fit = "t", mode = "cum.prob", grid = ~ cut | temp, est = "cumprob"),
  list(fit = "t", mode = "prob", grid = ~ rating | temp, est = "prob")
)

test_that("every mode's draws are the quantity by hand, averaged over the grid", {
  for (case in emm_cases) {
    fit <- switch(case$fit, normal = emm_fit, t = emm_t)
    rescale <- if (is.null(case$rescale)) c(0, 1) else case$rescale
    label <- paste(case$fit, case$mode, paste(rescale, collapse = ","))
    emm <- emmeans::emmeans(fit, case$grid, mode = case$mode, rescale = rescale)
    d <- emm_draws(emm)
    expect_equal(unname(d), tasting_by_hand(fit, emm, case$mode, rescale), tolerance = 1e-12,
                 label = label)
    # the summary is of the draws: posterior medians, under the mode's name
    s <- summary(emm)
    expect_equal(s[[case$est]], unname(apply(d, 2, median)), label = label)
  }
})

test_that("random effects are left out, as predict() with re_form = NA, and the chains are kept", {
  emm <- emmeans::emmeans(emm_fit, ~ rating | temp, mode = "prob")
  expect_identical(coda::nchain(coda::as.mcmc(emm)), 2L)
  cells <- expand.grid(temp = c("cold", "warm"), contact = c("no", "yes"))
  p <- predict(emm_fit, newdata = cells, re_form = NA, summary = FALSE)
  # rating within temp, each averaged over the two contact rows
  typical <- sapply(levels(tasting$rating), function(k) (p[, 1:2, k] + p[, 3:4, k]) / 2,
                    simplify = "array")
  expect_equal(unname(emm_draws(emm)), matrix(aperm(typical, c(1, 3, 2)), nrow(p)),
               tolerance = 1e-12)
})

test_that("pairs() gives the differences of the draws and their median and HPD interval", {
  emm <- emmeans::emmeans(emm_fit, ~ temp, mode = "mean.class")
  d <- emm_draws(emm)
  p <- pairs(emm)
  diff <- emm_draws(p)
  expect_equal(unname(diff[, 1]), unname(d[, 1] - d[, 2]), tolerance = 1e-12)
  s <- summary(p)
  expect_identical(as.character(s$contrast), "cold - warm")
  expect_equal(s$estimate, median(diff[, 1]))
  hpd <- coda::HPDinterval(coda::as.mcmc(diff[, 1]), prob = 0.95)
  expect_equal(c(s$lower.HPD, s$upper.HPD), unname(hpd[1, ]))
})

test_that("posterior means sit near clm's estimates on the wine data under flat priors", {
  skip_if_not_installed("ordinal")
  wine <- ordinal::wine
  ml <- ordinal::clm(rating ~ temp + contact, data = wine)
  set.seed(812)
  fit <- ordinal_mcmc(rating ~ temp + contact, data = wine, link = "logit", iter = 1200,
                      burnin = 200, chains = 1, verbose = FALSE)
  modes <- list(latent = ~ temp, cum.prob = ~ cut | temp, prob = ~ rating | temp,
                mean.class = ~ temp)
  for (mode in names(modes)) {
    d <- emm_draws(emmeans::emmeans(fit, modes[[mode]], mode = mode))
    est <- summary(emmeans::emmeans(ml, modes[[mode]], mode = mode), frequentist = TRUE)
    est <- est[[setdiff(names(est), c("temp", "cut", "rating"))[1]]]
    z <- abs(colMeans(d) - est) / apply(d, 2, sd)
    expect_lt(max(z), 0.3, label = paste(mode, "largest |mean - clm| / sd"))
  }
})

test_that("nominal, scale and offset terms enter each cell's bounds; latent mode refuses nominal fits", {
  d <- tasting
  # three values: the grid takes the offset's variable at its mean
  d$o <- rep(c(-0.2, 0.1, 0.3), length.out = nrow(d))
  set.seed(813)
  fit <- ordinal_mcmc(rating ~ temp + offset(o) + (1 | judge), data = d, nominal = ~ contact,
                      scale = ~ temp, iter = 80, burnin = 40, chains = 1, verbose = FALSE)
  m <- as.matrix(fit$draws)
  emm <- emmeans::emmeans(fit, ~ rating | temp, mode = "prob")
  g <- emm@grid
  by_hand <- sapply(seq_len(nrow(g)), function(r) {
    warm <- g$temp[r] == "warm"
    k <- as.integer(g$rating[r])
    eta <- m[, "(Intercept)"] + m[, "tempwarm"] * warm + mean(d$o)
    s <- exp(m[, "scale:tempwarm"] * warm)
    rowMeans(sapply(c(0, 1), function(contact) {
      tau <- cbind(0, m[, fit$threshold_names]) +
        contact * m[, paste0(threshold_names(fit$levels), ":contactyes")]
      bounds <- (cbind(-Inf, tau, Inf) - eta) / s
      pnorm(bounds[, k + 1L]) - pnorm(bounds[, k])
    }))
  })
  expect_equal(unname(emm_draws(emm)), by_hand, tolerance = 1e-12)
  expect_error(emmeans::emmeans(fit, ~ temp), "latent mode needs thresholds common to every cell")
})

test_that("rescale is checked", {
  expect_error(emmeans::emmeans(emm_fit, ~ temp, rescale = 2), "`rescale` must be two finite numbers")
})

test_that("the grid is built on the data the fit keeps, not on what the names of its call mean", {
  # a fit made inside a function, whose call names its argument `d`; a
  # transformed covariate makes emmeans rebuild the data from the call
  fit_within <- function(f, d) {
    ordinal_mcmc(f, data = d, iter = 40, burnin = 20, chains = 1, verbose = FALSE)
  }
  set.seed(5)
  own <- data.frame(y = factor(sample(1:3, 80, TRUE)), x = runif(80, 1, 2))
  fit <- fit_within(y ~ log(x), own)
  d <- transform(own, x = x + 10)
  expect_equal(emmeans::ref_grid(fit)@grid$x, mean(own$x))
})
