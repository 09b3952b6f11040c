# Memory and time of what grows with the data: predict() summaries over many
# observations and draws, and the random effects kept by a fit with many
# levels.  Prints seconds and the peak of R's heap (gc's "max used") above
# what was in use before each step.
#   Rscript bench/memory.R [quick]
suppressPackageStartupMessages(library(Quillomarex))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "simulate.R"))
quick <- length(commandArgs(TRUE)) && commandArgs(TRUE)[1] == "quick"

peak_of <- function(expr) {
  base <- sum(gc(reset = TRUE)[, 2])
  t <- system.time(value <- force(expr))[["elapsed"]]
  peak <- sum(gc()[, 6]) - base
  list(value = value, seconds = round(t, 1), peak_mb = round(peak))
}

# a fit to predict from: its draws are what predict() sweeps over
n_fit <- 2000
d <- simulate_standard(n_fit, groups = 50)
draws <- if (quick) 1000L else 4000L
set.seed(1)
fit <- ordinal_mcmc(y ~ x1 + x2 + x3 + x4 + (1 | g), data = d, iter = draws / 2,
                    burnin = 200, chains = 2, verbose = FALSE)
rows <- list()
for (n_new in if (quick) c(1e4, 1e5) else c(1e4, 1e5)) {
  new <- simulate_standard(n_new, groups = 50, seed = 2)
  for (type in c("prob", "class")) {
    r <- peak_of(predict(fit, new, type = type))
    rows[[length(rows) + 1L]] <- data.frame(what = sprintf("predict(type = \"%s\")", type),
                                            observations = n_new, draws = draws,
                                            seconds = r$seconds, peak_mb = r$peak_mb)
  }
}
# random effects of many levels: posterior means and sds are kept, draws not
q <- if (quick) 2e4 else 1e5
dq <- simulate_standard(2 * q, groups = q)
r <- peak_of(ordinal_mcmc(y ~ x1 + (1 | g), data = dq, iter = 200, burnin = 0, chains = 1,
                          verbose = FALSE))
rows[[length(rows) + 1L]] <- data.frame(what = sprintf("fit with %g levels, 200 draws", q),
                                        observations = 2 * q, draws = 200,
                                        seconds = r$seconds, peak_mb = r$peak_mb)
cat(sprintf("ranef draws kept: %s; size of the fit: %.0f MB\n",
            !is.null(r$value[["ranef"]]), as.numeric(utils::object.size(r$value)) / 2^20))
print(do.call(rbind, rows), row.names = FALSE)
