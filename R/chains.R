# Chains: one run_chain() per chain, each on its own random-number stream,
# serially, on forked processes, on a cluster or through the future package.

# `watch`, when given, is called after every iteration with its number; a
# forked chain uses it to notice that its parent session has gone, a chain
# through a future to notice that the session asks it to stop.  `start`
# is a snapshot (R/checkpoint.R) to continue from; `progress_file` the file
# a chain on a forked process or through a future writes its iteration
# count to.
#
# An iteration's moves run as they may be interrupted; what follows them
# (recording the draw, noting the end of the iteration, writing a
# checkpoint) runs with interrupts held back, so that after an interrupt the
# record and the state and generator noted last are those of one completed
# iteration.  The chain then writes that snapshot to the checkpoint
# directory and returns a "chain_interrupted" marker.
run_chain <- function(model, sweep, run, chain, seed, watch = NULL, start = NULL,
                      progress_file = NULL) {
  with_chain_stream(seed, {
    total <- total_iterations(run)
    if (is.null(start)) {
      state <- if (inherits(model, "multi_trait_model")) {
        multi_trait_state(model, chain, run$chains, run$burnin)
      } else {
        initial_state(model, chain, run$chains, run$burnin)
      }
      rec <- record_start(model, run)
    } else {
      state <- restore_state(start$state, model)
      rec <- record_restore(model, run, start$record)
      assign(".Random.seed", start$seed, envir = globalenv())
    }
    cp <- run$checkpoint
    file <- checkpoint_file(cp$dir, chain)
    due <- if (cp$given) checkpoint_clock(cp)
    first <- state$iteration + 1L
    last_state <- state
    last_seed <- get(".Random.seed", envir = globalenv())
    # snapshots that could not be written: the iteration and the message
    failed_writes <- list()
    snapshot <- function(st) {
      failed <- try_snapshot(chain_snapshot(run$fingerprint, compact_state(st, model), last_seed,
                                            record_contents(rec), total), file)
      if (!is.null(failed)) {
        failed_writes[[length(failed_writes) + 1L]] <<- list(iteration = st$iteration,
                                                            message = failed)
      }
    }
    progress <- progress_start(run, total, from = state$iteration, file = progress_file,
                               chain = chain)
    interrupted <- tryCatch({
      for (it in seq.int(first, length.out = max(0L, total - first + 1L))) {
        state$iteration <- it
        if (marginal_only_iteration(state, model)) {
          state <- move_marginal_only(state, model)
        } else {
          # a new chain's first liabilities, or those after iterations of
          # the marginal step alone, which the moves before the liability
          # draw read
          if (is.null(state$z)) state <- sweep$liabilities(state, model)
          for (move in sweep) state <- move(state, model)
        }
        suspendInterrupts({
          if (is_kept(it, run)) record_draw(rec, state, model)
          last_state <- state
          last_seed <- get(".Random.seed", envir = globalenv())
          if (!is.null(due) && it < total && due(it)) snapshot(state)
        })
        progress_step(progress, it)
        if (!is.null(watch)) watch(it)
      }
      FALSE
    }, interrupt = function(e) TRUE)
    progress_end(progress, last_state$iteration)
    if (interrupted) {
      suspendInterrupts(
        write_atomically(chain_snapshot(run$fingerprint, compact_state(last_state, model),
                                        last_seed, record_contents(rec), total), file))
      return(structure(list(chain = chain, iteration = last_state$iteration),
                       class = "chain_interrupted"))
    }
    if (cp$given && (is.null(start) || start$iteration < total)) suspendInterrupts(snapshot(state))
    res <- record_result(rec, state)
    res$failed_writes <- failed_writes
    res$final <- list(chain = chain, iteration = state$iteration,
                      state = compact_state(state, model), seed = last_seed,
                      ranef_moments = rec$ranef_moments, waic = rec$waic)
    res
  })
}

# Iterations a chain runs: burn-in and the kept iterations with their
# thinning (an `iter` that is not a multiple of `thin` ends at the last
# kept draw).
total_iterations <- function(run) run$burnin + (run$iter %/% run$thin) * run$thin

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
# processes, on a cluster and through futures each chain runs guarded, so
# that a chain that fails or whose process is killed costs that chain only:
# the fit is made from the others, with a warning (see surviving_chains()).
#
# run_forked() forks one process per chain, so a process killed by the
# system takes no other chain with it.  The parallel package's warnings
# about missing results are muffled: surviving_chains() says which chain
# was lost and why.  The warnings of the chains themselves stay in their
# processes.
#
# On a cluster `one` is serialized with its environment (this frame: the
# model, the sweep, the seeds and the settings); the package namespace it
# encloses goes by name, so the workers load it first (load_on_workers()).
#
# With a checkpoint, a chain that has a snapshot there continues from it
# (one whose snapshot is complete just returns its result); the chains'
# streams are still derived, so the caller's generator moves as in an
# uninterrupted run.  An interrupt leaves the states of all chains in the
# checkpoint directory and ends the fit with an error saying how to
# continue (interrupt_message()).
run_chains <- function(model, run) {
  seeds <- chain_seeds(run$chains)
  sweep <- if (inherits(model, "multi_trait_model")) multi_trait_sweep(model, run$expand)
           else model_sweep(model, run$expand)
  chains <- seq_len(run$chains)
  if (run$checkpoint$given) {
    lock <- checkpoint_lock(run$checkpoint$dir)
    on.exit(checkpoint_unlock(lock), add = TRUE)
  }
  starts <- if (run$checkpoint$given) read_checkpoints(run, model) else vector("list", run$chains)
  res <- if (!is.null(run$cl)) {
    check_cluster_open(run$cl)
    load_on_workers(run$cl)
    one <- function(c) guard_chain(run_chain(model, sweep, run, c, seeds[[c]], start = starts[[c]]))
    res <- parallel::parLapply(run$cl, chains, one)
    stop_if_interrupted(res, run)
    surviving_chains(res)
  } else if (isTRUE(run$future)) {
    surviving_chains(run_futures(model, sweep, run, seeds, starts))
  } else if (run$cores > 1L && .Platform$OS.type != "windows") {
    surviving_chains(run_forked(model, sweep, run, seeds, starts))
  } else {
    res <- vector("list", run$chains)
    for (c in chains) {
      # an interrupt before the chain's loop (while it starts) leaves it as
      # its checkpoint has it, if at all
      res[[c]] <- tryCatch(run_chain(model, sweep, run, c, seeds[[c]], start = starts[[c]]),
                           interrupt = function(e) {
                             structure(list(chain = c), class = "chain_interrupted")
                           })
      if (inherits(res[[c]], "chain_interrupted")) {
        # the chains run before this one are complete: their snapshots go
        # to the checkpoint too, unless it already has them
        for (done in seq_len(c - 1L)) {
          if (!file.exists(checkpoint_file(run$checkpoint$dir, done))) {
            write_completed(res[[done]], model, run)
          }
        }
        stop(interrupt_message(run), call. = FALSE)
      }
    }
    res
  }
  warn_failed_writes(res)
  res
}

# Snapshots that a chain could not write (a full disk) did not end it; the
# fit says which, where and why, once per chain.
warn_failed_writes <- function(res) {
  for (ch in res) {
    failed <- ch$failed_writes
    if (!length(failed)) next
    its <- vapply(failed, `[[`, 0L, "iteration")
    warning(sprintf("Chain %d could not write %d of its checkpoint snapshots (at iteration%s %s): %s. It ran on to its end; its checkpoint holds the last snapshot written before.",
                    ch$chain, length(failed), if (length(its) > 1L) "s" else "",
                    paste(utils::head(its, 5), collapse = ", "), failed[[1L]]$message),
            call. = FALSE)
  }
  invisible()
}

# The snapshot of a completed chain, from its result.
write_completed <- function(res, model, run) {
  final <- res$final
  rec <- saved_record(kept = length(res$loglik), beta = res$beta, ranef = res$ranef,
                      tau = res$tau, varcomp = res$varcomp, link_par = res$link_par,
                      loglik = res$loglik,
                      ranef_moments = final$ranef_moments, waic = final$waic,
                      ranef_thin = res$ranef_thin)
  write_atomically(chain_snapshot(run$fingerprint, final$state, final$seed, rec),
                   checkpoint_file(run$checkpoint$dir, final$chain))
}

stop_if_interrupted <- function(res, run) {
  if (any(vapply(res, inherits, TRUE, "chain_interrupted"))) {
    stop(interrupt_message(run), call. = FALSE)
  }
}

# The chains on forked processes, one process per chain, all started at
# once.  The parent waits for their results, and with `verbose` shows one
# progress line for all of them from the iteration counts they write to
# small files.  On an interrupt it passes the interrupt on to the chains
# still running, so that each leaves its state in the checkpoint directory,
# and waits for them (at most 30 s) before it stops.  A process that ends
# without a result gives NULL, as under mclapply.
run_forked <- function(model, sweep, run, seeds, starts) {
  chains <- seq_len(run$chains)
  parent <- Sys.getpid()
  files <- NULL
  shown <- !isFALSE(run$verbose)
  if (shown) {
    files <- tempfile(sprintf("progress-%d-", chains))
    on.exit(unlink(c(files, paste0(files, ".tmp"))), add = TRUE)
  }
  jobs <- lapply(chains, function(c) {
    parallel::mcparallel(
      guard_chain(run_chain(model, sweep, run, c, seeds[[c]],
                            watch = parent_watch(parent), start = starts[[c]],
                            progress_file = files[c])),
      mc.set.seed = FALSE, silent = FALSE)
  })
  pids <- vapply(jobs, `[[`, 0L, "pid")
  res <- vector("list", run$chains)
  pending <- rep(TRUE, run$chains)
  on.exit({
    # chains still running when the parent leaves (an error, a second
    # interrupt) are ended, as mclapply ends its own
    if (any(pending)) {
      tools::pskill(pids[pending], tools::SIGTERM)
      suppressWarnings(parallel::mccollect(jobs[pending], wait = TRUE))
    }
  }, add = TRUE)
  collect <- function(timeout) {
    got <- suppressWarnings(parallel::mccollect(jobs[pending], wait = FALSE, timeout = timeout))
    for (pid in names(got)) {
      k <- match(as.integer(pid), pids)
      res[k] <<- list(got[[pid]])
      pending[k] <<- FALSE
    }
  }
  progress <- if (shown) chains_progress(run, files, starts)
  interrupted <- tryCatch({
    while (any(pending)) {
      collect(0.5)
      if (shown) progress$show()
    }
    FALSE
  }, interrupt = function(e) TRUE)
  if (shown) progress$end()
  if (interrupted) {
    suspendInterrupts({
      tools::pskill(pids[pending], tools::SIGINT)
      end <- as.double(Sys.time()) + 30
      while (any(pending) && as.double(Sys.time()) < end) collect(0.2)
    })
    stop(interrupt_message(run), call. = FALSE)
  }
  stop_if_interrupted(res, run)
  res
}

# The parent's progress line for chains that write their iteration counts
# to `files` (run_forked(), run_futures()): redrawn in place, or outside an
# interactive session (verbose "lines") printed as a line every
# progress_line_seconds.
chains_progress <- function(run, files, starts) {
  total <- rep(total_iterations(run), run$chains)
  start_done <- vapply(starts, function(s) if (is.null(s)) 0L else as.integer(s$iteration), 0L)
  lines <- identical(run$verbose, "lines")
  started <- printed <- as.double(Sys.time())
  list(show = function() {
    line <- progress_line(files, total, start_done, started)
    if (!lines) {
      cat(line)
    } else if (as.double(Sys.time()) - printed >= progress_line_seconds) {
      printed <<- as.double(Sys.time())
      cat(sub("^\r", "", sub(" +$", "", line)), "\n", sep = "")
    }
  }, end = function() if (!lines) cat("\n"))
}

# The chains through the future package, one future per chain under the
# user's future::plan(), all created at once (under a plan with fewer free
# workers than chains, future() waits for a worker before it returns).
#
# Each future is given its globals explicitly: the model, sweep and
# settings serialized once, here, and per chain its stream, its snapshot
# and the names of its files.  It loads the package itself, from the
# library this session loaded it from first (as load_on_workers() does),
# before it unserializes the model, whose functions refer to the package
# namespace: future's `packages =` would load the package from the worker's
# own libraries, which may hold another version of it or none.  `seed =
# FALSE`: the chain sets its own stream and restores the worker's
# generator, so future has no random numbers to account for.
#
# The parent polls future::resolved(), shows the progress line of
# run_forked() from the counts the chains write to files, and collects each
# result with future::value(), guarded: a chain that fails, or whose worker
# dies, costs that chain only.  The files live in the checkpoint directory
# when one is given (on a cluster, give one on a file system the workers
# share), otherwise in the session's temporary directory, which only
# workers of this machine see.
#
# On an interrupt the parent writes a stop marker to the checkpoint
# directory; each chain looks for it about once a second (stop_watch()) and
# stops as on an interrupt of its own, writing its state there.  The parent
# waits for the chains (at most 30 s) and stops with interrupt_message().
# A future cannot be cancelled: a chain that has not seen the marker by
# then (a job still queued on a scheduler) stops once it does, and one
# whose worker does not see the directory runs to its end; their results
# are dropped.  The marker is named for this run, so that a later run on the
# same checkpoint is not stopped by it; it stays while such chains may
# still read it.
run_futures <- function(model, sweep, run, seeds, starts) {
  chains <- seq_len(run$chains)
  cp <- run$checkpoint
  pkg <- utils::packageName()
  token <- basename(tempfile(sprintf(".run-%d-", Sys.getpid())))
  stop_file <- file.path(cp$dir, paste0(token, ".stop"))
  shown <- !isFALSE(run$verbose)
  files <- NULL
  if (shown) {
    files <- file.path(if (cp$given) cp$dir else tempdir(),
                       sprintf("%s.progress-%d", token, chains))
    on.exit(unlink(c(files, paste0(files, ".tmp"))), add = TRUE)
  }
  common <- serialize(list(model = model, sweep = sweep, run = run), NULL)
  fs <- vector("list", run$chains)
  res <- vector("list", run$chains)
  pending <- rep(TRUE, run$chains)
  on.exit(if (!any(pending)) unlink(stop_file), add = TRUE)
  collect <- function(c) {
    res[c] <<- list(guard_chain(future::value(fs[[c]])))
    pending[c] <<- FALSE
    res[[c]]
  }
  # a worker that has died may make resolved() fail: value() then says why
  done <- function(c) !is.null(fs[[c]]) && tryCatch(future::resolved(fs[[c]]), error = function(e) TRUE)
  # evaluated on the worker with the globals below as its variables
  job <- quote(future_job(pkg, libs, version, common, chain, seed, start, progress_file,
                          stop_file))
  progress <- NULL
  interrupted <- tryCatch({
    stopped <- FALSE
    for (c in chains) {
      fs[[c]] <- future::future(
        job, substitute = FALSE,
        globals = list(future_job = future_job, pkg = pkg, libs = package_libraries(pkg),
                       version = getNamespaceVersion(pkg), common = common, chain = c,
                       seed = seeds[[c]], start = starts[[c]], progress_file = files[c],
                       stop_file = stop_file),
        packages = NULL, seed = FALSE, lazy = FALSE, label = sprintf("chain %d", c))
      # under a plan that runs each future as it is created (sequential), an
      # interrupt of the chain ends the run here, before the next chain
      if (done(c) && inherits(collect(c), "chain_interrupted")) {
        stopped <- TRUE
        break
      }
    }
    if (!stopped && shown) progress <- chains_progress(run, files, starts)
    while (!stopped) {
      for (c in which(pending)) if (done(c)) collect(c)
      if (shown) progress$show()
      if (!any(pending)) break
      Sys.sleep(0.2)
    }
    stopped
  }, interrupt = function(e) TRUE)
  if (!is.null(progress)) progress$end()
  if (interrupted) {
    suspendInterrupts({
      create_checkpoint_dir(cp$dir)
      file.create(stop_file)
      end <- as.double(Sys.time()) + 30
      while (any(pending & !vapply(fs, is.null, TRUE)) && as.double(Sys.time()) < end) {
        for (c in which(pending)) if (done(c)) collect(c)
        Sys.sleep(0.2)
      }
      # chains that completed leave their snapshots too, as serially
      for (c in which(!pending)) {
        if (!inherits(res[[c]], c("chain_interrupted", "chain_error")) &&
            !file.exists(checkpoint_file(cp$dir, c))) {
          write_completed(res[[c]], model, run)
        }
      }
      # futures never created are not waited for
      pending <- pending & !vapply(fs, is.null, TRUE)
    })
    stop(interrupt_message(run), call. = FALSE)
  }
  stop_if_interrupted(res, run)
  res
}

# What a future of run_futures() evaluates, on its worker: loads the package
# (see run_futures()) and runs the chain.  It is shipped without an
# enclosing namespace, since the worker may not have loaded the package yet.
future_job <- function(pkg, libs, version, common, chain, seed, start, progress_file,
                       stop_file) {
  failed <- tryCatch({
    loadNamespace(pkg, lib.loc = unique(c(libs[1L], .libPaths(), libs[-1L])))
    ""
  }, error = function(e) conditionMessage(e))
  if (!nzchar(failed) && getNamespaceVersion(pkg) != version) {
    failed <- sprintf("the worker has version %s loaded, the session version %s",
                      getNamespaceVersion(pkg), version)
  }
  if (nzchar(failed)) {
    return(structure(list(message = sprintf("%s cannot be loaded where the chain runs: %s",
                                            pkg, failed)),
                     class = "chain_error"))
  }
  get("future_chain", envir = asNamespace(pkg))(common, chain, seed, start, progress_file,
                                                stop_file)
}
environment(future_job) <- baseenv()

future_chain <- function(common, chain, seed, start, progress_file, stop_file) {
  guard_chain({
    job <- unserialize(common)
    run_chain(job$model, job$sweep, job$run, chain, seed, watch = stop_watch(stop_file),
              start = start, progress_file = progress_file)
  })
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

# A cluster whose connections were closed by parallel::stopCluster() (or
# whose workers are gone) cannot run a chain; said before any chain starts,
# as the connection error the first call to it would give names no cause.
check_cluster_open <- function(cl) {
  open <- vapply(cl, function(node) {
    con <- if (is.list(node)) node[["con"]]
    # nodes without a connection (other cluster types) are taken as open
    is.null(con) || isTRUE(tryCatch(isOpen(con), error = function(e) FALSE))
  }, TRUE)
  if (!all(open)) {
    what <- if (!any(open)) {
      sprintf("a cluster that has been stopped (parallel::stopCluster()): %s be reached",
              if (length(cl) == 1L) "its one worker cannot" else sprintf("none of its %d workers can", length(cl)))
    } else {
      sprintf("a cluster with %d of its %d workers closed or gone", sum(!open), length(cl))
    }
    stop(sprintf(paste("`cl` is %s. Make a new one with parallel::makeCluster(), or leave",
                       "`cl` out (`cores` runs the chains on processes of this machine)."), what),
         call. = FALSE)
  }
  invisible(cl)
}

# Loads the package on every worker of `cl`, looking first in the library
# this session loaded it from (a worker on this machine may not know that
# library: it was started without this session's library paths), then in the
# worker's own libraries.  The loader is shipped without an enclosing
# namespace, since the workers may not have it yet.
load_on_workers <- function(cl) {
  pkg <- utils::packageName()
  libs <- package_libraries(pkg)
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

# The library the package was loaded from, then this session's libraries.
package_libraries <- function(pkg) c(dirname(getNamespaceInfo(pkg, "path")), .libPaths())

# A chain's watch that calls `check()` about once a second.  It reads the
# clock only every `stride` iterations, doubling the stride while that comes
# round in under 0.1 s: a few integer operations per iteration.  It draws no
# random numbers.
watch_every_second <- function(check) {
  stride <- 1L
  last <- checked <- as.double(Sys.time())
  function(it) {
    if (it %% stride != 0L) return(invisible())
    now <- as.double(Sys.time())
    if (now - last < 0.1 && stride < 1048576L) stride <<- 2L * stride
    last <<- now
    if (now - checked >= 1) {
      checked <<- now
      check()
    }
    invisible()
  }
}

# The watch of a forked chain: ends the chain's process once the session
# that forked it has gone (killed, say), rather than sampling on for nobody.
# The process ends by SIGKILL to itself, without R's exit cleanup, which in
# a forked process would delete the temporary directory it shares with the
# other chains.
parent_watch <- function(parent) {
  alive <- parent_alive(parent)
  watch_every_second(function() if (!alive()) tools::pskill(Sys.getpid(), tools::SIGKILL))
}

# The watch of a chain run through a future: once the parent has written
# the stop marker `file` (run_futures()), it signals an interrupt, which
# run_chain() handles as one from the keyboard.  It runs after the
# iteration's draw and snapshot, where run_chain() takes interrupts.
stop_watch <- function(file) {
  watch_every_second(function() {
    if (file.exists(file)) {
      signalCondition(structure(class = c("interrupt", "condition"),
                                list(message = "stopped by the parent session", call = NULL)))
    }
  })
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
