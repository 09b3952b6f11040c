# Chains: one run_chain() per chain, each on its own random-number stream,
# serially, on forked processes or on a cluster.

run_chain <- function(model, sweep, run, chain, seed) {
  with_chain_stream(seed, {
    state <- initial_state(model, chain, run$chains, run$burnin)
    total <- run$burnin + (run$iter %/% run$thin) * run$thin
    rec <- record_start(model, run)
    progress <- progress_start(run, total)
    for (it in seq_len(total)) {
      state$iteration <- it
      for (move in sweep) state <- move(state, model)
      if (is_kept(it, run)) record_draw(rec, state, model)
      progress_step(progress, it)
    }
    progress_end(progress)
    record_result(rec, state, run)
  })
}

# One L'Ecuyer-CMRG stream per chain, derived from the caller's stream by a
# single draw; the caller's generator is left as it was after that draw.
chain_seeds <- function(chains) {
  seed <- sample.int(.Machine$integer.max, 1L)
  old_kind <- RNGkind()
  old_seed <- get(".Random.seed", envir = globalenv())
  on.exit({
    RNGkind(old_kind[1], old_kind[2], old_kind[3])
    assign(".Random.seed", old_seed, envir = globalenv())
  })
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  seeds <- vector("list", chains)
  seeds[[1]] <- get(".Random.seed", envir = globalenv())
  for (c in seq_len(chains - 1L)) seeds[[c + 1L]] <- parallel::nextRNGStream(seeds[[c]])
  seeds
}

run_chains <- function(model, run) {
  seeds <- chain_seeds(run$chains)
  sweep <- model_sweep(model, run$expand)
  one <- function(c) run_chain(model, sweep, run, c, seeds[[c]])
  if (!is.null(run$cl)) {
    parallel::parLapply(run$cl, seq_len(run$chains), one)
  } else if (run$cores > 1L && .Platform$OS.type != "windows") {
    res <- parallel::mclapply(seq_len(run$chains), one,
                              mc.cores = run$cores, mc.set.seed = FALSE)
    failed <- vapply(res, inherits, TRUE, what = "try-error")
    if (any(failed)) stop(attr(res[[which(failed)[1]]], "condition"))
    res
  } else {
    lapply(seq_len(run$chains), one)
  }
}
