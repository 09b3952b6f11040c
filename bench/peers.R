# Side-by-side benchmark against the peer packages, one core each.
#   Rscript bench/peers.R            (writes bench/peers-results.csv, .md, .png)
# Standard data: n = 10^4, 5 categories, intercept and 4 covariates, first
# threshold 0; the same with a random intercept (50 groups, SD 0.5); and the
# standard data at n = 10^5.
# For each fit: seconds per 1000 iterations, effective sample size of every
# parameter (coda::effectiveSize) in one common parameterisation, minimum
# ESS per second, ratios, and the agreement of posterior means (largest
# |difference| / posterior sd).  Quillomarex, MCMCoprobit and MCMCglmm are
# timed as the median of 3 runs with the same seed (the same draws); brms
# (cumulative probit, Stan's NUTS), whose runs take minutes, once, without
# compiling its model: the compile time is reported apart.
suppressPackageStartupMessages({
  library(Quillomarex)
  library(coda)
})
# the standard data, from the script's own directory
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "simulate.R"))
need <- function(pkg) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    try(utils::install.packages(pkg, quiet = TRUE), silent = TRUE)
  }
  requireNamespace(pkg, quietly = TRUE)
}
have_mcmcpack <- need("MCMCpack")
have_mcmcglmm <- need("MCMCglmm")
# brms comes from the system's packages (it needs a C++ toolchain for Stan)
have_brms <- requireNamespace("brms", quietly = TRUE)
out_dir <- if (dir.exists("bench")) "bench" else "."

kept <- 4000L
burnin <- 1000L


timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}

# A fit that takes seconds, run `repeats` times with the same seed (the
# same draws): its value and the median of its times, which a shared
# machine's bursts of load move less than one time.
repeats <- 3L
timed_median <- function(fit) {
  runs <- lapply(seq_len(repeats), function(r) timed(fit()))
  list(value = runs[[1]]$value, seconds = stats::median(vapply(runs, `[[`, 0, "seconds")))
}

# A common naming of the parameters: fixed effects, thresholds 2|3..4|5,
# and var(g).
standard_names <- c("(Intercept)", paste0("x", 1:4), "2|3", "3|4", "4|5")

ours <- function(d, formula, expand = TRUE, ...) {
  r <- timed_median(function() {
    set.seed(11)
    ordinal_mcmc(formula, data = d, iter = kept, burnin = burnin,
                 chains = 1, verbose = FALSE, expand = expand, ...)
  })
  list(draws = as.mcmc(r$value), seconds = r$seconds, iterations = kept + burnin,
       acceptance = r$value$acceptance[, "kept"])
}

mcmcoprobit <- function(d) {
  # tune to 25-45 % acceptance with short runs, then the real run
  fit <- function(tune, mcmc, burn) {
    suppressWarnings(MCMCpack::MCMCoprobit(y ~ x1 + x2 + x3 + x4, data = d,
                                           burnin = burn, mcmc = mcmc,
                                           tune = tune, verbose = 0, seed = 12))
  }
  acceptance <- function(f) mean(diff(as.matrix(f)[, "gamma2"]) != 0)
  tune <- 0.02
  for (i in 1:8) {
    a <- acceptance(fit(tune, 600, 300))
    if (a >= 0.28 && a <= 0.42) break
    tune <- tune * exp((a - 0.35) * 3)
  }
  r <- timed_median(function() fit(tune, kept, burnin))
  m <- as.matrix(r$value)
  colnames(m) <- c("(Intercept)", paste0("x", 1:4), "2|3", "3|4", "4|5")
  list(draws = mcmc(m), seconds = r$seconds, iterations = kept + burnin,
       acceptance = acceptance(r$value), tune = tune)
}

mcmcglmm <- function(d) {
  prior <- list(R = list(V = 1, fix = 1), G = list(G1 = list(V = 1, nu = 0.002)))
  r <- timed_median(function() {
    set.seed(13)
    MCMCglmm::MCMCglmm(y ~ x1 + x2 + x3 + x4, random = ~ g,
                       family = "threshold", data = d, prior = prior,
                       nitt = kept + burnin, burnin = burnin, thin = 1,
                       verbose = FALSE)
  })
  m <- cbind(as.matrix(r$value$Sol)[, 1:5], as.matrix(r$value$CP),
             as.matrix(r$value$VCV)[, "g", drop = FALSE])
  colnames(m) <- c("(Intercept)", paste0("x", 1:4), "2|3", "3|4", "4|5", "var(g)")
  list(draws = mcmc(m), seconds = r$seconds, iterations = kept + burnin,
       acceptance = NA)
}

# brms's cumulative probit, its draws in the common parameterisation
# (brms_standard_draws()).
brms_fit <- function(d, formula) {
  rstan::rstan_options(boost_lib = "/usr/include")
  compile <- timed(suppressWarnings(brms::brm(formula, data = d,
                                              family = brms::cumulative("probit"),
                                              chains = 0, silent = 2, refresh = 0)))
  r <- timed(suppressWarnings(stats::update(compile$value, recompile = FALSE, chains = 1,
                                            iter = kept + burnin, warmup = burnin,
                                            seed = 14, refresh = 0, silent = 2)))
  m <- brms_standard_draws(as.matrix(r$value), paste0("x", 1:4), standard_names)
  list(draws = mcmc(m), seconds = r$seconds, iterations = kept + burnin,
       acceptance = NA, compile_seconds = compile$seconds)
}

mean_differences <- list()
summarize_fit <- function(label, data_set, f, reference = NULL) {
  m <- as.matrix(f$draws)
  ess <- effectiveSize(f$draws)
  agreement <- if (is.null(reference)) NA else {
    ref <- as.matrix(reference$draws)
    common <- intersect(colnames(m), colnames(ref))
    diffs <- (colMeans(m[, common]) - colMeans(ref[, common])) / apply(ref[, common], 2, sd)
    mean_differences[[paste(data_set, label)]] <<- round(diffs, 3)
    max(abs(diffs))
  }
  data.frame(data = data_set, sampler = label,
             sec_per_1000_iter = round(1000 * f$seconds / f$iterations, 2),
             compile_sec = if (is.null(f$compile_seconds)) NA else round(f$compile_seconds, 1),
             min_ess = round(min(ess)), slowest = names(which.min(ess)),
             min_ess_per_sec = round(min(ess) / f$seconds, 1),
             acceptance = round(f$acceptance, 2),
             max_mean_diff_in_sd = round(agreement, 3),
             stringsAsFactors = FALSE)
}

rows <- list()
ess_detail <- list()
std <- simulate_standard(10000L)
fits <- list()
fits$ours <- ours(std, y ~ x1 + x2 + x3 + x4)
fits$ours_plain <- ours(std, y ~ x1 + x2 + x3 + x4, expand = FALSE)
if (have_mcmcpack) fits$MCMCoprobit <- mcmcoprobit(std)
if (have_brms) fits$brms <- brms_fit(std, y ~ x1 + x2 + x3 + x4)
for (nm in names(fits)) {
  label <- switch(nm, ours = "Quillomarex", ours_plain = "Quillomarex (expand = FALSE)", nm)
  rows[[length(rows) + 1L]] <- summarize_fit(label, "standard", fits[[nm]],
                                             if (nm != "ours") fits$ours)
  ess_detail[[paste("standard", label)]] <- round(effectiveSize(fits[[nm]]$draws))
}
ml <- MASS::polr(y ~ x1 + x2 + x3 + x4, data = std, method = "probit")
m <- as.matrix(fits$ours$draws)
polr_as_ours <- c(-ml$zeta[1], coef(ml), ml$zeta[-1] - ml$zeta[1])
polr_diff <- max(abs(colMeans(m)[standard_names] - polr_as_ours) / apply(m[, standard_names], 2, sd))

re <- simulate_standard(10000L, groups = 50, seed = 2)
# the same inverse-gamma prior as MCMCglmm's (V = 1, nu = 0.002)
re_fits <- list(ours = ours(re, y ~ x1 + x2 + x3 + x4 + (1 | g),
                            prior_shape = 0.001, prior_scale = 0.001))
if (have_mcmcglmm) re_fits$MCMCglmm <- mcmcglmm(re)
if (have_brms) re_fits$brms <- brms_fit(re, y ~ x1 + x2 + x3 + x4 + (1 | g))
for (nm in names(re_fits)) {
  label <- if (nm == "ours") "Quillomarex" else nm
  rows[[length(rows) + 1L]] <- summarize_fit(label, "random intercept", re_fits[[nm]],
                                             if (nm != "ours") re_fits$ours)
  ess_detail[[paste("random intercept", label)]] <- round(effectiveSize(re_fits[[nm]]$draws))
}

large <- simulate_standard(100000L, seed = 4)
large_fits <- list(ours = ours(large, y ~ x1 + x2 + x3 + x4))
if (have_mcmcpack) large_fits$MCMCoprobit <- mcmcoprobit(large)
if (have_brms) large_fits$brms <- brms_fit(large, y ~ x1 + x2 + x3 + x4)
for (nm in names(large_fits)) {
  label <- if (nm == "ours") "Quillomarex" else nm
  rows[[length(rows) + 1L]] <- summarize_fit(label, "standard, n = 10^5", large_fits[[nm]],
                                             if (nm != "ours") large_fits$ours)
  ess_detail[[paste("standard, n = 10^5", label)]] <- round(effectiveSize(large_fits[[nm]]$draws))
}
tab <- do.call(rbind, rows)
ratio_to <- function(data_set, peer) {
  a <- tab$min_ess_per_sec[tab$data == data_set & tab$sampler == "Quillomarex"]
  b <- tab$min_ess_per_sec[tab$data == data_set & tab$sampler == peer]
  if (length(b)) a / b else NA
}
tab$ours_over_this <- round(mapply(function(d, s) ratio_to(d, s), tab$data, tab$sampler), 1)

cat("Side-by-side, one chain, one core,", kept, "kept draws after", burnin, "burn-in\n\n")
print(tab, row.names = FALSE)
cat(sprintf("\nPosterior means (Quillomarex, standard data) against MASS::polr: largest |difference| %.3f posterior sd\n", polr_diff))
if (have_mcmcpack) cat(sprintf("MCMCoprobit tuned to tune = %.4f\n", fits$MCMCoprobit$tune))
cat("\nEffective sample size per parameter:\n")
for (nm in names(ess_detail)) cat(sprintf("  %-45s %s\n", nm, paste(names(ess_detail[[nm]]), ess_detail[[nm]], sep = " ", collapse = ", ")))

cat("\nPosterior mean minus Quillomarex's, in posterior sd:\n")
for (nm in names(mean_differences)) cat(sprintf("  %-45s %s\n", nm, paste(names(mean_differences[[nm]]), mean_differences[[nm]], collapse = ", ")))

# Cost per iteration against n.
# Ours up to n = 10^6, with the peak of R's heap during the fit beside the
# size of the data frame it fits.
sizes <- c(1000L, 3000L, 10000L, 30000L, 100000L, 300000L, 1000000L)
cost <- do.call(rbind, lapply(sizes, function(n) {
  d <- simulate_standard(n, seed = 3)
  # per iteration from a short and a long fit, so that setting up the
  # model does not count
  long <- if (n >= 300000L) 70L else 210L
  ours_fit <- function(iterations) {
    set.seed(1)
    timed(ordinal_mcmc(y ~ x1 + x2 + x3 + x4, data = d, iter = iterations, burnin = 0,
                       chains = 1, verbose = FALSE))$seconds
  }
  short_s <- ours_fit(10L)
  base <- sum(gc(reset = TRUE)[, 2])
  long_s <- ours_fit(long)
  peak <- sum(gc()[, 6]) - base
  a <- (long_s - short_s) / (long - 10L)
  data_mb <- as.numeric(utils::object.size(d)) / 2^20
  b <- if (have_mcmcpack && n <= 100000L) {
    oprobit <- function(iterations) {
      timed(suppressWarnings(MCMCpack::MCMCoprobit(y ~ x1 + x2 + x3 + x4, data = d,
                                                   burnin = 0, mcmc = iterations, tune = 0.02,
                                                   verbose = 0)))$seconds
    }
    (oprobit(210L) - oprobit(10L)) / 200
  } else NA
  data.frame(n = n, Quillomarex_ms = 1000 * a, MCMCoprobit_ms = 1000 * b,
             Quillomarex_us_per_obs = 1e6 * a / n, peak_mb = peak, data_mb = data_mb,
             peak_over_data = peak / data_mb)
}))
utils::write.csv(cost, file.path(out_dir, "peers-cost.csv"), row.names = FALSE)
cat("\nMilliseconds per iteration against n:\n")
print(round(cost, 3), row.names = FALSE)

utils::write.csv(tab, file.path(out_dir, "peers-results.csv"), row.names = FALSE)
md <- c("| data | sampler | s / 1000 iter | compile s | min ESS | slowest | min ESS/s | acceptance | max mean diff (sd) | ours / this |",
        "|---|---|---|---|---|---|---|---|---|---|",
        sprintf("| %s | %s | %.2f | %s | %d | %s | %.1f | %s | %s | %s |", tab$data, tab$sampler,
                tab$sec_per_1000_iter, ifelse(is.na(tab$compile_sec), "", format(tab$compile_sec)),
                as.integer(tab$min_ess), gsub("|", "\\|", tab$slowest, fixed = TRUE),
                tab$min_ess_per_sec, format(tab$acceptance), format(tab$max_mean_diff_in_sd),
                format(tab$ours_over_this)))
writeLines(md, file.path(out_dir, "peers-results.md"))

grDevices::png(file.path(out_dir, "peers.png"), width = 1100, height = 480, res = 110)
graphics::par(mfrow = c(1, 2), mar = c(5, 12, 3, 1))
labels <- paste(tab$sampler, "-", tab$data)
graphics::barplot(rev(tab$min_ess_per_sec), names.arg = rev(labels), horiz = TRUE,
                  las = 1, cex.names = 0.7, xlab = "minimum ESS per second",
                  main = "Minimum ESS per second")
graphics::par(mar = c(5, 5, 3, 1))
yl <- range(unlist(cost[, c("Quillomarex_ms", "MCMCoprobit_ms")]), na.rm = TRUE)
graphics::plot(cost$n, cost$Quillomarex_ms, log = "xy", type = "b", pch = 19,
               ylim = yl, xlab = "observations n", ylab = "ms per iteration",
               main = "Cost per iteration")
if (have_mcmcpack) graphics::lines(cost$n, cost$MCMCoprobit_ms, type = "b", pch = 1, lty = 2)
graphics::legend("topleft", c("Quillomarex", "MCMCoprobit"), pch = c(19, 1), lty = 1:2, bty = "n")
grDevices::dev.off()
cat("\nwrote", file.path(out_dir, c("peers-results.csv", "peers-results.md", "peers.png")), "\n")
