# Peak memory of one fit against the size of its data, at 10^5 and 10^6
# rows: simulate_standard() data (5 categories, intercept + 4 covariates),
# fixed effects alone and with a 1000-level random intercept `(1 | g)`, one
# chain of iter = 200 after burnin = 50.  Each case runs in a fresh Rscript
# process, so that nothing else counts: the data are simulated and written
# to a file first, the child reads them, then gc(reset = TRUE) and the
# kernel's peak resident size reset (/proc/self/clear_refs), the fit, and
# gc()'s "max used" (Ncells + Vcells) and the process's VmHWM after it.
#
#   heap     R's heap at its peak during the fit, the data and the loaded
#            namespaces included (sum of gc()[, 6])
#   above    the same above what was in use just before the fit
#   ratio    heap / object.size(data)
#   hwm      VmHWM (peak resident size) over the fit, and rss its VmRSS
#            before it: the heap plus R itself, the loaded libraries and
#            what malloc keeps
#   draws    the size of the fit's draws (coda matrices, log-likelihood)
#   fit      object.size() of the fit
#
#   Rscript bench/memory-rows.R [lib ...]
#
# With libraries given, each case runs once per library (the package as
# installed there), so that two versions are compared in one run:
#   Rscript bench/memory-rows.R /tmp/lib_before /tmp/lib_after
args <- commandArgs(TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])

if (length(args) && args[1] == "--child") {
  # the child: one fit of the data in args[3] with the package of args[2]
  lib <- args[2]
  if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(Quillomarex))
  d <- readRDS(args[3])
  groups <- as.integer(args[4])
  f <- if (groups > 0) y ~ x1 + x2 + x3 + x4 + (1 | g) else y ~ x1 + x2 + x3 + x4
  status <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  invisible(gc(reset = TRUE))
  base <- sum(gc(reset = TRUE)[, 2])
  rss <- status("VmRSS")
  hwm_reset <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  set.seed(1)
  t <- system.time(fit <- ordinal_mcmc(f, data = d, iter = 200, burnin = 50, chains = 1,
                                       verbose = FALSE))[["elapsed"]]
  heap <- sum(gc()[, 6])
  hwm <- status("VmHWM")
  draws <- as.numeric(utils::object.size(fit$draws) + utils::object.size(fit$loglik))
  cat(sprintf("%.0f %.1f %.1f %.1f %.1f %.1f %.1f %.2f %d\n",
              as.numeric(utils::object.size(d)) / 2^20, heap, heap - base, hwm, rss,
              draws / 2^20, as.numeric(utils::object.size(fit)) / 2^20, t, hwm_reset))
  quit(save = "no")
}

source(file.path(dirname(script), "simulate.R"))
libs <- if (length(args)) args else ""
cases <- expand.grid(groups = c(0, 1000), n = c(1e5, 1e6))
rows <- list()
for (i in seq_len(nrow(cases))) {
  n <- cases$n[i]
  groups <- cases$groups[i]
  file <- tempfile(fileext = ".rds")
  saveRDS(simulate_standard(n, groups = groups), file, compress = FALSE)
  for (lib in libs) {
    out <- system2(file.path(R.home("bin"), "Rscript"),
                   c("--vanilla", shQuote(script), "--child", shQuote(lib), shQuote(file), groups),
                   stdout = TRUE)
    v <- as.numeric(strsplit(utils::tail(out, 1L), " ")[[1]])
    rows[[length(rows) + 1L]] <- data.frame(
      library = if (nzchar(lib)) basename(lib) else "default", n = format(n, scientific = TRUE),
      model = if (groups > 0) "(1 | g), 1000 levels" else "fixed",
      data_mb = v[1], heap_mb = round(v[2]), above_mb = round(v[3]),
      ratio = round(v[2] / v[1], 1), hwm_mb = if (v[9] == 1) round(v[4]) else NA,
      rss_before_mb = round(v[5]), draws_mb = round(v[6], 2), fit_mb = round(v[7], 1),
      seconds = v[8])
  }
  unlink(file)
}
print(do.call(rbind, rows), row.names = FALSE)
