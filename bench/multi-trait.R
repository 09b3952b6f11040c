# A threshold trait (calving ease, three categories) and a Gaussian trait
# (birth weight) on a simulated pedigree: genetic correlation 0.4, residual
# correlation 0.3, heritabilities 0.2 and 0.35, 10 % of the weights
# missing.  Fits the two-trait animal model with Quillomarex and with
# MCMCglmm (same data, one chain each, weight divided by its sd for both,
# MCMCglmm's residual of the threshold trait fixed at 1 and a parameter-
# expanded prior on its genetic covariance) and prints seconds per 1000
# iterations, peak memory of the session, ESS per second of every
# (co)variance and the estimates against the truth.
# Usage: Rscript bench/multi-trait.R [animals] [iterations] [seeds] [peer]
#        (defaults 3000 animals, 3000 iterations after 500 of burn-in, seed 1;
#        seeds as an R expression such as 1:3; peer "none" fits ours only)
suppressPackageStartupMessages(library(Quillomarex))
source("bench/simulate.R")
args <- commandArgs(trailingOnly = TRUE)
animals <- if (length(args) >= 1L) as.integer(args[1]) else 3000L
iter <- if (length(args) >= 2L) as.integer(args[2]) else 3000L
seeds <- if (length(args) >= 3L) eval(parse(text = args[3])) else 1L
with_peer <- !(length(args) >= 4L && args[4] == "none")
burnin <- 500L
truth <- c(h2_ease = 0.2, h2_weight = 0.35, rg = 0.4, re = 0.3)

# The pedigree of bench/simulate.R (yearly cohorts, sires of the last
# four cohorts used across herds, dams of the last six), with two traits'
# breeding values following it (Mendelian sampling with inbreeding) and a
# record of both for about 65 % of the animals after the founders.
simulate_two_traits <- function(n, seed) {
  ped <- simulate_pedigree(n, seed)$pedigree
  set.seed(seed)
  h2 <- truth[c("h2_ease", "h2_weight")]
  cg <- truth[["rg"]] * sqrt(h2[1] * h2[2])
  G <- matrix(c(h2[1], cg, cg, h2[2]), 2)
  cr <- truth[["re"]] * sqrt((1 - h2[1]) * (1 - h2[2]))
  R <- matrix(c(1 - h2[1], cr, cr, 1 - h2[2]), 2)
  bv <- simulate_correlated_values(ped, G)
  s <- match(ped$sire, ped$animal)
  rec <- which(!is.na(s) & stats::runif(nrow(ped)) < 0.65)
  dat <- data.frame(animal = ped$animal[rec], parity = factor(sample(1:2, length(rec), TRUE)))
  res <- matrix(stats::rnorm(2 * length(rec)), ncol = 2) %*% chol(R)
  dat$ease <- cut(0.3 * (dat$parity == "2") + bv[rec, 1] + res[, 1], c(-Inf, 0, 0.8, Inf),
                  labels = c("easy", "assisted", "hard"), ordered_result = TRUE)
  dat$weight <- 40 + 2 * (dat$parity == "2") + 5 * (bv[rec, 2] + res[, 2])
  dat$weight[sample(nrow(dat), round(0.1 * nrow(dat)))] <- NA
  list(data = dat, ped = ped)
}

# heritabilities and correlations from draws of G and R on the liability
# scale of ease (residual 1) and the scale of the data for weight
summaries <- function(g11, g22, g12, r22, r12) {
  cbind(h2_ease = g11 / (g11 + 1), h2_weight = g22 / (g22 + r22),
        rg = g12 / sqrt(g11 * g22), re = r12 / sqrt(r22))
}

ess_per_second <- function(m, seconds) coda::effectiveSize(coda::mcmc(m)) / seconds

one_seed <- function(seed) {
  sim <- simulate_two_traits(animals, seed)
  d <- sim$data
  d$weight_sd <- d$weight / stats::sd(d$weight, na.rm = TRUE)
  gc(reset = TRUE)
  set.seed(seed)
  t0 <- proc.time()[["elapsed"]]
  fit <- ordinal_mcmc(list(ease ~ parity + (1 |g| animal), weight_sd ~ parity + (1 |g| animal)),
                      data = d, pedigree = list(animal = sim$ped), iter = iter, burnin = burnin,
                      chains = 1, verbose = FALSE)
  ours_s <- proc.time()[["elapsed"]] - t0
  ours_mb <- sum(gc()[, 6])
  m <- as.matrix(fit$draws)
  vc_ours <- m[, c("var(animal:ease)", "var(animal:weight_sd)", "cov(animal:ease,animal:weight_sd)",
                   "var(residual:weight_sd)", "cov(residual:ease,residual:weight_sd)")]
  est_ours <- summaries(vc_ours[, 1], vc_ours[, 2], vc_ours[, 3], vc_ours[, 4], vc_ours[, 5])
  out <- list(seed = seed, animals = animals, records = nrow(d),
              ours = list(seconds = ours_s, per_1000 = 1000 * ours_s / (iter + burnin), mb = ours_mb,
                          ess_s = ess_per_second(vc_ours, ours_s), est = est_ours))
  if (with_peer && requireNamespace("MCMCglmm", quietly = TRUE)) {
    prior <- list(R = list(V = diag(2), nu = 3, fix = 2),
                  G = list(G1 = list(V = diag(2), nu = 2, alpha.mu = c(0, 0), alpha.V = diag(2))))
    d$ease_i <- as.integer(d$ease)
    ped <- sim$ped
    gc(reset = TRUE)
    set.seed(seed)
    t0 <- proc.time()[["elapsed"]]
    mg <- MCMCglmm::MCMCglmm(cbind(weight_sd, ease_i) ~ trait - 1 + trait:parity,
                             random = ~ us(trait):animal, rcov = ~ us(trait):units,
                             family = c("gaussian", "threshold"), pedigree = ped, data = d,
                             prior = prior, nitt = iter + burnin, burnin = burnin, thin = 1,
                             verbose = FALSE)
    mg_s <- proc.time()[["elapsed"]] - t0
    mg_mb <- sum(gc()[, 6])
    V <- as.matrix(mg$VCV)
    # MCMCglmm's order: trait 1 weight, trait 2 ease
    vc_mg <- cbind(V[, "traitease_i:traitease_i.animal"], V[, "traitweight_sd:traitweight_sd.animal"],
                   V[, "traitease_i:traitweight_sd.animal"], V[, "traitweight_sd:traitweight_sd.units"],
                   V[, "traitease_i:traitweight_sd.units"])
    colnames(vc_mg) <- colnames(vc_ours)
    out$mcmcglmm <- list(seconds = mg_s, per_1000 = 1000 * mg_s / (iter + burnin), mb = mg_mb,
                         ess_s = ess_per_second(vc_mg, mg_s),
                         est = summaries(vc_mg[, 1], vc_mg[, 2], vc_mg[, 3], vc_mg[, 4], vc_mg[, 5]))
  }
  out
}

report <- function(r) {
  cat(sprintf("\n== seed %d: %d animals, %d records, %d iterations after %d burn-in\n",
              r$seed, r$animals, r$records, iter, burnin))
  for (who in intersect(c("ours", "mcmcglmm"), names(r))) {
    x <- r[[who]]
    cat(sprintf("%-9s %.2f s per 1000 iterations, peak %.0f MB\n", who, x$per_1000, x$mb))
    cat("  ESS/s: ", paste(sprintf("%s %.2f", names(x$ess_s), x$ess_s), collapse = ", "), "\n")
    cat(sprintf("  min ESS/s %.2f\n", min(x$ess_s)))
    q <- apply(x$est, 2, stats::quantile, c(0.05, 0.5, 0.95))
    for (k in names(truth)) {
      cat(sprintf("  %-9s truth %.2f  mean %.3f  90%% [%.3f, %.3f]%s\n", k, truth[[k]],
                  mean(x$est[, k]), q[1, k], q[3, k],
                  if (truth[[k]] < q[1, k] || truth[[k]] > q[3, k]) "  (not covered)" else ""))
    }
  }
  if (!is.null(r$mcmcglmm)) {
    cat(sprintf("min ESS/s ours / MCMCglmm: %.2f\n", min(r$ours$ess_s) / min(r$mcmcglmm$ess_s)))
  }
}

for (seed in seeds) report(one_seed(seed))
