# The methods that need the random effects' draws on animal models fitted
# with the default settings: the README's direct-maternal example and a
# 30 000-animal pedigree.  Prints, for each model, how the effects' draws
# were kept, the fit's size and the seconds each method takes.
# Usage: Rscript bench/animal-methods.R [animals]   (default 30000)
suppressPackageStartupMessages(library(Quillomarex))
source("bench/simulate.R")
args <- commandArgs(trailingOnly = TRUE)
animals <- if (length(args)) as.integer(args[1]) else 30000L

seconds <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

readme_maternal <- function() {
  set.seed(2)
  n <- 1200
  ped <- data.frame(animal = sprintf("a%04d", 1:n), sire = NA, dam = NA)
  for (i in 201:n) {
    ped$sire[i] <- ped$animal[sample(seq(1, i - 1, by = 2), 1)]
    ped$dam[i] <- ped$animal[sample(seq(2, i - 1, by = 2), 1)]
  }
  G <- matrix(c(0.3, -0.06, -0.06, 0.15), 2)
  bv <- matrix(0, n, 2)
  bv[1:200, ] <- matrix(rnorm(400), 200) %*% chol(G)
  for (i in 201:n) {
    s <- match(ped$sire[i], ped$animal); d <- match(ped$dam[i], ped$animal)
    bv[i, ] <- (bv[s, ] + bv[d, ]) / 2 + rnorm(2) %*% chol(G / 2)
  }
  calves <- ped[201:n, ]
  dam_of <- match(calves$dam, ped$animal)
  ease <- cut(0.3 + bv[201:n, 1] + bv[dam_of, 2] + rnorm(n - 200),
              c(-Inf, 0.6, 1.4, Inf), labels = c("easy", "assisted", "hard"),
              ordered_result = TRUE)
  calving <- data.frame(ease, animal = calves$animal, dam = calves$dam)
  A <- pedigree_ainv(ped)
  list(data = calving, fit = function() {
    ordinal_mcmc(ease ~ 1 + (1 |p| animal) + (1 |p| dam), data = calving,
                 ainv = list(animal = A, dam = A), iter = 2000, chains = 2, verbose = FALSE)
  })
}

large_animal <- function(animals) {
  sim <- simulate_pedigree(animals, seed = 1)
  d <- sim$data
  list(data = d, fit = function() {
    ordinal_mcmc(y ~ 1 + (1 | hys) + (1 | animal), data = d,
                 pedigree = list(animal = sim$pedigree), verbose = FALSE)
  })
}

report <- function(label, case) {
  set.seed(1)
  fit_s <- seconds(fit <- suppressWarnings(case$fit()))
  cat(sprintf("\n%s: %d records, %d random effects, %d chains of %d kept draws (fit %.0f s)\n",
              label, nobs(fit), nrow(fit$ranef_summary), coda::nchain(fit$draws),
              coda::niter(fit$draws), fit_s))
  cat(sprintf("  effects draws kept at every %d. kept draw: %d per chain; fit object %.0f MB\n",
              if (is.null(fit$ranef_thin)) 1L else fit$ranef_thin, nrow(fit$ranef[[1]]),
              as.double(utils::object.size(fit)) / 2^20))
  timings <- c(
    loo = seconds(l <- suppressWarnings(loo::loo(fit))),
    pp_check = seconds(p <- bayesplot::pp_check(fit)),
    fitted = seconds(f <- fitted(fit)),
    residuals = seconds(r <- residuals(fit)),
    simulate = seconds(s <- simulate(fit, nsim = 2)),
    predict_seen = seconds(pr <- predict(fit, newdata = case$data[1:100, ])),
    ranef = seconds(re <- ranef(fit))
  )
  print(round(timings, 2))
  k <- l$diagnostics$pareto_k
  cat(sprintf("  loo: elpd_loo %.1f (SE %.1f) from %d draws; Pareto k > 0.7 for %d of %d observations\n",
              l$estimates["elpd_loo", "Estimate"], l$estimates["elpd_loo", "SE"],
              attr(l, "dims")[1], sum(k > 0.7), length(k)))
  cat(sprintf("  pp_check: %s; fitted %d x %d, NA %d; ranef intervals NA: %d\n",
              class(p)[1], nrow(f), ncol(f), sum(is.na(f)),
              sum(vapply(re, function(t) sum(is.na(t[, 3:4])), 0))))
}

report("README direct-maternal example", readme_maternal())
report(sprintf("%d-animal pedigree, default settings", animals), large_animal(animals))
