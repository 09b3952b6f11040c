# What checkpoints cost a run: elapsed seconds of the random-intercept
# benchmark fit (n = 1e4, 4 covariates, 500 levels, one chain) without a
# checkpoint, with one at the default interval (60 s) and with one every
# second, in runs that alternate so that a slow spell of a shared machine
# falls on all three alike.  Prints the median of each (elapsed, and the
# process's CPU time, which other work on a shared machine disturbs less),
# the ratios to the run without a checkpoint, the time and size of one
# snapshot and what that time is as a share of the default interval.
#   Rscript bench/checkpoint.R [quick]
suppressPackageStartupMessages(library(Quillomarex))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "simulate.R"))
quick <- length(commandArgs(TRUE)) && commandArgs(TRUE)[1] == "quick"
repeats <- if (quick) 3L else 5L
iterations <- if (quick) 400L else 900L

d <- simulate_standard(1e4, groups = 500)
f <- y ~ x1 + x2 + x3 + x4 + (1 | g)
configs <- list(
  none = list(),
  default_60s = list(checkpoint = "default"),
  every_1s = list(checkpoint = "every", checkpoint_every = 1)
)

one_run <- function(config) {
  args <- config
  dir <- NULL
  if (!is.null(args$checkpoint)) {
    dir <- tempfile("bench-checkpoint-")
    args$checkpoint <- dir
  }
  on.exit(if (!is.null(dir)) unlink(dir, recursive = TRUE))
  set.seed(3)
  t <- system.time(do.call(ordinal_mcmc, c(list(f, data = d, iter = iterations, burnin = 100,
                                               chains = 1, verbose = FALSE), args)))
  c(elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}

elapsed <- cpu <- matrix(NA_real_, repeats, length(configs),
                         dimnames = list(NULL, names(configs)))
for (r in seq_len(repeats)) {
  # the order of the three rotates from one repeat to the next
  for (k in (seq_along(configs) + r - 2L) %% length(configs) + 1L) {
    t <- one_run(configs[[k]])
    elapsed[r, k] <- t[["elapsed"]]
    cpu[r, k] <- t[["cpu"]]
  }
}
med <- apply(elapsed, 2, stats::median)
med_cpu <- apply(cpu, 2, stats::median)

# one snapshot of this fit's chain, written as the chains write it
dir <- tempfile("bench-checkpoint-")
set.seed(3)
invisible(ordinal_mcmc(f, data = d, iter = iterations, burnin = 100, chains = 1,
                       verbose = FALSE, checkpoint = dir))
snap <- Quillomarex:::read_snapshot(file.path(dir, "chain-1.rds"))
write_s <- stats::median(replicate(10, system.time(
  Quillomarex:::write_atomically(snap, file.path(dir, "chain-1.rds")))[["elapsed"]]))
size_mb <- file.size(file.path(dir, "chain-1.rds")) / 2^20
unlink(dir, recursive = TRUE)

cat(sprintf("Checkpoint cost, random-intercept fit (n = 1e4, 500 levels, %d iterations, 1 chain), median of %d alternating runs\n",
            iterations + 100L, repeats))
print(data.frame(checkpoint = names(med), elapsed_s = round(med, 2),
                 elapsed_ratio = round(med / med[["none"]], 4),
                 cpu_s = round(med_cpu, 2), cpu_ratio = round(med_cpu / med_cpu[["none"]], 4),
                 row.names = NULL), row.names = FALSE)
cat(sprintf("one snapshot: %.1f MB, written in %.3f s (median of 10): %.3f %% of the default 60 s interval\n",
            size_mb, write_s, 100 * write_s / 60))
