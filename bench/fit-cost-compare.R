# Two installs of the package side by side: bench/fit-cost.R run in
# alternation under each library, and the median seconds per 1000
# iterations of each case with their ratio.  For a refactor, the speed
# before and after in one run.
#   Rscript bench/fit-cost-compare.R LIB_BEFORE LIB_AFTER [runs]
args <- commandArgs(TRUE)
if (length(args) < 2L) stop("usage: Rscript bench/fit-cost-compare.R LIB_BEFORE LIB_AFTER [runs]")
runs <- if (length(args) >= 3L) as.integer(args[3]) else 5L
script <- file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                    "fit-cost.R")
one_run <- function(lib) {
  csv <- tempfile(fileext = ".csv")
  status <- system2(file.path(R.home("bin"), "Rscript"), c(script, "quick"),
                    env = c(paste0("R_LIBS=", lib), paste0("FIT_COST_CSV=", csv)),
                    stdout = FALSE)
  if (status != 0L) stop("bench/fit-cost.R failed under ", lib)
  utils::read.csv(csv)
}
results <- list(before = list(), after = list())
for (r in seq_len(runs)) {
  results$before[[r]] <- one_run(args[1])
  results$after[[r]] <- one_run(args[2])
}
median_of <- function(list_of_tables) {
  apply(sapply(list_of_tables, `[[`, "sec_per_1000_iter"), 1, stats::median)
}
tab <- results$before[[1]][c("case", "n")]
tab$before <- median_of(results$before)
tab$after <- median_of(results$after)
tab$after_over_before <- round(tab$after / tab$before, 3)
cat(sprintf("Seconds per 1000 iterations, medians of %d alternating runs\n", runs))
print(tab, row.names = FALSE)
