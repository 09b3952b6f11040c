# What an iteration costs beside its kernel calls: milliseconds per move and
# per recorded draw, over the iterations after burn-in, with the kernels
# timed on the same states in the same loop (their draws undone), so that
# the machine's load falls on both alike.
#   Rscript bench/iteration-cost.R [iterations]
# "floor" is the kernels an iteration calls, as the sampler calls them
# (the liability draw, the mixing weights under the t link, and the
# thresholds' MH kernels in one iteration of ten); "floor, MH each" counts the MH kernels in every
# iteration, as a sampler that runs the MH step in every iteration calls
# them.  Fixed-effects models under the normal link run most iterations as
# the marginal step alone, which calls no kernel ("alone"; full_share is
# the share of full sweeps); the milliseconds of each move are per
# iteration over all of them.  A burn-in of 1000 iterations first, over
# which the proposals adapt.
suppressPackageStartupMessages(library(Quillomarex))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "simulate.R"))
ns <- asNamespace("Quillomarex")
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[1]) else 400L
now <- function() as.double(Sys.time())

iteration_cost <- function(label, d, formula, link = "normal", reps) {
  lk <- ns$make_link(link, 5, 1)
  model <- ns$prepare_sampler(ns$ordinal_model(formula, d, link = lk,
                                               priors = ns$model_priors(Inf, sd = ns$half_t())))
  sweep <- ns$model_sweep(model, TRUE)
  sp <- model$sampler
  K <- model$K
  set.seed(1)
  # a burn-in of `warm` iterations, over which the proposals adapt
  warm <- 1000L
  state <- ns$initial_state(model, 1L, 1L, warm)
  state$iteration <- 1L
  state <- ns$move_liabilities(state, model)
  for (i in seq_len(warm)) {
    state$iteration <- i
    for (m in sweep) state <- m(state, model)
  }
  rec <- ns$record_start(model, list(iter = reps, thin = 1L, burnin = 0L, save_ranef = FALSE))
  tm <- setNames(double(length(sweep) + 2L), c(names(sweep), "alone", "record"))
  kernel_liab <- kernel_mh <- 0
  full <- 0L
  for (i in seq_len(reps)) {
    state$iteration <- warm + i
    # an iteration of the marginal step alone, as run_chain() runs it
    if (ns$marginal_only_iteration(state, model)) {
      a <- now()
      state <- ns$move_marginal_only(state, model)
      b <- now()
      ns$record_draw(rec, state, model)
      tm["alone"] <- tm["alone"] + b - a
      tm["record"] <- tm["record"] + now() - b
      next
    }
    full <- full + 1L
    if (is.null(state$z)) {
      # the liabilities an accepted step alone dropped: a kernel call
      a <- now()
      state <- sweep$liabilities(state, model)
      tm["liabilities"] <- tm["liabilities"] + now() - a
      kernel_liab <- kernel_liab + now() - a
    }
    for (k in seq_along(sweep)) {
      a <- now()
      state <- sweep[[k]](state, model)
      tm[k] <- tm[k] + now() - a
    }
    a <- now()
    ns$record_draw(rec, state, model)
    tm["record"] <- tm["record"] + now() - a
    # the kernels alone on this state, their draws undone
    seed <- .Random.seed
    a <- now()
    ns$sampler_liabilities(lk$kernel, sp$ystore, sp$codes, K, 1L, K, state$eta, state$tau,
                           lk$liability_sd(state$lambda), z = state$eta, prob = state$eta)
    b <- now()
    proposal <- ns$native_propose_thresholds(lk$kernel, c(0, double(K - 2L)), c(state$tau, Inf),
                                             state$sd_prop, lk$threshold_count(K))
    ns$sampler_two_set_probabilities(lk$probability_kernel, sp$ystore, sp$codes,
                                    K, 1L, K, state$eta, state$tau, proposal[seq_len(K - 1L)],
                                    lk$probability_scale(state$lambda, model$n),
                                    prob = state$eta, prob_new = state$eta)
    ns$native_truncation_terms(lk$kernel, c(state$tau, Inf), proposal, state$sd_prop, K - 2L)
    e <- now()
    if (link == "t") ns$sampler_mixing_weights(5, state$z, state$eta, 1, 1L)
    f <- now()
    kernel_liab <- kernel_liab + b - a + f - e
    kernel_mh <- kernel_mh + e - b
    assign(".Random.seed", seed, envir = globalenv())
  }
  per <- 1000 * tm / reps
  iteration <- sum(per)
  liab <- 1000 * kernel_liab / reps
  mh <- 1000 * kernel_mh / reps
  # liab: the kernels of every iteration (the liability draw, and the
  # weights under the t link); mh: those of the thresholds' MH step
  called <- liab + mh / ns$threshold_step_every
  list(row = data.frame(case = label, n = nrow(d), full_share = round(full / reps, 3),
                        ms_per_iteration = round(iteration, 3),
                        floor_ms = round(called, 3), ratio = round(iteration / called, 2),
                        floor_mh_each_ms = round(liab + mh, 3),
                        ratio_mh_each = round(iteration / (liab + mh), 2)),
       moves = round(per, 3))
}

cases <- list(
  list("standard", simulate_standard(1e4), y ~ x1 + x2 + x3 + x4, "normal"),
  list("random intercept", simulate_standard(1e4, groups = 50, seed = 2),
       y ~ x1 + x2 + x3 + x4 + (1 | g), "normal"),
  list("standard", simulate_standard(1e5, seed = 4), y ~ x1 + x2 + x3 + x4, "normal"),
  list("random intercept", simulate_standard(1e5, groups = 50, seed = 5),
       y ~ x1 + x2 + x3 + x4 + (1 | g), "normal"),
  list("t link, 185 levels", simulate_standard(1850, groups = 185, seed = 4),
       y ~ x1 + x2 + x3 + x4 + (1 | g), "t"),
  list("normal link, 185 levels", simulate_standard(1850, groups = 185, seed = 4),
       y ~ x1 + x2 + x3 + x4 + (1 | g), "normal")
)
cases <- cases[5:6]
out <- lapply(cases, function(cs) {
  n <- nrow(cs[[2]])
  iteration_cost(cs[[1]], cs[[2]], cs[[3]], cs[[4]],
                 reps = if (n >= 1e5) max(50L, reps %/% 4L) else reps)
})
cat("Milliseconds per iteration after burn-in, one chain\n")
print(do.call(rbind, lapply(out, `[[`, "row")), row.names = FALSE)
cat("\nMilliseconds per move:\n")
for (i in seq_along(out)) {
  cat(sprintf("  %s, n = %d: %s\n", cases[[i]][[1]], nrow(cases[[i]][[2]]),
              paste(names(out[[i]]$moves), out[[i]]$moves, sep = " ", collapse = ", ")))
}
