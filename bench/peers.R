# Side-by-side benchmark against the peer packages, one core each.
#   Rscript bench/peers.R                  every case; writes bench/peers-results.csv,
#                                          .md, peers-cost.csv and peers.png
#   Rscript bench/peers.R layout           only the named cases (a comma-separated
#   Rscript bench/peers.R standard,layout  list, or several arguments); prints its
#                                          tables and writes nothing unless --out=DIR
#                                          is given (--out=bench for the usual files)
# Cases:
#   standard  n = 10^4, 5 categories (cut points 0, 0.6, 1.3, 2.1), intercept
#             and 4 covariates: ours, ours with expand = FALSE, MCMCoprobit, brms
#   layout    the same covariates and n with another threshold layout: a
#             7-point rating scale skewed to the top (cut points 0, 0.65, 1.25,
#             1.95, 2.9, 4.1, intercept 3.3; about 2, 3, 5, 10, 20, 29 and 31 %
#             of the answers in categories 1 to 7, the two lowest rare): the
#             same samplers as standard
#   random    the standard data with a random intercept (50 groups, SD 0.5):
#             ours, MCMCglmm, brms
#   large     the standard data at n = 10^5: ours, MCMCoprobit, brms
#   cost      milliseconds per iteration against n (10^3 to 10^6), ours and
#             MCMCoprobit, with our peak heap against the data's size
# For each fit: seconds per 1000 iterations, effective sample size of every
# parameter (coda::effectiveSize) in one common parameterisation (the
# intercept, the slopes, thresholds 2|3 to (K-1)|K with the first threshold
# 0, and var(g)), minimum ESS per second, ratios, and the agreement of
# posterior means with ours (largest |difference| / posterior sd).
# Quillomarex, MCMCoprobit and MCMCglmm are timed as the median of 3 runs
# with the same seed (the same draws); brms (cumulative probit, Stan's
# NUTS), whose runs take minutes, once, without compiling its model: the
# compile time is reported apart.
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

# which cases to run: none named means all of them, and the usual files
all_cases <- c("standard", "layout", "random", "large", "cost")
args <- commandArgs(trailingOnly = TRUE)
out_arg <- grep("^--out=", args, value = TRUE)
requested <- unlist(strsplit(args[!grepl("^--out=", args)], "[,[:space:]]+"))
requested <- requested[nzchar(requested)]
unknown <- setdiff(requested, c(all_cases, "all"))
if (length(unknown)) {
  stop("unknown case ", paste(unknown, collapse = ", "), "; the cases are ",
       paste(all_cases, collapse = ", "), call. = FALSE)
}
run_all <- !length(requested) || "all" %in% requested
cases <- if (run_all) all_cases else intersect(all_cases, requested)
out_dir <- if (length(out_arg)) {
  sub("^--out=", "", out_arg[length(out_arg)])
} else if (run_all) {
  if (dir.exists("bench")) "bench" else "."
} else NA
if (!is.na(out_dir)) dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
cat("cases:", paste(cases, collapse = ", "), "\n")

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

# A common naming of the parameters for K categories: fixed effects,
# thresholds 2|3 to (K-1)|K (the first threshold is 0), and var(g).
covariates <- paste0("x", 1:4)
threshold_names <- function(K) paste(2:(K - 1L), 3:K, sep = "|")
common_names <- function(K) c("(Intercept)", covariates, threshold_names(K))
standard_names <- common_names(5L)
# the draws' columns in the common order, after a check that every one is there
in_common_order <- function(m, K, extra = character()) {
  want <- c(common_names(K), extra)
  missing <- setdiff(want, colnames(m))
  if (length(missing)) stop("no draws of ", paste(missing, collapse = ", "))
  m[, want, drop = FALSE]
}

ours <- function(d, formula, expand = TRUE, ...) {
  r <- timed_median(function() {
    set.seed(11)
    ordinal_mcmc(formula, data = d, iter = kept, burnin = burnin,
                 chains = 1, verbose = FALSE, expand = expand, ...)
  })
  list(draws = as.mcmc(r$value), seconds = r$seconds, iterations = kept + burnin,
       acceptance = r$value$acceptance[, "kept"])
}

# MCMCoprobit fixes gamma1 = 0 as we fix the first threshold: its gamma j is
# our threshold j|j+1.
mcmcoprobit <- function(d, formula) {
  # tune to 25-45 % acceptance with short runs, then the real run
  fit <- function(tune, mcmc, burn) {
    suppressWarnings(MCMCpack::MCMCoprobit(formula, data = d,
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
  gamma <- grepl("^gamma[0-9]+$", colnames(m))
  j <- as.integer(sub("^gamma", "", colnames(m)[gamma]))
  colnames(m)[gamma] <- paste(j, j + 1L, sep = "|")
  list(draws = mcmc(in_common_order(m, nlevels(d$y))), seconds = r$seconds,
       iterations = kept + burnin, acceptance = acceptance(r$value), tune = tune)
}

# MCMCglmm's threshold family fixes the first cut point at 0 too; its CP
# columns cutpoint.traity.1 to .(K-2) are our thresholds 2|3 to (K-1)|K.
mcmcglmm <- function(d, fixed) {
  prior <- list(R = list(V = 1, fix = 1), G = list(G1 = list(V = 1, nu = 0.002)))
  r <- timed_median(function() {
    set.seed(13)
    MCMCglmm::MCMCglmm(fixed, random = ~ g,
                       family = "threshold", data = d, prior = prior,
                       nitt = kept + burnin, burnin = burnin, thin = 1,
                       verbose = FALSE)
  })
  K <- nlevels(d$y)
  cp <- as.matrix(r$value$CP)
  j <- as.integer(sub("^.*\\.", "", colnames(cp)))
  colnames(cp) <- threshold_names(K)[j]
  m <- cbind(as.matrix(r$value$Sol)[, c("(Intercept)", covariates), drop = FALSE], cp,
             "var(g)" = as.matrix(r$value$VCV)[, "g"])
  list(draws = mcmc(in_common_order(m, K, "var(g)")), seconds = r$seconds,
       iterations = kept + burnin, acceptance = NA)
}

# brms's cumulative probit, its draws in the common parameterisation
# (brms_standard_draws(): b_Intercept[1..K-1] for any K).
brms_fit <- function(d, formula) {
  rstan::rstan_options(boost_lib = "/usr/include")
  compile <- timed(suppressWarnings(brms::brm(formula, data = d,
                                              family = brms::cumulative("probit"),
                                              chains = 0, silent = 2, refresh = 0)))
  r <- timed(suppressWarnings(stats::update(compile$value, recompile = FALSE, chains = 1,
                                            iter = kept + burnin, warmup = burnin,
                                            seed = 14, refresh = 0, silent = 2)))
  K <- nlevels(d$y)
  m <- brms_standard_draws(as.matrix(r$value), covariates, common_names(K))
  list(draws = mcmc(in_common_order(m, K, intersect("var(g)", colnames(m)))),
       seconds = r$seconds, iterations = kept + burnin,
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
polr_diffs <- c()
sampler_label <- function(nm) {
  switch(nm, ours = "Quillomarex", ours_plain = "Quillomarex (expand = FALSE)", nm)
}
# Fit one data set with each of `samplers` (functions of the data; the
# first is ours, the reference of the agreement) and add its rows.
run_case <- function(data_set, d, samplers) {
  fits <- list()
  for (nm in names(samplers)) {
    fits[[nm]] <- samplers[[nm]](d)
    label <- sampler_label(nm)
    rows[[length(rows) + 1L]] <<- summarize_fit(label, data_set, fits[[nm]],
                                                if (nm != "ours") fits$ours)
    ess_detail[[paste(data_set, label)]] <<- round(effectiveSize(fits[[nm]]$draws))
  }
  fits
}
# our posterior means against MASS::polr's estimates in the common
# parameterisation: intercept -zeta[1], threshold k zeta[k] - zeta[1]
against_polr <- function(data_set, d, fit) {
  ml <- MASS::polr(y ~ x1 + x2 + x3 + x4, data = d, method = "probit")
  nms <- common_names(nlevels(d$y))
  m <- as.matrix(fit$draws)[, nms]
  polr_as_ours <- c(-ml$zeta[1], coef(ml)[covariates], ml$zeta[-1] - ml$zeta[1])
  polr_diffs[[data_set]] <<- max(abs(colMeans(m) - polr_as_ours) / apply(m, 2, sd))
}
fixed_formula <- y ~ x1 + x2 + x3 + x4
# the samplers that take fixed-effects data
fixed_samplers <- list(ours = function(d) ours(d, fixed_formula),
                       ours_plain = function(d) ours(d, fixed_formula, expand = FALSE))
if (have_mcmcpack) fixed_samplers$MCMCoprobit <- function(d) mcmcoprobit(d, fixed_formula)
if (have_brms) fixed_samplers$brms <- function(d) brms_fit(d, fixed_formula)
oprobit_tune <- c()

if ("standard" %in% cases) {
  std <- simulate_standard(10000L)
  fits <- run_case("standard", std, fixed_samplers)
  against_polr("standard", std, fits$ours)
  if (have_mcmcpack) oprobit_tune[["standard"]] <- fits$MCMCoprobit$tune
}

# A 7-point rating scale skewed to the top: the two lowest categories
# rare (about 2 % and 3 %), the thresholds unequally spaced.
layout_label <- "7 categories, skewed to the top"
if ("layout" %in% cases) {
  skewed <- simulate_standard(10000L, seed = 5, cuts = c(0, 0.65, 1.25, 1.95, 2.9, 4.1),
                              intercept = 3.3)
  cat("\n", layout_label, ", share of each category: ",
      paste(round(100 * prop.table(table(skewed$y)), 1), collapse = ", "), " %\n", sep = "")
  fits <- run_case(layout_label, skewed, fixed_samplers)
  against_polr(layout_label, skewed, fits$ours)
  if (have_mcmcpack) oprobit_tune[[layout_label]] <- fits$MCMCoprobit$tune
}

if ("random" %in% cases) {
  re <- simulate_standard(10000L, groups = 50, seed = 2)
  re_formula <- y ~ x1 + x2 + x3 + x4 + (1 | g)
  # the same inverse-gamma prior as MCMCglmm's (V = 1, nu = 0.002)
  re_samplers <- list(ours = function(d) ours(d, re_formula, prior_shape = 0.001,
                                              prior_scale = 0.001))
  if (have_mcmcglmm) re_samplers$MCMCglmm <- function(d) mcmcglmm(d, fixed_formula)
  if (have_brms) re_samplers$brms <- function(d) brms_fit(d, re_formula)
  invisible(run_case("random intercept", re, re_samplers))
}

if ("large" %in% cases) {
  large <- simulate_standard(100000L, seed = 4)
  large_samplers <- fixed_samplers[intersect(c("ours", "MCMCoprobit", "brms"), names(fixed_samplers))]
  invisible(run_case("standard, n = 10^5", large, large_samplers))
}

tab <- if (length(rows)) do.call(rbind, rows)
if (!is.null(tab)) {
  ratio_to <- function(data_set, peer) {
    a <- tab$min_ess_per_sec[tab$data == data_set & tab$sampler == "Quillomarex"]
    b <- tab$min_ess_per_sec[tab$data == data_set & tab$sampler == peer]
    if (length(b)) a / b else NA
  }
  tab$ours_over_this <- round(mapply(function(d, s) ratio_to(d, s), tab$data, tab$sampler), 1)

  cat("Side-by-side, one chain, one core,", kept, "kept draws after", burnin, "burn-in\n\n")
  print(tab, row.names = FALSE)
  cat("\n")
  for (nm in names(polr_diffs)) {
    cat(sprintf("Posterior means (Quillomarex, %s) against MASS::polr: largest |difference| %.3f posterior sd\n",
                nm, polr_diffs[[nm]]))
  }
  for (nm in names(oprobit_tune)) cat(sprintf("MCMCoprobit tuned to tune = %.4f (%s)\n", oprobit_tune[[nm]], nm))
  cat("\nEffective sample size per parameter:\n")
  for (nm in names(ess_detail)) cat(sprintf("  %-45s %s\n", nm, paste(names(ess_detail[[nm]]), ess_detail[[nm]], sep = " ", collapse = ", ")))

  cat("\nPosterior mean minus Quillomarex's, in posterior sd:\n")
  for (nm in names(mean_differences)) cat(sprintf("  %-45s %s\n", nm, paste(names(mean_differences[[nm]]), mean_differences[[nm]], collapse = ", ")))
}

# Cost per iteration against n.
# Ours up to n = 10^6, with the peak of R's heap during the fit beside the
# size of the data frame it fits.
cost <- NULL
if ("cost" %in% cases) {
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
  cat("\nMilliseconds per iteration against n:\n")
  print(round(cost, 3), row.names = FALSE)
}

if (is.na(out_dir)) {
  cat("\nonly some cases run: no files written (--out=DIR writes them to DIR)\n")
} else {
  written <- character()
  if (!is.null(cost)) {
    utils::write.csv(cost, file.path(out_dir, "peers-cost.csv"), row.names = FALSE)
    written <- c(written, "peers-cost.csv")
  }
  if (!is.null(tab)) {
    utils::write.csv(tab, file.path(out_dir, "peers-results.csv"), row.names = FALSE)
    md <- c("| data | sampler | s / 1000 iter | compile s | min ESS | slowest | min ESS/s | acceptance | max mean diff (sd) | ours / this |",
            "|---|---|---|---|---|---|---|---|---|---|",
            sprintf("| %s | %s | %.2f | %s | %d | %s | %.1f | %s | %s | %s |", tab$data, tab$sampler,
                    tab$sec_per_1000_iter, ifelse(is.na(tab$compile_sec), "", format(tab$compile_sec)),
                    as.integer(tab$min_ess), gsub("|", "\\|", tab$slowest, fixed = TRUE),
                    tab$min_ess_per_sec, format(tab$acceptance), format(tab$max_mean_diff_in_sd),
                    format(tab$ours_over_this)))
    writeLines(md, file.path(out_dir, "peers-results.md"))
    written <- c(written, "peers-results.csv", "peers-results.md")
  }
  if (!is.null(tab) || !is.null(cost)) {
    panels <- (!is.null(tab)) + (!is.null(cost))
    grDevices::png(file.path(out_dir, "peers.png"), width = if (panels == 2) 1250 else 800,
                   height = 520, res = 110)
    graphics::par(mfrow = c(1, panels))
    if (!is.null(tab)) {
      graphics::par(mar = c(5, 17, 3, 1))
      labels <- paste(tab$sampler, "-", tab$data)
      graphics::barplot(rev(tab$min_ess_per_sec), names.arg = rev(labels), horiz = TRUE,
                        las = 1, cex.names = 0.7, xlab = "minimum ESS per second",
                        main = "Minimum ESS per second")
    }
    if (!is.null(cost)) {
      graphics::par(mar = c(5, 5, 3, 1))
      yl <- range(unlist(cost[, c("Quillomarex_ms", "MCMCoprobit_ms")]), na.rm = TRUE)
      graphics::plot(cost$n, cost$Quillomarex_ms, log = "xy", type = "b", pch = 19,
                     ylim = yl, xlab = "observations n", ylab = "ms per iteration",
                     main = "Cost per iteration")
      if (have_mcmcpack) graphics::lines(cost$n, cost$MCMCoprobit_ms, type = "b", pch = 1, lty = 2)
      graphics::legend("topleft", c("Quillomarex", "MCMCoprobit"), pch = c(19, 1), lty = 1:2, bty = "n")
    }
    grDevices::dev.off()
    written <- c(written, "peers.png")
  }
  cat("\nwrote", file.path(out_dir, written), "\n")
}
