# Where the time of a fit goes: seconds per 1000 iterations, and the shares
# spent inside the native kernels, in the location update and in the rest
# of the R loop, from R's sampling profiler.
#   Rscript bench/fit-cost.R [quick]
suppressPackageStartupMessages(library(Quillomarex))
# the standard data, from the script's own directory
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "simulate.R"))
args <- commandArgs(TRUE)
quick <- length(args) && args[1] == "quick"


profile_fit <- function(label, d, formula, iterations, link = "normal") {
  prof <- tempfile()
  Rprof(prof, interval = 0.005)
  t0 <- proc.time()[["elapsed"]]
  set.seed(2)
  ordinal_mcmc(formula, data = d, link = link, iter = iterations, burnin = 0, chains = 1,
               verbose = FALSE)
  elapsed <- proc.time()[["elapsed"]] - t0
  Rprof(NULL)
  samples <- summaryRprof(prof)$by.total
  total <- samples['"run_chain"', "total.time"]
  share <- function(fun) {
    key <- paste0('"', fun, '"')
    if (key %in% rownames(samples)) samples[key, "total.time"] / total else 0
  }
  kernels <- share(".C")
  location <- share("equations_draw")
  data.frame(case = label, n = nrow(d),
             sec_per_1000_iter = round(1000 * elapsed / iterations, 2),
             kernels = round(kernels, 2), location_update = round(location, 2),
             rest_of_R = round(1 - kernels - location, 2))
}

cases <- list(
  list("5 fixed effects", 1e4, 0, 400),
  list("5 fixed effects", 1e5, 0, 60),
  list("5 fixed effects", 1e6, 0, if (quick) 4 else 12),
  list("5 fixed effects + 500 levels", 1e4, 500, 300),
  list("5 fixed effects + 50 levels", 1e4, 50, 400),
  list("5 fixed effects + 50 levels", 1e5, 50, 60),
  list("t link, 185 levels", 1850, 185, 300, "t")
)
rows <- lapply(cases, function(cs) {
  d <- simulate_standard(as.integer(cs[[2]]), cs[[3]])
  f <- if (cs[[3]] > 0) y ~ x1 + x2 + x3 + x4 + (1 | g) else y ~ x1 + x2 + x3 + x4
  profile_fit(cs[[1]], d, f, cs[[4]], link = if (length(cs) > 4) cs[[5]] else "normal")
})
cat("Cost of a fit, 5 categories (shares of the sampler's time)\n")
print(do.call(rbind, rows), row.names = FALSE)
out_csv <- Sys.getenv("FIT_COST_CSV")
if (nzchar(out_csv)) utils::write.csv(do.call(rbind, rows), out_csv, row.names = FALSE)
