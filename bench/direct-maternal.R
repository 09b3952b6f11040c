# Direct-maternal threshold animal model on a simulated pedigree: calving
# ease in 3 categories, the calf's own genetic effect and its dam's maternal
# genetic effect correlated through one relationship matrix.
#   Rscript bench/direct-maternal.R [seeds] [iterations]   (default 5, 3000)
# Truth: var(direct) 0.30, var(maternal) 0.15, correlation -0.3, herd sd
# 0.3, probit residual 1. Every data set is fitted twice from the same seed,
# one fit after the other: with the sweep as it is, and without the joint
# linear map of the correlated set (set_linear_step(), replaced for that
# fit by a step that leaves the state as it is, which is the sweep before
# the move was added). Reports, for the fits with the move, posterior
# means, 95 % intervals and whether they cover the truth; then, for both,
# ESS per 1000 iterations and ESS per second of the two variances and the
# correlation, their medians over the data sets and the ratios of the
# medians (with / without).
suppressPackageStartupMessages({
  library(Quillomarex)
  library(coda)
})
# short single chains of a slowly mixing model: the convergence warning
# after each fit is what the figures below measure
options(quillomarex.warn_convergence = FALSE)
args <- commandArgs(TRUE)
seeds <- if (length(args) >= 1) seq_len(as.integer(args[1])) else 1:5
iter <- if (length(args) >= 2) as.integer(args[2]) else 3000L
G <- matrix(c(0.30, -0.3 * sqrt(0.30 * 0.15), -0.3 * sqrt(0.30 * 0.15), 0.15), 2)
truth <- c(var_direct = G[1, 1], var_maternal = G[2, 2],
           cor = G[1, 2] / sqrt(G[1, 1] * G[2, 2]))

# Founders, then generations of calves from sires and dams of earlier
# generations; breeding values by the usual recursion (parent average plus
# Mendelian sampling of half the variance).
simulate_direct_maternal <- function(seed, founders = 200, generations = 4, calves = 400,
                                     herds = 40) {
  set.seed(seed)
  n <- founders + generations * calves
  id <- sprintf("a%05d", seq_len(n))
  sex <- rep(c("M", "F"), length.out = n)
  sire <- dam <- rep(NA_character_, n)
  gen <- c(rep(0L, founders), rep(seq_len(generations), each = calves))
  bv <- matrix(0, n, 2)
  L <- chol(G)
  bv[seq_len(founders), ] <- matrix(rnorm(2 * founders), founders) %*% L
  for (t in seq_len(generations)) {
    kids <- which(gen == t)
    older <- which(gen < t)
    males <- older[sex[older] == "M"]
    # a few sires used many times
    sires <- sample(males, min(20, length(males)))
    s <- sample(sires, length(kids), replace = TRUE)
    dams_ <- sample(older[sex[older] == "F"], length(kids), replace = TRUE)
    sire[kids] <- id[s]
    dam[kids] <- id[dams_]
    bv[kids, ] <- 0.5 * (bv[s, ] + bv[dams_, ]) +
      matrix(rnorm(2 * length(kids)), length(kids)) %*% (L * sqrt(0.5))
  }
  ped <- data.frame(animal = id, sire = sire, dam = dam)
  calf <- which(gen > 0)
  herd <- factor(sample(sprintf("h%02d", seq_len(herds)), length(calf), TRUE))
  liability <- 0.2 + bv[calf, 1] + bv[match(dam[calf], id), 2] +
    rnorm(herds, 0, 0.3)[as.integer(herd)] + rnorm(length(calf))
  ease <- factor(findInterval(liability, c(0.5, 1.3)) + 1L, levels = 1:3, ordered = TRUE)
  list(pedigree = ped,
       data = data.frame(ease, animal = id[calf], dam = dam[calf], herd))
}

# The fit with or without the linear map, from the seed `seed`.
fit_direct_maternal <- function(sim, Ainv, seed, linear_map) {
  ns <- asNamespace("Quillomarex")
  step <- get("set_linear_step", ns)
  if (!linear_map) {
    unlockBinding("set_linear_step", ns)
    assign("set_linear_step", function(state, model, s) state, ns)
    on.exit(assign("set_linear_step", step, ns))
  }
  set.seed(1000 + seed)
  t0 <- proc.time()[["elapsed"]]
  fit <- ordinal_mcmc(ease ~ 1 + (1 | herd) + (1 |p| animal) + (1 |p| dam), data = sim$data,
                      ainv = list(animal = Ainv, dam = Ainv), iter = iter, burnin = 1000,
                      chains = 1, verbose = FALSE)
  secs <- proc.time()[["elapsed"]] - t0
  m <- as.matrix(fit$draws)
  draws <- cbind(var_direct = m[, "var(animal)"], var_maternal = m[, "var(dam)"],
                 cor = m[, "cov(animal,dam)"] / sqrt(m[, "var(animal)"] * m[, "var(dam)"]))
  list(draws = draws, secs = secs)
}

rows <- list()
speed <- list()
for (seed in seeds) {
  sim <- simulate_direct_maternal(seed)
  Ainv <- pedigree_ainv(sim$pedigree)
  for (linear_map in c(FALSE, TRUE)) {
    res <- suppressMessages(fit_direct_maternal(sim, Ainv, seed, linear_map))
    ess <- coda::effectiveSize(res$draws)
    speed <- c(speed, list(data.frame(
      seed = seed, linear_map = linear_map, par = names(truth),
      ess_per_1000 = 1000 * ess / iter, ess_per_s = ess / res$secs,
      s_per_1000 = 1000 * res$secs / (iter + 1000))))
    if (!linear_map) next
    draws <- res$draws
    ci <- apply(draws, 2, quantile, c(0.025, 0.975))
    rows <- c(rows, list(data.frame(
      seed = seed, par = names(truth), truth = truth, mean = colMeans(draws),
      lo = ci[1, ], hi = ci[2, ], covers = ci[1, ] <= truth & truth <= ci[2, ])))
  }
}
out <- do.call(rbind, rows)
rownames(out) <- NULL
cat("Fits with the linear map:\n")
print(format(out, digits = 3), row.names = FALSE)
cat(sprintf("\n%d animals in the pedigree, %d records; coverage %.2f\n",
            nrow(simulate_direct_maternal(1)$pedigree), nrow(simulate_direct_maternal(1)$data),
            mean(out$covers)))

sp <- do.call(rbind, speed)
cat("\nESS per 1000 iterations and per second, each fit:\n")
print(format(sp, digits = 3), row.names = FALSE)
med <- aggregate(cbind(ess_per_1000, ess_per_s, s_per_1000) ~ par + linear_map, sp, median)
without <- med[!med$linear_map, ]
with <- med[med$linear_map, ]
summary_table <- data.frame(
  par = without$par,
  ess_per_1000_without = without$ess_per_1000, ess_per_1000_with = with$ess_per_1000,
  ratio = with$ess_per_1000 / without$ess_per_1000,
  ess_per_s_without = without$ess_per_s, ess_per_s_with = with$ess_per_s,
  ratio_per_s = with$ess_per_s / without$ess_per_s,
  s_per_1000_without = without$s_per_1000, s_per_1000_with = with$s_per_1000)
cat(sprintf("\nMedians over %d data sets (%d iterations kept after 1000 of burn-in, one chain):\n",
            length(seeds), iter))
print(format(summary_table, digits = 3), row.names = FALSE)
