# Chains: one run_chain() per chain, each on its own random-number stream,
# serially, on forked processes or on a cluster.

# `watch`, when given, is called after every iteration with its number; a
# forked chain uses it to notice that its parent session has gone.
run_chain <- function(model, sweep, run, chain, seed, watch = NULL) {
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
      if (!is.null(watch)) watch(it)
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
    # restoring the caller's sample.kind = "Rounding" warns as setting it did
    suppressWarnings(RNGkind(old_kind[1], old_kind[2], old_kind[3]))
    assign(".Random.seed", old_seed, envir = globalenv())
  })
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  seeds <- vector("list", chains)
  seeds[[1]] <- get(".Random.seed", envir = globalenv())
  for (c in seq_len(chains - 1L)) seeds[[c + 1L]] <- parallel::nextRNGStream(seeds[[c]])
  seeds
}

# Serially an error in a chain stops the fit as it is raised.  On forked
# processes and on a cluster each chain runs guarded, so that a chain that
# fails or whose process is killed costs that chain only: the fit is made
# from the others, with a warning (see surviving_chains()).
#
# mclapply forks one process per chain (no prescheduling), so a process
# killed by the system takes no other chain with it.  Its own warnings about
# missing results are muffled: surviving_chains() says which chain was lost
# and why.  The warnings of the chains themselves stay in their processes.
#
# On a cluster `one` is serialized with its environment (this frame: the
# model, the sweep, the seeds and the settings); the package namespace it
# encloses goes by name, so the workers load it first (load_on_workers()).
run_chains <- function(model, run) {
  seeds <- chain_seeds(run$chains)
  sweep <- model_sweep(model, run$expand)
  chains <- seq_len(run$chains)
  if (!is.null(run$cl)) {
    load_on_workers(run$cl)
    one <- function(c) guard_chain(run_chain(model, sweep, run, c, seeds[[c]]))
    surviving_chains(parallel::parLapply(run$cl, chains, one))
  } else if (run$cores > 1L && .Platform$OS.type != "windows") {
    parent <- Sys.getpid()
    one <- function(c) {
      guard_chain(run_chain(model, sweep, run, c, seeds[[c]],
                            watch = parent_watch(parent)))
    }
    res <- suppressWarnings(
      parallel::mclapply(chains, one, mc.cores = run$cores, mc.set.seed = FALSE,
                         mc.preschedule = FALSE))
    surviving_chains(res)
  } else {
    lapply(chains, function(c) run_chain(model, sweep, run, c, seeds[[c]]))
  }
}

# A chain's result, or its error as a "chain_error" carrying the message.
guard_chain <- function(expr) {
  tryCatch(expr, error = function(e) {
    structure(list(message = conditionMessage(e)), class = "chain_error")
  })
}

# Why a chain delivered no result ("" when it did): mclapply gives NULL for
# a process that ended without sending one and a "try-error" for an error
# outside the chain itself.
chain_loss <- function(res) {
  if (is.null(res)) {
    "the process ended without a result (killed, e.g. by the out-of-memory killer)"
  } else if (inherits(res, "chain_error")) {
    res$message
  } else if (inherits(res, "try-error")) {
    cond <- attr(res, "condition")
    if (is.null(cond)) trimws(as.character(res)) else conditionMessage(cond)
  } else {
    ""
  }
}

# The results of the chains that delivered one.  The others are named, with
# their cause, in a warning, or in the error when no chain is left.
surviving_chains <- function(res) {
  loss <- vapply(res, chain_loss, "")
  lost <- which(nzchar(loss))
  if (!length(lost)) return(res)
  causes <- paste0("  chain ", lost, ": ", loss[lost], collapse = "\n")
  if (length(lost) == length(res)) {
    stop(sprintf("no chain delivered a result:\n%s", causes), call. = FALSE)
  }
  kept <- which(!nzchar(loss))
  warning(sprintf("%s of %d lost; the fit uses chain%s %s only:\n%s",
                  if (length(lost) == 1L) "1 chain" else paste(length(lost), "chains"),
                  length(res), if (length(kept) == 1L) "" else "s",
                  paste(kept, collapse = ", "), causes),
          call. = FALSE)
  res[kept]
}

# Loads the package on every worker of `cl`, looking first in the library
# this session loaded it from (a worker on this machine may not know that
# library: it was started without this session's library paths), then in the
# worker's own libraries.  The loader is shipped without an enclosing
# namespace, since the workers may not have it yet.
load_on_workers <- function(cl) {
  pkg <- utils::packageName()
  libs <- c(dirname(getNamespaceInfo(pkg, "path")), .libPaths())
  loader <- function(pkg, libs) {
    tryCatch({
      loadNamespace(pkg, lib.loc = unique(c(libs[1L], .libPaths(), libs[-1L])))
      ""
    }, error = function(e) conditionMessage(e))
  }
  environment(loader) <- baseenv()
  failed <- unlist(parallel::clusterCall(cl, loader, pkg, libs))
  bad <- which(nzchar(failed))
  if (length(bad)) {
    stop(sprintf("%s must be installed where the cluster workers run; worker %d cannot load it: %s",
                 pkg, bad[1L], failed[bad[1L]]), call. = FALSE)
  }
  invisible(cl)
}

# The watch of a forked chain: ends the chain's process once the session
# that forked it has gone (killed, say), rather than sampling on for nobody.
# It reads the clock only every `stride` iterations, doubling the stride
# while that comes round in under 0.1 s, and asks after the parent about
# once a second: a few integer operations per iteration.  It draws no random
# numbers.  The process ends by SIGKILL to itself, without R's exit cleanup,
# which in a forked process would delete the temporary directory it shares
# with the other chains.
parent_watch <- function(parent) {
  alive <- parent_alive(parent)
  stride <- 1L
  last <- checked <- as.double(Sys.time())
  function(it) {
    if (it %% stride != 0L) return(invisible())
    now <- as.double(Sys.time())
    if (now - last < 0.1 && stride < 1048576L) stride <<- 2L * stride
    last <<- now
    if (now - checked >= 1) {
      checked <<- now
      if (!alive()) tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
    invisible()
  }
}

# Whether the process `parent` is still this process's parent.  On Linux the
# parent id in /proc/self/stat changes as soon as the parent exits (the
# orphan is adopted by init or a subreaper), even while the dead parent waits
# to be reaped and its pid still answers signals.  Elsewhere a signal 0 asks
# whether a process `parent` exists.
parent_alive <- function(parent) {
  if (file.exists("/proc/self/stat")) {
    function() {
      ppid <- proc_parent_id()
      is.na(ppid) || ppid == parent
    }
  } else {
    function() isTRUE(tools::pskill(parent, 0L))
  }
}

# The parent id from /proc/self/stat: the second field after the command
# name, which is in parentheses and may contain spaces.
proc_parent_id <- function() {
  stat <- tryCatch(readLines("/proc/self/stat", warn = FALSE), error = function(e) "")
  fields <- strsplit(sub("^.*\\) ", "", stat[1L]), " ", fixed = TRUE)[[1L]]
  suppressWarnings(as.integer(fields[2L]))
}
