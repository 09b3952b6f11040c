# The suite's fits are short by design: the warning about unconverged
# chains that follows every fit is tested on its own (test-convergence.R)
# and kept out of the other tests' way.
options(quillomarex.warn_convergence = FALSE)

# The limit on the random effects' draws kept per chain, lowered for the
# calling test so that a small model's draws are thinned.
local_ranef_limit <- function(limit, env = parent.frame()) {
  ns <- asNamespace("Quillomarex")
  old <- get("ranef_draws_limit", ns)
  unlockBinding("ranef_draws_limit", ns)
  assign("ranef_draws_limit", limit, ns)
  withr::defer(assign("ranef_draws_limit", old, ns), envir = env)
}
