# The logit link side by side, one chain and one core each.
#   Rscript bench/logit.R        (writes bench/logit-results.csv)
# Data: the standard data of bench/peers.R (n = 10^4, intercept and 4
# covariates, 5 categories) with logistic residuals, with and without a
# random intercept over 50 groups.  Reported:
#  - posterior means against MASS::polr(method = "logistic") (fixed effects,
#    largest |difference| in posterior sds);
#  - ms per iteration of the logit link against the normal link on the same
#    data: 5 runs of each with one seed, the two links alternating so that
#    both see the same state of a shared machine; each link's median, and
#    the median of the 5 ratios;
#  - min ESS per second of sampling against brms cumulative("logit") (Stan's
#    NUTS, compile time apart), with the same priors: flat on the fixed
#    effects and the thresholds, half-t(3, 1) on the sd of the random
#    intercept; and the agreement of the posterior means in Monte Carlo
#    standard errors.
suppressPackageStartupMessages({
  library(Quillomarex)
  library(coda)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "simulate.R"))
have_brms <- requireNamespace("brms", quietly = TRUE)
out_dir <- if (dir.exists("bench")) "bench" else "."
kept <- 4000L
burnin <- 1000L
names_std <- c("(Intercept)", paste0("x", 1:4), "2|3", "3|4", "4|5")

timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}
# Both links on the same data, alternating, `repeats` runs each.
ours_pair <- function(d, formula, repeats = 5L) {
  fit <- function(link) {
    timed({
      set.seed(21)
      ordinal_mcmc(formula, data = d, link = link, iter = kept, burnin = burnin,
                   chains = 1, verbose = FALSE)
    })
  }
  runs <- lapply(seq_len(repeats), function(r) list(logit = fit("logit"), normal = fit("normal")))
  seconds <- function(link) vapply(runs, function(r) r[[link]]$seconds, 0)
  one <- function(link) {
    list(draws = as.mcmc(runs[[1]][[link]]$value), seconds = stats::median(seconds(link)))
  }
  list(logit = one("logit"), normal = one("normal"),
       ratio = stats::median(seconds("logit") / seconds("normal")))
}

# brms's cumulative logit, its draws in the common parameterisation
# (brms_standard_draws()).
brms_logit <- function(d, formula) {
  rstan::rstan_options(boost_lib = "/usr/include")
  priors <- brms::set_prior("", class = "Intercept")
  if ("g" %in% all.vars(formula)) priors <- priors + brms::set_prior("student_t(3, 0, 1)", class = "sd")
  compile <- timed(suppressWarnings(brms::brm(formula, data = d, family = brms::cumulative("logit"),
                                              prior = priors, chains = 0, silent = 2,
                                              refresh = 0)))
  r <- timed(suppressWarnings(stats::update(compile$value, recompile = FALSE, chains = 1,
                                            iter = kept + burnin, warmup = burnin,
                                            seed = 22, refresh = 0, silent = 2)))
  m <- brms_standard_draws(as.matrix(r$value), paste0("x", 1:4), names_std)
  # sampling time alone, as Stan reports it (warm-up and sampling)
  sampling <- sum(rstan::get_elapsed_time(r$value$fit))
  list(draws = mcmc(m), seconds = sampling, compile_seconds = compile$seconds)
}

rows <- list()
row <- function(data, sampler, f, ref = NULL) {
  ess <- effectiveSize(f$draws)
  m <- as.matrix(f$draws)
  agree <- NA
  if (!is.null(ref)) {
    r <- as.matrix(ref$draws)
    common <- intersect(colnames(m), colnames(r))
    se <- sqrt(apply(m[, common], 2, var) / ess[common] +
                 apply(r[, common], 2, var) / effectiveSize(ref$draws)[common])
    agree <- max(abs(colMeans(m[, common]) - colMeans(r[, common])) / se)
  }
  rows[[length(rows) + 1L]] <<- data.frame(
    data = data, sampler = sampler,
    ms_per_iter = round(1000 * f$seconds / (kept + burnin), 2),
    min_ess = round(min(ess)), slowest = names(which.min(ess)),
    min_ess_per_sec = round(min(ess) / f$seconds, 1),
    max_mean_diff_mcse = round(agree, 2), stringsAsFactors = FALSE)
}

std <- simulate_standard(10000L, errors = stats::rlogis)
pair_std <- ours_pair(std, y ~ x1 + x2 + x3 + x4)
fit_logit <- pair_std$logit
fit_normal <- pair_std$normal
ml <- MASS::polr(y ~ x1 + x2 + x3 + x4, data = std, method = "logistic")
m <- as.matrix(fit_logit$draws)
polr_as_ours <- c(-ml$zeta[1], coef(ml), ml$zeta[-1] - ml$zeta[1])
polr_diff <- max(abs(colMeans(m)[names_std] - polr_as_ours) / apply(m[, names_std], 2, sd))
row("standard, logistic", "Quillomarex logit", fit_logit)
row("standard, logistic", "Quillomarex normal", fit_normal)
if (have_brms) {
  b <- brms_logit(std, y ~ x1 + x2 + x3 + x4)
  row("standard, logistic", "brms cumulative(logit)", b, fit_logit)
}

re <- simulate_standard(10000L, groups = 50, seed = 2, errors = stats::rlogis)
pair_re <- ours_pair(re, y ~ x1 + x2 + x3 + x4 + (1 | g))
re_logit <- pair_re$logit
re_normal <- pair_re$normal
row("random intercept, logistic", "Quillomarex logit", re_logit)
row("random intercept, logistic", "Quillomarex normal", re_normal)
if (have_brms) {
  b_re <- brms_logit(re, y ~ x1 + x2 + x3 + x4 + (1 | g))
  row("random intercept, logistic", "brms cumulative(logit)", b_re, re_logit)
}

tab <- do.call(rbind, rows)
cat("The logit link, one chain, one core,", kept, "kept draws after", burnin, "burn-in\n\n")
print(tab, row.names = FALSE)
cat(sprintf("\nlogit / normal ms per iteration, median of the paired runs' ratios: %.2f (standard), %.2f (random intercept)\n",
            pair_std$ratio, pair_re$ratio))
cat(sprintf("Posterior means (logit, standard data) against MASS::polr(method = \"logistic\"): largest |difference| %.3f posterior sd\n",
            polr_diff))
if (have_brms) {
  ratio <- function(data) {
    x <- tab[tab$data == data, ]
    x$min_ess_per_sec[x$sampler == "Quillomarex logit"] /
      x$min_ess_per_sec[x$sampler == "brms cumulative(logit)"]
  }
  cat(sprintf("min ESS/s, ours over brms: %.1f (standard), %.1f (random intercept); brms compile %.0f s and %.0f s\n",
              ratio("standard, logistic"), ratio("random intercept, logistic"),
              b$compile_seconds, b_re$compile_seconds))
}
utils::write.csv(tab, file.path(out_dir, "logit-results.csv"), row.names = FALSE)
