# Threshold animal models on simulated pedigrees (bench/simulate.R:
# overlapping generations, sires used many times, 4 categories, h2 = 0.2,
# a herd-year-season effect).  Each fit runs in its own R process, so that
# the peak memory reported (VmHWM of /proc/self/status) is that fit's.
#
#   Rscript bench/pedigree.R [iter] [burnin] [sizes...]
#       default: 1000 200 3000 30000
#   Rscript bench/pedigree.R 1000 200 3000 30000 150000
#   Rscript bench/pedigree.R national [iter] [burnin]   (default 1000 200)
# Every size is fitted on both pedigree shapes of simulate_pedigree():
# "cohorts" (yearly cohorts of at most 2000 animals, 75 of them at 150 000
# animals) and "shallow" (a base and six cohorts).  `national` fits 1.5 x
# 10^6 animals of the shallow shape (about 835 000 records).  The table is
# printed and written to bench/pedigree-results.csv.
#
# Per fit: seconds before sampling starts (model, relationship matrix and
# sampler set-up), seconds per 1000 iterations, peak memory, ESS of
# var(animal) (coda::effectiveSize) and ESS per second of the whole fit,
# and h2 (posterior mean and 95% interval) against the truth.  Fits: the
# default half-t prior on sd(animal) (drawn by parameter expansion, whose
# working multiplier scales all the term's effects jointly with its
# variance), the inverse-gamma prior (effects and variance drawn in turn),
# and MCMCglmm (family "threshold", its inverseA(), parameter-expanded
# priors) up to 30 000 animals (at most 600 iterations beyond 5000, where
# an iteration takes it seconds).  From 1000 animals the location move
# draws the pedigree term (with the fixed effects) and the herd-year-seasons
# as two blocks; "half_t_joint" is the same fit with one joint draw.  The
# pedigree block is drawn through its Cholesky factor below 100 000 animals
# and by conjugate gradients from there ("half_t", the automatic choice);
# "half_t_iterative" and "half_t_factor" force one or the other, to compare
# them (cg_steps: conjugate-gradient steps per solve; var_animal and mcse:
# its posterior mean and Monte Carlo error).
#   Rscript bench/pedigree.R one <size> <fit> <iter> <burnin> [seed] [shape]   (one fit)
#   Rscript bench/pedigree.R setup <size>   (set-up time and memory only)
#   Rscript bench/pedigree.R sire [iter] [burnin] [seeds] [brms]
#       default: 10000 1000 3; a sire model with a pedigree (sire_fits())
args <- commandArgs(TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
suppressPackageStartupMessages({
  library(Quillomarex)
  library(coda)
})
source(file.path(dirname(script), "simulate.R"))

peak_mb <- function() {
  status <- readLines("/proc/self/status")
  kb <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
  round(kb / 1024)
}

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

interval <- function(x) {
  q <- stats::quantile(x, c(0.025, 0.975))
  sprintf("%.3f [%.3f, %.3f]", mean(x), q[1], q[2])
}

one_fit <- function(size, fit, iter, burnin, seed = 1, shape = "cohorts") {
  sim <- simulate_pedigree(size, seed = seed, shape = shape)
  d <- sim$data
  steps <- NA_real_
  if (fit == "MCMCglmm") {
    suppressPackageStartupMessages(library(MCMCglmm))
    ped <- sim$pedigree
    ped <- data.frame(animal = ped$animal, dam = ped$dam, sire = ped$sire)
    setup <- elapsed(ainv <- MCMCglmm::inverseA(ped)$Ainv)
    prior <- list(R = list(V = 1, fix = 1),
                  G = list(G1 = list(V = 1, nu = 1, alpha.mu = 0, alpha.V = 1),
                           G2 = list(V = 1, nu = 1, alpha.mu = 0, alpha.V = 1)))
    d$animal <- factor(d$animal, levels = rownames(ainv))
    set.seed(1)
    total <- elapsed(m <- MCMCglmm::MCMCglmm(y ~ 1, random = ~ animal + hys, data = d,
                                             family = "threshold", ginverse = list(animal = ainv),
                                             prior = prior, nitt = iter + burnin, burnin = burnin,
                                             thin = 1, verbose = FALSE, pr = FALSE))
    va <- as.vector(m$VCV[, "animal"])
    h2 <- va / rowSums(m$VCV)
  } else {
    prior <- if (fit == "inverse_gamma") ordinal_prior(sd = inverse_gamma(1, 1)) else ordinal_prior()
    # the location move's blocks left out: one joint draw of all effects
    if (fit == "half_t_joint") {
      utils::assignInNamespace("location_block_min", Inf, "Quillomarex")
    }
    # the location move's solver: conjugate gradients or the factor, or
    # the automatic choice
    solver <- switch(fit, half_t_iterative = "iterative", half_t_factor = "factor", "auto")
    setup <- elapsed(model <- Quillomarex:::prepare_sampler(Quillomarex:::ordinal_model(
      y ~ 1 + (1 | hys) + (1 | animal), d, pedigree = list(animal = sim$pedigree)),
      solver = solver))
    rm(model)
    gc()
    set.seed(1)
    total <- elapsed(m <- ordinal_mcmc(y ~ 1 + (1 | hys) + (1 | animal), data = d,
                                       pedigree = list(animal = sim$pedigree), prior = prior,
                                       solver = solver,
                                       iter = iter, burnin = burnin, chains = 1,
                                       verbose = FALSE))
    va <- as.vector(as.matrix(m$draws)[, "var(animal)"])
    h2 <- variance_ratio(m, "animal", draws = TRUE)
    if (!is.null(m$solver)) steps <- round(m$solver$steps_per_solve, 1)
  }
  ess <- coda::effectiveSize(va)
  data.frame(animals = size, shape = shape, records = nrow(d), seed = seed, fit = fit,
             iter = iter, burnin = burnin, cg_steps = steps,
             setup_s = round(setup, 2), s_per_1000 = round(1000 * (total - setup) / (iter + burnin), 1),
             peak_mb = peak_mb(), ess_var_animal = round(ess, 1),
             # posterior mean of var(animal) and its Monte Carlo error, to
             # compare solvers
             var_animal = signif(mean(va), 4), mcse = signif(stats::sd(va) / sqrt(ess), 2),
             ess_per_s = signif(ess / total, 3), h2 = interval(h2), h2_true = round(sim$h2, 3))
}

# The sire model of pedigreemm's `mastitis` data: 1675 cows of 38 sires
# in 41 herds, the sires related through `pedSires` (352 sires, 314 of them
# ancestors without daughters in the data).  The response is the number of
# clinical mastitis cases of a lactation (NCM, 0 to 6) cut into 0, 1 and 2
# or more (1491, 134 and 50 cows), an ordinal trait of three categories;
# the model y ~ 1 + (1 | herd) + (1 | sire), A^-1 of the sires from
# pedigreemm's getAInv().  Fits, each once per seed and in turn so that the
# machine's load falls on all alike: ours with the default half-t(3, 1)
# prior on every sd; MCMCglmm (family "threshold", residual variance fixed
# at 1, parameter-expanded priors V = 1, nu = 1, alpha.mu = 0, alpha.V = 1);
# and with `brms` in the arguments, brms (cumulative probit, student_t(3, 0,
# 1) priors on the sds, sire effects through gr(sire, cov = A)), timed on
# Stan's own sampling time without compiling.  Printed per fit: the medians
# over the seeds of the seconds per 1000 iterations (burn-in included), of
# the ESS of var(sire) and of its ESS per second of the whole fit.
sire_data <- function() {
  suppressPackageStartupMessages(library(pedigreemm))
  d <- get("mastitis", envir = asNamespace("pedigreemm"))
  ped <- get("pedSires", envir = asNamespace("pedigreemm"))
  d$y <- factor(pmin(d$NCM, 2), levels = 0:2, ordered = TRUE)
  ainv <- methods::as(methods::as(suppressWarnings(pedigreemm::getAInv(ped)), "generalMatrix"),
                      "CsparseMatrix")
  dimnames(ainv) <- list(ped@label, ped@label)
  d$sire <- factor(d$sire, levels = ped@label)
  list(data = d, ainv = ainv)
}

sire_fit <- function(fit, sd, iter, burnin, seed) {
  d <- sd$data
  if (fit == "Quillomarex") {
    set.seed(seed)
    total <- elapsed(m <- ordinal_mcmc(y ~ 1 + (1 | herd) + (1 | sire), data = d,
                                       ainv = list(sire = sd$ainv), iter = iter, burnin = burnin,
                                       chains = 1, verbose = FALSE))
    v <- as.vector(as.matrix(m$draws)[, "var(sire)"])
  } else if (fit == "MCMCglmm") {
    suppressPackageStartupMessages(library(MCMCglmm))
    prior <- list(R = list(V = 1, fix = 1),
                  G = list(G1 = list(V = 1, nu = 1, alpha.mu = 0, alpha.V = 1),
                           G2 = list(V = 1, nu = 1, alpha.mu = 0, alpha.V = 1)))
    d$yc <- as.integer(d$y)
    set.seed(seed)
    total <- elapsed(m <- MCMCglmm::MCMCglmm(yc ~ 1, random = ~ herd + sire, data = d,
                                             family = "threshold", ginverse = list(sire = sd$ainv),
                                             prior = prior, nitt = iter + burnin, burnin = burnin,
                                             thin = 1, verbose = FALSE, pr = FALSE))
    v <- as.vector(m$VCV[, "sire"])
  } else {
    rstan::rstan_options(boost_lib = "/usr/include")
    A <- as.matrix(solve(sd$ainv))
    dimnames(A) <- dimnames(sd$ainv)
    priors <- brms::set_prior("student_t(3, 0, 1)", class = "sd")
    if (is.null(sd$brms)) {
      sd$brms <- suppressWarnings(brms::brm(y ~ 1 + (1 | herd) + (1 | gr(sire, cov = A)), data = d,
                                            data2 = list(A = A),
                                            family = brms::cumulative("probit"), prior = priors,
                                            chains = 0, silent = 2, refresh = 0))
    }
    m <- suppressWarnings(stats::update(sd$brms, recompile = FALSE, chains = 1,
                                        iter = iter + burnin, warmup = burnin, seed = seed,
                                        refresh = 0, silent = 2))
    total <- sum(rstan::get_elapsed_time(m$fit))
    v <- as.vector(as.matrix(m)[, "sd_sire__Intercept"])^2
  }
  ess <- coda::effectiveSize(v)
  data.frame(fit = fit, seed = seed, iter = iter, burnin = burnin,
             s_per_1000 = 1000 * total / (iter + burnin), ess_var_sire = ess,
             ess_per_s = ess / total, mean_var_sire = mean(v))
}

sire_fits <- function(iter, burnin, seeds, brms) {
  sd <- sire_data()
  fits <- c("Quillomarex", "MCMCglmm", if (brms) "brms")
  if (brms) {
    # compiled once, before the timed runs
    rstan::rstan_options(boost_lib = "/usr/include")
    A <- as.matrix(solve(sd$ainv))
    dimnames(A) <- dimnames(sd$ainv)
    sd$brms <- suppressWarnings(brms::brm(y ~ 1 + (1 | herd) + (1 | gr(sire, cov = A)),
                                          data = sd$data, data2 = list(A = A),
                                          family = brms::cumulative("probit"),
                                          prior = brms::set_prior("student_t(3, 0, 1)", class = "sd"),
                                          chains = 0, silent = 2, refresh = 0))
  }
  runs <- list()
  for (seed in seq_len(seeds)) {
    for (fit in fits) runs[[length(runs) + 1L]] <- sire_fit(fit, sd, iter, burnin, seed)
  }
  runs <- do.call(rbind, runs)
  options(width = 200)
  print(runs, row.names = FALSE, digits = 4)
  med <- do.call(rbind, lapply(split(runs, factor(runs$fit, fits)), function(r) {
    data.frame(fit = r$fit[1], seeds = nrow(r), s_per_1000 = stats::median(r$s_per_1000),
               ess_var_sire = stats::median(r$ess_var_sire),
               ess_per_s = stats::median(r$ess_per_s), mean_var_sire = mean(r$mean_var_sire))
  }))
  ref <- med$fit == "MCMCglmm"
  med$time_vs_MCMCglmm <- med$s_per_1000 / med$s_per_1000[ref]
  med$ess_per_s_vs_MCMCglmm <- med$ess_per_s / med$ess_per_s[ref]
  cat(sprintf("\nMedians over %d seeds (%d iterations after %d of burn-in):\n", seeds, iter, burnin))
  print(med, row.names = FALSE, digits = 3)
}

if (length(args) && args[1] == "sire") {
  sire_fits(iter = if (length(args) >= 2) as.integer(args[2]) else 10000L,
            burnin = if (length(args) >= 3) as.integer(args[3]) else 1000L,
            seeds = if (length(args) >= 4) as.integer(args[4]) else 3L,
            brms = "brms" %in% args)
} else if (length(args) && args[1] == "setup") {
  size <- as.numeric(args[2])
  sim <- simulate_pedigree(size)
  gc(reset = TRUE)
  before <- peak_mb()
  t_ainv <- elapsed(ainv <- pedigree_ainv(sim$pedigree))
  t_setup <- elapsed(model <- Quillomarex:::prepare_sampler(Quillomarex:::ordinal_model(
    y ~ 1 + (1 | hys) + (1 | animal), sim$data, ainv = list(animal = ainv))))
  cat(sprintf("%d animals, %d records: pedigree_ainv %.2f s, model set-up %.2f s, peak %d MB (%d MB before)\n",
              size, nrow(sim$data), t_ainv, t_setup, peak_mb(), before))
} else if (length(args) && args[1] == "one") {
  r <- one_fit(as.numeric(args[2]), args[3], as.integer(args[4]), as.integer(args[5]),
               if (length(args) >= 6) as.integer(args[6]) else 1L,
               if (length(args) >= 7) args[7] else "cohorts")
  utils::write.csv(r, stdout(), row.names = FALSE)
} else {
  national <- length(args) && args[1] == "national"
  if (national) args <- args[-1]
  iter <- if (length(args) >= 1) as.integer(args[1]) else 1000L
  burnin <- if (length(args) >= 2) as.integer(args[2]) else 200L
  sizes <- if (national) 1.5e6 else if (length(args) >= 3) as.numeric(args[-(1:2)]) else c(3000, 30000)
  rows <- list()
  for (size in sizes) for (shape in if (national) "shallow" else c("cohorts", "shallow")) {
    iterative <- size >= Quillomarex:::iterative_min_levels
    fits <- c("half_t",
              if (!national) (if (iterative) "half_t_factor" else "half_t_iterative"),
              if (size < Quillomarex:::location_block_min) "inverse_gamma",
              if (size <= 30000 && requireNamespace("MCMCglmm", quietly = TRUE)) "MCMCglmm")
    for (fit in fits) {
      # MCMCglmm's iterations take seconds beyond a few thousand animals
      n_iter <- if (fit == "MCMCglmm" && size > 5000) min(iter, 600L) else iter
      n_burnin <- if (fit == "MCMCglmm" && size > 5000) min(burnin, 200L) else burnin
      out <- system2(file.path(R.home("bin"), "Rscript"),
                     c(script, "one", format(size, scientific = FALSE), fit, n_iter, n_burnin,
                       1, shape),
                     stdout = TRUE, stderr = FALSE)
      r <- utils::read.csv(text = out)
      print(r, row.names = FALSE)
      rows[[length(rows) + 1L]] <- r
    }
  }
  all <- do.call(rbind, rows)
  options(width = 200)
  cat("\n")
  print(all, row.names = FALSE)
  out_dir <- if (dir.exists("bench")) "bench" else "."
  utils::write.csv(all, file.path(out_dir, if (national) "pedigree-national.csv" else "pedigree-results.csv"),
                   row.names = FALSE)
}
