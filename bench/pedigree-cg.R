# The location move's conjugate-gradient draw of an animal model's
# pedigree block (fixed effects and animals, given the herd-year-seasons)
# at each tolerance: steps, seconds per draw, and the draw's error against
# the same right-hand side solved to 10^-13, in the draw's own spread,
# sqrt(e'Ce / k) (a draw from N(mean, C^-1) is sqrt(k) from its mean in
# that norm); beside the numeric update of the block's Cholesky factor and
# its entries, where that fits in memory.  The state is that of a chain
# after 20 iterations.
#   Rscript bench/pedigree-cg.R [animals] [shape] [factor]
#       default: 30000 cohorts yes ("shallow": a base and six cohorts)
suppressPackageStartupMessages({
  library(Quillomarex)
  library(Matrix)
})
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(script), "simulate.R"))
args <- commandArgs(TRUE)
animals <- if (length(args) >= 1) as.numeric(args[1]) else 30000
shape <- if (length(args) >= 2) args[2] else "cohorts"
with_factor <- !(length(args) >= 3 && args[3] == "no")
ns <- asNamespace("Quillomarex")
sim <- simulate_pedigree(animals, seed = 1, shape = shape)
model <- ns$prepare_sampler(ns$ordinal_model(y ~ 1 + (1 | hys) + (1 | animal), sim$data,
                                             pedigree = list(animal = sim$pedigree),
                                             priors = ns$model_priors()),
                            solver = "iterative")
set.seed(1)
state <- ns$initial_state(model, 1L, 1L, 0L)
sweep <- ns$model_sweep(model, TRUE)
state <- sweep$liabilities(state, model)
for (it in 1:20) {
  state$iteration <- it
  for (move in sweep) state <- move(state, model)
}
blk <- model$sampler$solver$blocks[[1L]]
pen <- ns$location_penalty(model, state)
own <- ns$design_product(blk$design, state$theta[blk$columns])
resid <- state$z - state$eta + own
draw <- function(tol, seed = 2) {
  solver <- blk$solver
  solver$tolerance <- tol
  set.seed(seed)
  t <- system.time(d <- ns$iterative_draw(solver, blk$design, resid, 1, pen$divisor[blk$terms],
                                          pen$cross[blk$cross], state$theta[blk$columns]))[[3]]
  list(theta = d$theta, steps = d$steps[1L, 1L], seconds = t)
}
C <- ns$pattern_precision(blk$solver, pen$divisor[blk$terms], pen$cross[blk$cross], 1)
k <- nrow(C)
tight <- draw(1e-13)
Cf <- as(forceSymmetric(C, "U"), "generalMatrix")
rows <- lapply(c(1e-4, 1e-5, 1e-6, 1e-7, 1e-8), function(tol) {
  d <- draw(tol)
  e <- d$theta - tight$theta
  data.frame(tolerance = tol, steps = d$steps, seconds = round(d$seconds, 3),
             ms_per_step = round(1000 * d$seconds / d$steps, 1),
             error_in_spread = signif(sqrt(sum(e * as.vector(Cf %*% e)) / k), 2))
})
cat(sprintf("%s animals (%s), %d records: the block has %d unknowns, %d entries in its upper triangle\n",
            format(nrow(sim$pedigree), big.mark = " "), shape, nrow(sim$data), k, length(C@x)))
print(do.call(rbind, rows), row.names = FALSE)
if (with_factor) {
  Cs <- as(forceSymmetric(C, "U"), "CsparseMatrix")
  t_first <- system.time(ch <- Cholesky(Cs, perm = TRUE, LDL = FALSE, super = NA))[[3]]
  t_update <- system.time(update(ch, Cs))[[3]]
  cat(sprintf("Cholesky factor: %.0f entries, first %.2f s, numeric update %.2f s\n",
              as.numeric(length(ch@x)), t_first, t_update))
}
