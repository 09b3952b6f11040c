# A two-trait animal model at national size: calving ease (ordinal, three
# categories) and birth weight (Gaussian) with correlated breeding values
# (h2 0.2 and 0.35, genetic correlation 0.4, residual correlation 0.3) on
# a simulated pedigree of `animals` animals (bench/simulate.R's yearly
# cohorts), a record of both traits on 90 % of the animals after the
# founders (weight missing on a tenth of them), parity as the fixed
# effect.  The location move draws the effects of both traits by
# conjugate gradients (solver = "iterative"); the script runs the sampler's
# sweep itself, as a chain does, and prints the seconds of each move per
# iteration (median over the iterations after a warm-up), the
# conjugate-gradient steps per solve and the peak memory of the process
# (VmHWM of /proc/self/status, after the simulation's, and R's own from
# gc()).
#   nice Rscript bench/multi-trait-national.R [animals] [iterations] [warm-up]
#   (defaults 300 000 animals, 10 iterations after 3 of warm-up)
suppressPackageStartupMessages(library(Quillomarex))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "simulate.R"))
ns <- asNamespace("Quillomarex")
args <- commandArgs(TRUE)
animals <- if (length(args) >= 1L) as.integer(args[1]) else 300000L
iters <- if (length(args) >= 2L) as.integer(args[2]) else 10L
warm <- if (length(args) >= 3L) as.integer(args[3]) else 3L
now <- function() as.double(Sys.time())

peak_memory <- function() {
  status <- readLines("/proc/self/status")
  kb <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE)))
  kb / 2^20
}

simulate_national <- function(n, seed = 1) {
  ped <- simulate_pedigree(n, seed)$pedigree
  set.seed(seed)
  h2 <- c(0.2, 0.35)
  cg <- 0.4 * sqrt(h2[1] * h2[2])
  G <- matrix(c(h2[1], cg, cg, h2[2]), 2)
  cr <- 0.3 * sqrt((1 - h2[1]) * (1 - h2[2]))
  R <- matrix(c(1 - h2[1], cr, cr, 1 - h2[2]), 2)
  bv <- simulate_correlated_values(ped, G)
  s <- match(ped$sire, ped$animal)
  rec <- which(!is.na(s) & stats::runif(nrow(ped)) < 0.9)
  dat <- data.frame(animal = ped$animal[rec], parity = factor(sample(1:3, length(rec), TRUE)))
  res <- matrix(stats::rnorm(2 * length(rec)), ncol = 2) %*% chol(R)
  dat$ease <- cut(0.3 * (dat$parity != "1") + bv[rec, 1] + res[, 1], c(-Inf, 0, 0.8, Inf),
                  labels = c("easy", "assisted", "hard"), ordered_result = TRUE)
  dat$weight <- 40 + 2 * (dat$parity != "1") + 5 * (bv[rec, 2] + res[, 2])
  dat$weight[sample(nrow(dat), round(0.1 * nrow(dat)))] <- NA
  list(data = dat, ped = ped)
}

# the peak resident memory from here on, without the simulation's own
# (writing 5 to clear_refs resets VmHWM, Linux 4.0 and later)
reset_peak <- function() {
  invisible(gc(reset = TRUE))
  tryCatch({
    cat("5", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE)
}

t0 <- now()
sim <- simulate_national(animals)
t1 <- now()
cat(sprintf("%d animals, %d records; simulated in %.0f s (peak memory %.2f GB)\n", nrow(sim$ped),
            nrow(sim$data), t1 - t0, peak_memory()))
reset <- reset_peak()
f <- list(ease ~ parity + (1 |g| animal), weight ~ parity + (1 |g| animal))
model <- ns$multi_trait_model(ns$multi_trait_formulas(f), sim$data,
                              priors = ns$model_priors(sd = ns$half_t()),
                              pedigree = list(animal = sim$ped))
model <- ns$prepare_multi_trait(model, solver = "iterative")
t2 <- now()
cat(sprintf("model and solver built in %.0f s (%d location parameters; penalty %d entries, design %d entries)\n",
            t2 - t1, model$p + model$q, length(model$sampler$solver$pattern$matrix@x),
            length(model$sampler$solver$rows$entries)))
stopifnot(inherits(model$sampler$solver, "mt_iterative_solver"))
cat(sprintf("peak memory of the building: %.2f GB (VmHWM%s)\n", peak_memory(),
            if (reset) "" else ", the simulation's included"))
reset <- reset_peak()

set.seed(2)
sweep <- ns$multi_trait_sweep(model, TRUE)
state <- ns$multi_trait_state(model, 1L, 1L, warm)
state$iteration <- 1L
state <- ns$mt_move_liabilities(state, model, TRUE)
times <- matrix(NA_real_, warm + iters, length(sweep), dimnames = list(NULL, names(sweep)))
steps <- integer(warm + iters)
for (i in seq_len(warm + iters)) {
  state$iteration <- i
  before <- if (is.null(state$cg)) 0 else state$cg[["steps"]]
  for (m in names(sweep)) {
    a <- now()
    state <- sweep[[m]](state, model)
    times[i, m] <- now() - a
  }
  steps[i] <- state$cg[["steps"]] - before
}
kept <- warm + seq_len(iters)
per_move <- apply(times[kept, , drop = FALSE], 2, stats::median)
cat(sprintf("\nseconds per iteration (median of %d after %d of warm-up): %.3f\n", iters, warm,
            stats::median(rowSums(times[kept, , drop = FALSE]))))
print(round(per_move, 3))
cat(sprintf("conjugate-gradient steps per solve: median %.0f (range %d-%d); unconverged solves %d; largest residual %.2g\n",
            stats::median(steps[kept]), min(steps[kept]), max(steps[kept]),
            as.integer(state$cg[["unconverged"]]), state$cg[["residual"]]))
g <- gc()
cat(sprintf("peak memory: %.2f GB (VmHWM%s); R's largest heap %.2f GB (gc, the same)\n", peak_memory(),
            if (reset) ", of the sampling" else ", the simulation's and building's included",
            sum(g[, ncol(g)]) / 1024))
cat(sprintf("var(animal) %s, R %s\n", paste(format(diag(state$sigma[[1]]), digits = 3), collapse = " "),
            paste(format(state$R[lower.tri(state$R, TRUE)], digits = 3), collapse = " ")))
