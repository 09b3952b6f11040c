# Checkpoints: the complete state of every chain written to disk while it
# runs, so that a killed, crashed or interrupted fit continues where it
# stopped, with the draws it would have given uninterrupted.
#
# A checkpoint is a directory with one file per chain, chain-<c>.rds, each
# a snapshot:
#
#   fingerprint   model_fingerprint() of the model, data and settings
#   chain         the chain's number
#   iteration     the last iteration completed (the state is the state at
#                 the end of it)
#   total         the chain's iterations in the run that wrote it
#   state         the chain state (R/state.R) without what the next
#                 iteration redraws before reading it (compact_state())
#   seed          the chain's .Random.seed at the end of `iteration`
#   record        the record (R/record.R) as a list: the draws kept so far,
#                 the running moments of the random effects and the WAIC
#                 accumulators
#
# A file is written to a temporary name in the same directory and then
# renamed over the old one: a rename within a directory is atomic, so a
# crash at any moment leaves the previous complete snapshot readable.

checkpoint_units <- c("seconds", "iterations")

# The checkpoint settings of a run.  Without `checkpoint` nothing is written
# while the chains run; an interrupt still leaves their states in a fresh
# directory of the session's temporary directory, named in the message.
checkpoint_settings <- function(checkpoint, every, unit) {
  unit <- match.arg(unit, checkpoint_units)
  if (!is.null(checkpoint) &&
      !(is.character(checkpoint) && length(checkpoint) == 1L && !is.na(checkpoint) &&
        nzchar(checkpoint))) {
    stop_arg("checkpoint", "NULL or the path of a directory (one string)", checkpoint)
  }
  if (!(is.numeric(every) && length(every) == 1L && !is.na(every) && every > 0 &&
        is.finite(every))) {
    stop_arg("checkpoint_every", sprintf("one positive number of %s", unit), every)
  }
  if (unit == "iterations") every <- as_count(every, "checkpoint_every", min = 1)
  list(dir = if (is.null(checkpoint)) tempfile("quillomarex-checkpoint-")
             else normalizePath(checkpoint, mustWork = FALSE),
       given = !is.null(checkpoint), every = every, unit = unit)
}

checkpoint_file <- function(dir, chain) file.path(dir, sprintf("chain-%d.rds", chain))

# A checkpoint directory has one writer at a time: the run that holds its
# lock, a directory `lock` made atomically (dir.create() fails where it
# exists) holding a file that names its owner's process id and host.  A
# lock whose owner on this host has ended (killed, crashed) is stale and is
# taken over, after an atomic rename so that two runs cannot both take it;
# a live owner's lock, or one of another host, is refused.  The lock is
# taken before anything in the directory is read or removed.
checkpoint_lock <- function(dir) {
  create_checkpoint_dir(dir)
  lock <- file.path(dir, "lock")
  host <- Sys.info()[["nodename"]]
  for (attempt in 1:3) {
    if (dir.create(lock, showWarnings = FALSE)) {
      writeLines(c(as.character(Sys.getpid()), host, format(Sys.time(), usetz = TRUE)),
                 file.path(lock, "owner"))
      return(lock)
    }
    owner <- lock_owner(lock)
    pid <- suppressWarnings(as.integer(owner[1]))
    stale <- length(owner) >= 2L && identical(owner[2], host) && !is.na(pid) &&
      pid != Sys.getpid() && !process_alive(pid)
    if (!stale) {
      who <- if (length(owner) >= 2L) {
        sprintf("process %s on %s (since %s)", owner[1], owner[2],
                if (length(owner) >= 3L) owner[3] else "an unknown time")
      } else {
        "another run"
      }
      stop(sprintf("the checkpoint '%s' is in use by %s: two runs cannot write one checkpoint. Wait for that run to end, or give another `checkpoint` path; if that process has ended, remove '%s'.",
                   dir, who, lock), call. = FALSE)
    }
    aside <- tempfile(".lock-stale-", tmpdir = dir)
    if (file.rename(lock, aside)) unlink(aside, recursive = TRUE)
  }
  stop(sprintf("cannot take the lock '%s' of the checkpoint; remove it if no run uses the checkpoint.",
               lock), call. = FALSE)
}

# Whether process `pid` of this host runs: where /proc exists, a process
# that has ended but not been reaped (a zombie, which still takes signals)
# counts as ended.
process_alive <- function(pid) {
  if (file.exists("/proc/self/stat")) {
    stat <- suppressWarnings(tryCatch(readLines(sprintf("/proc/%d/stat", pid), n = 1L),
                                      error = function(e) character()))
    if (!length(stat)) return(FALSE)
    return(!startsWith(sub("^.*\\) ", "", stat), "Z"))
  }
  isTRUE(tools::pskill(pid, 0L))
}

# The lines of a lock's owner file (process id, host, start), none where it
# cannot be read.
lock_owner <- function(lock) {
  suppressWarnings(tryCatch(readLines(file.path(lock, "owner")), error = function(e) character()))
}

create_checkpoint_dir <- function(dir) {
  if (!dir.exists(dir) && !dir.create(dir, recursive = TRUE) && !dir.exists(dir)) {
    stop(sprintf("cannot create the checkpoint directory '%s'", dir), call. = FALSE)
  }
}

# Gives up the lock, if it is still this process's.
checkpoint_unlock <- function(lock) {
  owner <- lock_owner(lock)
  if (length(owner) && identical(owner[1], as.character(Sys.getpid()))) {
    unlink(lock, recursive = TRUE)
  }
  invisible()
}

# Writes `object` to `file` atomically: to a temporary file in the same
# directory first, renamed over `file` once complete (readRDS() reads it:
# the bytes are those of saveRDS(compress = FALSE)).  Uncompressed, since
# the time of a write is what a checkpoint costs the run.
write_atomically <- function(object, file) {
  dir <- dirname(file)
  create_checkpoint_dir(dir)
  tmp <- tempfile(paste0(".", basename(file), "-"), tmpdir = dir, fileext = ".tmp")
  ok <- FALSE
  on.exit(if (!ok) unlink(tmp))
  # serialized first, so that the file can be checked to hold all of it: a
  # file connection reports a full disk only as a warning when it closes,
  # or not at all, and a short file must never replace the last snapshot
  bytes <- serialize(object, NULL)
  written <- tryCatch(withCallingHandlers({
    con <- file(tmp, "wb")
    tryCatch(writeBin(bytes, con), finally = close(con))
    file.size(tmp)
  }, warning = function(w) stop(conditionMessage(w), call. = FALSE)),
  error = function(e) conditionMessage(e))
  if (!identical(written, as.double(length(bytes)))) {
    unlink(tmp)
    why <- if (is.character(written)) written else
      sprintf("%.0f of %d bytes written", written, length(bytes))
    stop(sprintf("cannot write the checkpoint file '%s' (%s)", file,
                 write_failure_cause(dir, why)), call. = FALSE)
  }
  if (!file.rename(tmp, file)) {
    stop(sprintf("cannot rename the checkpoint '%s' to '%s'", tmp, file), call. = FALSE)
  }
  ok <- TRUE
  invisible(file)
}

# Why a write into `dir` failed: R says only "error writing to connection",
# so a full device is recognised by its free space.
write_failure_cause <- function(dir, message) {
  free <- free_kilobytes(dir)
  if (!is.na(free) && free < 1024) {
    return(sprintf("no space left on the device of '%s': %.0f kB free", dir, free))
  }
  message
}

# Free space of the file system holding `dir`, in kB (NA where df cannot
# tell).
free_kilobytes <- function(dir) {
  if (!nzchar(Sys.which("df"))) return(NA_real_)
  out <- suppressWarnings(tryCatch(system2("df", c("-Pk", shQuote(dir)), stdout = TRUE,
                                           stderr = FALSE),
                                   error = function(e) character()))
  if (length(out) < 2L) return(NA_real_)
  fields <- strsplit(trimws(out[length(out)]), "[[:space:]]+")[[1L]]
  suppressWarnings(as.double(fields[4L]))
}

# A snapshot written while the chain runs.  A failed write (a full disk)
# leaves the previous snapshot in place and does not end the chain: its
# message is returned (NULL when written), for the fit to warn about.
try_snapshot <- function(snapshot, file) {
  tryCatch({
    write_atomically(snapshot, file)
    NULL
  }, error = function(e) conditionMessage(e))
}

# What decides when a chain writes its snapshot: every `every` iterations,
# or once `every` seconds have passed since the last write.
checkpoint_clock <- function(cp) {
  if (cp$unit == "iterations") {
    every <- cp$every
    return(function(it) it %% every == 0L)
  }
  last <- as.double(Sys.time())
  function(it) {
    now <- as.double(Sys.time())
    if (now - last < cp$every) return(FALSE)
    last <<- now
    TRUE
  }
}

# The chain state without what the next iteration draws anew before it
# reads it: the liabilities and their probabilities (the first move of an
# iteration integrates the liabilities out or redraws them), the sparse
# factor (refactored from the same pattern) and unit mixing weights.
compact_state <- function(state, model) {
  # iterations of the marginal step alone record the probabilities that
  # the state carries
  if (is.null(state$marginal$loglik)) state$prob <- NULL
  state$factor <- NULL
  if (is.null(model$link$mixing)) state$lambda <- NULL
  state$scale_sd <- NULL
  state
}

restore_state <- function(state, model) {
  if (is.null(state$lambda) && !is.null(model$link$mixing)) {
    state$lambda <- model$link$mixing$start(model$n)
  }
  if (has_scale(model)) state <- with_scale_effects(state, model, state$delta)
  state
}

# A snapshot of a chain at the end of iteration `state$iteration`, of a
# run of `total` iterations: `state` as compact_state() gives it, `record`
# as saved_record() makes it.  The one constructor of the snapshots that
# run_chain(), write_completed() and extend() write.
chain_snapshot <- function(fingerprint, state, seed, record, total = state$iteration) {
  list(fingerprint = fingerprint, chain = state$chain,
       iteration = state$iteration, total = total,
       state = state, seed = seed, record = record)
}

# A fingerprint of everything the draws depend on: the model and its data
# (closures and environments left out), the settings that change the draws
# and the package version.  It is an MD5 sum of their serialization.
model_fingerprint <- function(model, run,
                              version = utils::packageVersion(utils::packageName())) {
  described <- list(
    package = as.character(version),
    model = plain_data(model[setdiff(names(model), c("frame", "sampler", "link"))]),
    link = plain_data(model$link),
    settings = plain_data(run[c("link", "df", "burnin", "thin", "chains", "sigma2",
                                "prior", "beta_prior_var", "save_ranef", "expand",
                                "solver", "solver_tolerance")]))
  file <- tempfile()
  on.exit(unlink(file))
  con <- file(file, "wb")
  serialize(described, con, version = 3L)
  close(con)
  unname(tools::md5sum(file))
}

# `x` without functions and environments, and with formulas and calls as
# text: the data of a model description, serialized the same way by every
# session.
plain_data <- function(x) {
  if (is.function(x) || is.environment(x)) return(NULL)
  if (is.language(x)) return(paste(deparse(x), collapse = "\n"))
  attr(x, ".Environment") <- NULL
  if (is.list(x)) {
    keep <- !vapply(x, function(e) is.function(e) || is.environment(e), TRUE)
    x[keep] <- lapply(x[keep], plain_data)
    x <- x[keep]
  }
  x
}

# The snapshots of a checkpoint directory, one per chain (NULL for a chain
# that has none yet), each checked against the run about to continue it:
# first that it holds plain data only (check_snapshot_data()), then its
# fingerprint, then the fields and sizes the model expects
# (check_snapshot_shape()).
read_checkpoints <- function(run, model) {
  cp <- run$checkpoint
  total <- total_iterations(run)
  lapply(seq_len(run$chains), function(c) {
    file <- checkpoint_file(cp$dir, c)
    # what a writer killed in mid-write left behind
    unlink(Sys.glob(file.path(cp$dir, sprintf(".chain-%d.rds-*.tmp", c))))
    if (!file.exists(file)) return(NULL)
    snap <- tryCatch(readRDS(file), error = function(e) {
      stop(sprintf("the checkpoint file '%s' cannot be read (%s); remove it to run chain %d from its start",
                   file, conditionMessage(e), c), call. = FALSE)
    })
    check_snapshot_data(snap, file)
    if (!is.list(snap) || !identical(snap$fingerprint, run$fingerprint)) {
      # classed, so that extend() can say what it means there
      stop(structure(class = c("checkpoint_mismatch", "error", "condition"), list(
        message = sprintf("the checkpoint '%s' was written by a different model, data, settings or version of %s, so the chains cannot continue from it. Give another `checkpoint` path, or remove this one to start afresh.",
                          cp$dir, utils::packageName()),
        call = NULL)))
    }
    if (snap$iteration > total) {
      stop(sprintf("chain %d of the checkpoint '%s' has run %d iterations, more than the %d of this call: give at least `iter = %d`.",
                   c, cp$dir, snap$iteration, total,
                   (snap$iteration - run$burnin) %/% run$thin * run$thin), call. = FALSE)
    }
    check_snapshot_shape(snap, file, model, run, c)
    snap
  })
}

# A snapshot is data the sampler wrote: NULL, logical, integer, double and
# character vectors and matrices, and lists of them, with no attributes but
# names, dim and dimnames.  Anything else (an environment, a function, a
# promise, an external pointer, a formula or call, a classed object) could
# run code when the chain touches it, and is refused, naming the file and
# the place.  Only types are read here: nothing is evaluated.
check_snapshot_data <- function(x, file, where = "the snapshot") {
  type <- typeof(x)
  plain <- c("NULL", "logical", "integer", "double", "character", "list")
  refuse <- function(what) {
    stop(sprintf("the checkpoint file '%s' is not one this package wrote: %s %s. A checkpoint is read as trusted data; remove the file (or the directory) and start afresh.",
                 file, where, what), call. = FALSE)
  }
  if (!(type %in% plain)) refuse(sprintf("is of type '%s'", type))
  extra <- setdiff(names(attributes(x)), c("names", "dim", "dimnames"))
  if (length(extra)) refuse(sprintf("has the attribute '%s'", extra[1]))
  if (!is.null(attr(x, "dimnames"))) check_snapshot_data(attr(x, "dimnames"), file, where)
  if (type == "list") {
    nm <- names(x)
    for (i in seq_along(x)) {
      part <- if (!is.null(nm) && nzchar(nm[i])) sprintf("%s$%s", where, nm[i])
              else sprintf("%s[[%d]]", where, i)
      check_snapshot_data(x[[i]], file, part)
    }
  }
  invisible()
}

# The fields of a snapshot and their sizes, as the model and the run expect
# them; a snapshot with the right fingerprint but other contents is refused
# before any of it is used.
check_snapshot_shape <- function(snap, file, model, run, chain) {
  refuse <- function(what) {
    stop(sprintf("the checkpoint file '%s' does not hold a snapshot of chain %d of this model: %s. Remove the file to run that chain from its start.",
                 file, chain, what), call. = FALSE)
  }
  need <- function(ok, what) if (!isTRUE(ok)) refuse(what)
  is_count <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v) && v >= 0 && v == round(v)
  is_real <- function(v, len) is.double(v) && length(v) == len
  need(setequal(names(snap), c("fingerprint", "chain", "iteration", "total", "state", "seed", "record")),
       "its fields are not those of a snapshot")
  need(is_count(snap$chain) && snap$chain == chain, "it is the snapshot of another chain")
  need(is_count(snap$iteration) && is_count(snap$total), "its iteration counts are not counts")
  need(is.integer(snap$seed) && length(snap$seed) == 7L, "its generator state is not an L'Ecuyer-CMRG seed")
  st <- snap$state
  fields <- c("chain", "iteration", "theta", "tau", "varcomp", "alpha", "sigma", "hw", "lambda",
              "link_par", "z", "eta", "loglik", "sd_prop", "adapt", "nominal", "delta", "ns_prop",
              "cg", "marginal", "prob", "scale_width")
  # a multi-trait chain has a residual covariance matrix, liabilities and
  # predictors with a column per trait, and a threshold proposal per
  # ordinal trait
  multi <- inherits(model, "multi_trait_model")
  if (multi) fields <- c(fields, "R")
  need(is.list(st) && all(names(st) %in% fields), "its chain state has fields the sampler does not know")
  n <- if (multi) model$n * length(model$traits) else model$n
  if (multi) {
    nt <- length(model$traits)
    need(is_real(st$R, nt * nt) && identical(dim(st$R), c(nt, nt)),
         "its residual covariance matrix does not fit the traits")
  }
  nb <- length(model$re)
  need(is_count(st$iteration) && st$iteration == snap$iteration, "its state is of another iteration")
  need(is_real(st$theta, model$p + model$q), "its effects have the wrong length")
  need(is_real(st$tau, model$K - 1L), "its thresholds have the wrong length")
  need(is.null(st$cg) || is_real(st$cg, 4L), "its count of conjugate-gradient solves is malformed")
  need(if (has_nominal(model)) is.double(st$nominal) &&
         identical(dim(st$nominal), c(ncol(model$nominal$X), model$K - 1L)) else is.null(st$nominal),
       "its nominal effects do not fit the model")
  need(if (has_scale(model)) is_real(st$delta, ncol(model$scale$X)) else is.null(st$delta),
       "its scale effects do not fit the model")
  need(is.null(st$ns_prop) == !(has_nominal(model) || has_scale(model)),
       "its proposals of the nominal and scale effects do not fit the model")
  need(is.null(st$marginal) || !multi && marginal_state_fits(st$marginal, model),
       "its marginal step's adaptation does not fit the model")
  need(is_real(st$eta, n), "its linear predictor has the wrong length")
  need(is.null(st$z) || is_real(st$z, n), "its liabilities have the wrong length")
  need(is.null(st$prob) || is_real(st$prob, n), "its probabilities have the wrong length")
  need(is.null(st$lambda) || (!is.null(model$link$mixing) && is_real(st$lambda, n)),
       "its mixing weights do not fit the link")
  need(identical(names(st$link_par), names(model$link$parameters$start)) &&
         (is.null(st$link_par) || is.double(st$link_par)),
       "its link parameters are not the link's")
  need(is_real(st$varcomp, nb) && is_real(st$alpha, nb), "its variance components have the wrong length")
  need(is.null(st$scale_width) || is_real(st$scale_width, nb) && all(st$scale_width > 0),
       "its slice widths of the variances do not fit the random terms")
  sizes <- vapply(model$re_sets, function(set) length(set$blocks), 0L)
  need(is.list(st$sigma) && length(st$sigma) == length(sizes) &&
         all(vapply(seq_along(sizes), function(s) {
           is.double(st$sigma[[s]]) && identical(dim(st$sigma[[s]]), rep(sizes[s], 2L))
         }, TRUE)), "its covariance matrices do not fit the correlated terms")
  need(is.list(st$hw) && length(st$hw) == length(sizes), "its auxiliary variables do not fit the correlated terms")
  proposals <- if (multi) length(model$ordinal) else 1L
  need(is.double(st$sd_prop) && length(st$sd_prop) == proposals,
       "its proposal deviations do not fit the thresholds")
  counters <- function(a) is.list(a) && all(vapply(a, is_count, TRUE))
  need(if (multi) is.list(st$adapt) && length(st$adapt) == proposals && all(vapply(st$adapt, counters, TRUE))
       else counters(st$adapt), "its adaptation counters are not counts")
  rec <- snap$record
  # a record written before link parameters were kept has no `link_par`,
  # one written before the effects' draws were thinned no `ranef_thin`
  known <- names(saved_record(0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL))
  need(is.list(rec) && all(names(rec) %in% known) &&
         all(setdiff(known, c("link_par", "ranef", "ranef_thin")) %in% names(rec)),
       "its record has fields the sampler does not know, or lacks some")
  kept <- rec$kept
  need(is_count(kept) && kept <= run$iter %/% run$thin, "its record keeps more draws than the run")
  rows_of <- function(m, cols) is.double(m) && identical(dim(m), as.integer(c(kept, cols)))
  need(rows_of(rec$beta, model$p) && rows_of(rec$tau, threshold_parameter_count(model)) &&
         is_real(rec$loglik, kept), "its kept draws have the wrong sizes")
  thin <- if (is.null(rec$ranef_thin)) 1L else rec$ranef_thin
  need(is_count(thin) && thin >= 1L, "its thinning of the random effects' draws is not a count")
  need(is.null(rec$ranef) ||
         (is.double(rec$ranef) && identical(dim(rec$ranef), as.integer(c(kept %/% thin, model$q)))),
       "its draws of the random effects have the wrong sizes")
  invisible()
}

# The message of a fit stopped by an interrupt: where the chains' states
# are and how to continue.
interrupt_message <- function(run) {
  cp <- run$checkpoint
  done <- vapply(seq_len(run$chains), function(c) {
    file <- checkpoint_file(cp$dir, c)
    if (file.exists(file)) readRDS(file)$iteration else 0L
  }, 0L)
  where <- if (cp$given) {
    "run the same call again, after the same set.seed(), to continue from there"
  } else {
    sprintf("run the same call again with `checkpoint = \"%s\"`, after the same set.seed(), to continue from there (this directory is removed when the R session ends)",
            cp$dir)
  }
  sprintf("sampling interrupted; the chains had completed %s of %d iterations and their states are in the checkpoint '%s': %s.",
          paste(done, collapse = ", "), total_iterations(run), cp$dir, where)
}

#' Continue a fit
#'
#' `extend()` runs every chain of a fit further from where it ended. The
#' fit's draws followed by the new ones are `identical()` to those of a
#' single run of the total length from the same seed: `extend(fit, iter = M)`
#' of a fit with `iter = N` equals the fit with `iter = N + M` (the same
#' burn-in and thinning, and the adaptation frozen after the same burn-in).
#'
#' The model is rebuilt from what the fit keeps (`fit$args`: its formula,
#' data and settings, as the values it was made with), not from the names
#' of its call looked up again; a rebuilt model that differs from the
#' fitted one (variables of the formula found outside the data, in the
#' formula's environment, that have changed since) is refused. A fit that
#' lost a chain cannot be extended.
#' The chains start from the final states the fit keeps (`fit$continuation`:
#' per chain the parameters, linear predictor, mixing weights, generator
#' state and running accumulators; the liabilities are redrawn). A fit
#' stopped in mid-run is continued instead from its checkpoint, by running
#' its call again (see `checkpoint` in [ordinal_mcmc()]).
#'
#' @param object A fit from [ordinal_mcmc()].
#' @param iter Number of iterations to add (before thinning).
#' @param cores,verbose,future As in [ordinal_mcmc()]; the fit's own when
#'   missing. `future = TRUE` runs the added iterations under the current
#'   `future::plan()` in place of the fit's `cores` or `cl`; `cores` in place
#'   of the fit's `future`.
#' @param ... Not used (an error when given).
#' @return The continued fit, an object of class `"ordinal_mcmc"`.
#' @examples
#' set.seed(1)
#' fit <- ordinal_mcmc(rating ~ temp + contact, data = tasting,
#'                     iter = 200, burnin = 100, chains = 1, verbose = FALSE)
#' longer <- extend(fit, iter = 100)
#' coda::niter(longer$draws)
#' @concept fitting
#' @export
extend <- function(object, ...) UseMethod("extend")

#' @rdname extend
#' @export
extend.ordinal_mcmc <- function(object, iter, cores, verbose, future, ...) {
  cont <- object$continuation
  if (is.null(cont)) {
    stop("this fit keeps no final chain states (it was made by an earlier version of the package); refit it to extend it", call. = FALSE)
  }
  if (...length()) {
    given <- names(list(...))
    stop(sprintf("extend() takes `iter`, `cores`, `verbose` and `future` only%s.",
                 if ("envir" %in% given) paste(": the model is rebuilt from the formula, data and",
                                               "settings the fit keeps, not from its call evaluated in",
                                               "an environment (`envir`)") else ""),
         call. = FALSE)
  }
  args <- stored_arguments(object, "extend()")
  s <- object$settings
  if (length(cont$chains) != s$chains) {
    stop(sprintf("this fit lost chain(s) %s; extend() needs every chain of the fit: refit it",
                 paste(setdiff(seq_len(s$chains), vapply(cont$chains, `[[`, 0, "chain")),
                       collapse = ", ")), call. = FALSE)
  }
  more <- as_count(iter, "iter", min = 1)
  # the changes, to the arguments the chains are rerun with and to the call
  # the fit is known by
  call <- object$call
  change <- function(name, value) {
    args[[name]] <<- value
    call <<- set_call_argument(call, name, value)
  }
  change("iter", s$iter + more)
  # what is given replaces the fit's own way of running the chains
  if (!missing(cores)) {
    change("cores", cores)
    if (missing(future)) change("future", NULL)
  }
  if (!missing(future)) {
    change("future", future)
    if (isTRUE(future) && missing(cores)) {
      change("cores", NULL)
      change("cl", NULL)
    }
  }
  if (!missing(verbose)) change("verbose", verbose)
  # the chains' final states as a checkpoint of completed chains, from which
  # the call continues them to the longer run
  dir <- tempfile("quillomarex-extend-")
  done <- FALSE
  on.exit(if (done) unlink(dir, recursive = TRUE))
  for (i in seq_along(cont$chains)) {
    final <- cont$chains[[i]]
    record <- if (inherits(object, "ordinal_mcmc_mt")) multi_trait_record(object, i, final)
              else fitted_record(object, i, final)
    snap <- chain_snapshot(cont$fingerprint, final$state, final$seed, record)
    write_atomically(snap, checkpoint_file(dir, final$chain))
  }
  args$checkpoint <- dir
  fit <- tryCatch(refit_from_arguments(args, call), checkpoint_mismatch = function(e) {
    done <<- TRUE
    stop("the model rebuilt from what the fit keeps (its formula, data and settings, `fit$args`) differs from the fitted one, so its chains cannot be continued: the fit's kept arguments have been changed, or variables of its formula found outside its data (in the formula's environment) have changed since. Restore them, or refit.",
         call. = FALSE)
  }, error = function(e) {
    # an interrupted extension is continued from its checkpoint, which is
    # kept for that
    if (grepl("sampling interrupted", conditionMessage(e), fixed = TRUE)) {
      stop(sprintf("%s\nTo continue the extension, fit the model the fit keeps with `iter = %d` and `checkpoint = \"%s\"`: do.call(ordinal_mcmc, modifyList(fit$args, list(iter = %d, checkpoint = \"%s\"))), `fit` the fit extended.",
                   conditionMessage(e), args$iter, dir, args$iter, dir), call. = FALSE)
    }
    done <<- TRUE
    # the refit's call holds the data itself: the error is shown without it
    e$call <- NULL
    stop(e)
  })
  done <- TRUE
  # the fit as it is known: with the original checkpoint, of the total length
  fit$args$checkpoint <- object$args$checkpoint
  fit
}
