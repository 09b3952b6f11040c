# The calls of other packages on a fit, measured beside their peers:
#   part 1: emmeans of our fits against emmeans of ordinal's clm() and clmm()
#           fits of the same wine data, every mode, in posterior sds;
#   part 2: chains serially, on forked cores and through future
#           (multisession), wall time and whether the draws are identical;
#   part 3: kfold() against loo() of the same fit, and what it costs.
# Usage: Rscript bench/ecosystem.R [iter] [parts]   (defaults: 4000 "123")
args <- commandArgs(trailingOnly = TRUE)
iter <- if (length(args) >= 1) as.integer(args[1]) else 4000L
parts <- if (length(args) >= 2) args[2] else "123"
suppressPackageStartupMessages({
  library(Quillomarex)
  library(emmeans)
  library(ordinal)
})
options(quillomarex.warn_convergence = FALSE)
wine <- ordinal::wine

# The largest distance between our posterior means and the ML estimates,
# in posterior sds, over the rows of an emmeans table.
emm_gap <- function(ours, theirs) {
  draws <- as.matrix(coda::as.mcmc(ours))
  est <- summary(theirs)
  col <- intersect(names(est), c("emmean", "cumprob", "exc.prob", "prob", "mean.class"))[1L]
  max(abs(colMeans(draws) - est[[col]]) / apply(draws, 2, sd))
}

modes <- c("latent", "linear.predictor", "cum.prob", "exc.prob", "prob", "mean.class")
grid_formulas <- list(latent = ~ temp, linear.predictor = ~ cut | temp, cum.prob = ~ cut | temp,
              exc.prob = ~ cut | temp, prob = ~ rating | temp, mean.class = ~ temp)

if (grepl("1", parts)) {
  cat(sprintf("\n== Part 1: emmeans of wine fits, flat priors, 2 chains of %d kept ==\n", iter))
  rows <- list()
  for (link in c("probit", "logit")) {
    set.seed(11)
    fixed <- ordinal_mcmc(rating ~ temp + contact, data = wine, link = link, iter = iter,
                          burnin = 1000, chains = 2, verbose = FALSE)
    mixed <- ordinal_mcmc(rating ~ temp + contact + (1 | judge), data = wine, link = link,
                          iter = iter, burnin = 1000, chains = 2, verbose = FALSE)
    ml <- clm(rating ~ temp + contact, data = wine, link = link)
    mlm <- clmm(rating ~ temp + contact + (1 | judge), data = wine, link = link)
    for (mode in modes) {
      t0 <- proc.time()[["elapsed"]]
      ours <- emmeans(fixed, grid_formulas[[mode]], mode = mode)
      took <- proc.time()[["elapsed"]] - t0
      rows[[length(rows) + 1L]] <- data.frame(
        link = link, mode = mode,
        vs_clm = emm_gap(ours, emmeans(ml, grid_formulas[[mode]], mode = mode)),
        vs_clmm = emm_gap(emmeans(mixed, grid_formulas[[mode]], mode = mode),
                          emmeans(mlm, grid_formulas[[mode]], mode = mode)),
        seconds = took)
    }
  }
  print(do.call(rbind, rows), digits = 3, row.names = FALSE)
  cat("vs_clm, vs_clmm: max |posterior mean - ML estimate| / posterior sd over the table\n")
}

if (grepl("2", parts)) {
  cat("\n== Part 2: four chains of tasting with a random intercept ==\n")
  run <- function(...) {
    set.seed(21)
    t0 <- proc.time()[["elapsed"]]
    fit <- ordinal_mcmc(rating ~ temp + contact + (1 | judge), data = tasting, iter = iter,
                        burnin = 500, chains = 4, verbose = FALSE, ...)
    list(fit = fit, seconds = proc.time()[["elapsed"]] - t0)
  }
  serial <- run()
  forked <- run(cores = 4)
  old <- future::plan(future::multisession, workers = 4)
  through_future <- run(future = TRUE)
  future::plan(old)
  same <- function(a) identical(as.matrix(a$fit$draws), as.matrix(serial$fit$draws))
  print(data.frame(run = c("serial", "cores = 4", "future multisession (4)"),
                   seconds = c(serial$seconds, forked$seconds, through_future$seconds),
                   identical_to_serial = c(TRUE, same(forked), same(through_future))),
        digits = 3, row.names = FALSE)
}

if (grepl("3", parts)) {
  cat("\n== Part 3: kfold() against loo() on tasting with a random intercept ==\n")
  set.seed(31)
  fit <- ordinal_mcmc(rating ~ temp + contact + (1 | judge), data = tasting, iter = iter,
                      burnin = 500, chains = 2, verbose = FALSE)
  l <- loo::loo(fit)
  t0 <- proc.time()[["elapsed"]]
  cv <- loo::kfold(fit, K = 10)
  t_random <- proc.time()[["elapsed"]] - t0
  t0 <- proc.time()[["elapsed"]]
  cvg <- loo::kfold(fit, K = 6, group = "judge")
  t_grouped <- proc.time()[["elapsed"]] - t0
  print(data.frame(estimate = c("loo", "kfold K = 10", "kfold by judge, K = 6"),
                   elpd = c(l$estimates["elpd_loo", "Estimate"],
                            cv$estimates["elpd_kfold", "Estimate"],
                            cvg$estimates["elpd_kfold", "Estimate"]),
                   se = c(l$estimates["elpd_loo", "SE"], cv$estimates["elpd_kfold", "SE"],
                          cvg$estimates["elpd_kfold", "SE"]),
                   seconds = c(NA, t_random, t_grouped)),
        digits = 4, row.names = FALSE)
}
