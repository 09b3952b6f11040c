# Where a fit's peak memory falls: R's heap at its peak within each phase
# of one fit at 10^6 rows (building the model, preparing the sampler, the
# separation check, the chains, assembling the fit, the convergence
# check), each phase's peak counted from a gc(reset = TRUE) at its start,
# beside what was in use before and after it.  One chain of 200 draws
# after 50 burn-in, fixed effects or a random intercept of `groups` levels.
# The model is built inside prepare_sampler() (its argument), so that
# phase includes ordinal_model()'s.
#   Rscript bench/memory-phases.R [groups]
suppressPackageStartupMessages(library(Quillomarex))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "simulate.R"))
ns <- asNamespace("Quillomarex")
args <- commandArgs(TRUE)
groups <- if (length(args)) as.integer(args[1]) else 0L
d <- simulate_standard(1e6, groups = groups)
f <- if (groups > 0) y ~ x1 + x2 + x3 + x4 + (1 | g) else y ~ x1 + x2 + x3 + x4
phases <- c("ordinal_model", "prepare_sampler", "check_separation", "run_chains",
            "assemble_fit", "warn_convergence")
for (fn in phases) {
  eval(bquote(suppressMessages(trace(.(fn), where = ns, print = FALSE,
    tracer = quote({
      invisible(gc(reset = TRUE))
      .in_use_before <- sum(gc()[, 2])
    }),
    exit = quote(cat(sprintf("%-17s %9.1f %9.1f %9.1f\n", .(fn), .in_use_before,
                             sum(gc()[, 6]), sum(gc()[, 2]))))))))
}
cat(sprintf("data %.1f MB; %s\n", as.numeric(utils::object.size(d)) / 2^20,
            if (groups > 0) sprintf("(1 | g), %d levels", groups) else "fixed effects"))
cat(sprintf("%-17s %9s %9s %9s\n", "phase (MB)", "before", "peak", "after"))
fit <- suppressWarnings(ordinal_mcmc(f, data = d, iter = 200, burnin = 50, chains = 1,
                                     verbose = FALSE))
