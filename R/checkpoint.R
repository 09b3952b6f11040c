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
# The file holds the snapshot's serialization behind a header of 16 bytes:
# 8 that mark the format (snapshot_magic) and the CRC-64 of the
# serialization, which the reader checks before it unserializes anything
# (write_atomically(), read_snapshot()).  It is written to a temporary name
# in the same directory and then renamed over the old one: a rename within
# a directory is atomic, so a crash at any moment leaves the previous
# complete snapshot readable.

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
# exists) holding a file `owner` with four lines: its owner's process id,
# host, the time the lock was taken and the time that process started (in
# seconds since 1970).  The owner file is written under another name and
# renamed, so it is complete wherever it exists.  The lock is taken before
# anything in the directory is read or removed.
#
# A lock is stale, and taken over, where its owner is a process of this host
# that has ended (killed, crashed), or where the process of that id is not
# the owner: it started at another time than the lock records (the id has
# been reused, after the owner ended or the machine restarted).  A lock of
# the format before the start time was recorded is judged by the time it
# was taken: a process that started after it cannot be its owner.  A lock
# without a readable owner file (a writer killed between making the
# directory and writing the file) is stale once it is older than `grace`
# seconds; a younger one is waited for.  Taking over renames the lock aside
# first, so that of two runs judging the same lock stale only one removes
# it, and the one that finds another owner in what it renamed puts it
# back.  A live owner's lock, or one of another host (whose processes
# cannot be looked at), is refused, naming the owner.
checkpoint_lock <- function(dir, grace = 10) {
  create_checkpoint_dir(dir)
  # a read-only directory, with or without the lock of a run that ended,
  # is said to be one: nothing in it can be written or removed
  if (file.access(dir, 2L) != 0L) {
    stop(sprintf("the checkpoint directory '%s' is not writable: a run writes its lock and the chains' snapshots there. Make it writable, or give a `checkpoint` path where you can write (copy the chain-*.rds files there to continue from them).",
                 dir), call. = FALSE)
  }
  lock <- file.path(dir, "lock")
  host <- Sys.info()[["nodename"]]
  for (attempt in 1:3) {
    made <- quiet_dir_create(lock)
    if (isTRUE(made)) {
      write_lock_owner(lock, host)
      return(lock)
    }
    if (!dir.exists(lock)) {
      if (file.exists(lock)) {
        stop(sprintf("the checkpoint directory '%s' holds a file 'lock', which is not a lock this package makes (its lock is a directory): remove '%s' and run again.",
                     dir, lock), call. = FALSE)
      }
      # removed since: try again; any other failure is said
      if (attempt < 3L) next
      stop(sprintf("cannot make the lock '%s' of the checkpoint (%s). Make the directory writable, or give another `checkpoint` path.",
                   lock, made), call. = FALSE)
    }
    owner <- await_lock_owner(lock, grace)
    status <- lock_status(owner, host)
    if (status == "live") {
      stop(sprintf("the checkpoint '%s' is in use by process %s on %s (since %s): two runs cannot write one checkpoint. Wait for that run to end, or give another `checkpoint` path; if that process has ended, remove '%s'.",
                   dir, owner[1], owner[2], if (length(owner) >= 3L) owner[3] else "an unknown time",
                   lock), call. = FALSE)
    }
    aside <- tempfile(".lock-stale-", tmpdir = dir)
    if (file.rename(lock, aside)) {
      # what was renamed is the lock judged stale, unless another run took
      # it over in between: that run's lock is put back
      if (identical(lock_owner(aside), owner) || !file.rename(aside, lock)) {
        unlink(aside, recursive = TRUE)
      }
    }
  }
  stop(sprintf("cannot take the lock '%s' of the checkpoint: other runs take and give it up as this one tries. Wait for them to end, or give another `checkpoint` path.",
               lock), call. = FALSE)
}

# dir.create(): TRUE when the directory was made, otherwise the reason its
# warning gives.
quiet_dir_create <- function(path, recursive = FALSE) {
  reason <- "it exists"
  made <- withCallingHandlers(dir.create(path, recursive = recursive), warning = function(w) {
    msg <- conditionMessage(w)
    reason <<- if (grepl("reason '", msg, fixed = TRUE)) sub("^.*reason '(.*)'$", "\\1", msg)
                else msg
    invokeRestart("muffleWarning")
  })
  if (made) TRUE else reason
}

write_lock_owner <- function(lock, host) {
  pid <- Sys.getpid()
  lines <- c(as.character(pid), host, format(Sys.time(), usetz = TRUE),
             format_start(process_start(pid)))
  tmp <- file.path(lock, "owner.tmp")
  ok <- tryCatch({
    writeLines(lines, tmp)
    identical(readLines(tmp), lines) && file.rename(tmp, file.path(lock, "owner"))
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!ok) {
    unlink(lock, recursive = TRUE)
    stop(sprintf("cannot write the owner of the checkpoint's lock '%s' (%s)", lock,
                 write_failure_cause(dirname(lock), "the file could not be written")),
         call. = FALSE)
  }
}

format_start <- function(start) if (is.na(start)) "unknown" else sprintf("%.2f", start)

# The owner of `lock`: its lines where they name a process and a host;
# none where the lock has had no owner file for `grace` seconds since it
# was made.
await_lock_owner <- function(lock, grace) {
  repeat {
    owner <- lock_owner(lock)
    if (length(owner) >= 2L && !is.na(suppressWarnings(as.integer(owner[1]))) &&
        nzchar(owner[2])) {
      return(owner)
    }
    made <- file.mtime(lock)
    if (is.na(made) || as.double(Sys.time()) - as.double(made) >= grace) return(character())
    Sys.sleep(0.1)
  }
}

# "live", "stale" or "ownerless" (stale too) for the owner lines of a lock,
# as checkpoint_lock() describes.
lock_status <- function(owner, host) {
  if (length(owner) < 2L) return("ownerless")
  # the processes of another host cannot be looked at
  if (!identical(owner[2], host)) return("live")
  pid <- as.integer(owner[1])
  if (pid != Sys.getpid() && !process_alive(pid)) return("stale")
  started <- process_start(pid)
  if (is.na(started)) return("live")
  recorded <- if (length(owner) >= 4L) suppressWarnings(as.double(owner[4])) else NA_real_
  # the start time as the kernel gives it moves by a second where the
  # clock is adjusted; a reused id is a process started much later
  if (!is.na(recorded)) return(if (abs(started - recorded) > 2) "stale" else "live")
  taken <- if (length(owner) >= 3L) parse_lock_time(owner[3]) else NA_real_
  if (!is.na(taken) && started > taken + 2) "stale" else "live"
}

# The time a lock was taken, from its owner file's format(Sys.time(), usetz
# = TRUE): parsed in this session's time zone where it has that zone's
# abbreviation, or as UTC; otherwise not known (NA).
parse_lock_time <- function(text) {
  zone <- sub("^.* ", "", text)
  stamp <- sub(" [^ ]*$", "", text)
  tz <- if (zone %in% c("UTC", "GMT")) "UTC" else ""
  t <- suppressWarnings(tryCatch(as.POSIXct(stamp, tz = tz, format = "%Y-%m-%d %H:%M:%OS"),
                                 error = function(e) NA))
  if (is.na(t) || !identical(format(t, "%Z"), zone)) return(NA_real_)
  as.double(t)
}

# Whether process `pid` of this host runs: where /proc exists, a process
# that has ended but not been reaped (a zombie, which still takes signals)
# counts as ended.
process_alive <- function(pid) {
  if (file.exists("/proc/self/stat")) {
    stat <- proc_stat_fields(pid)
    return(length(stat) > 0L && stat[1L] != "Z")
  }
  isTRUE(tools::pskill(pid, 0L))
}

# The fields of /proc/<pid>/stat after the command (the state first), none
# where the process does not exist.
proc_stat_fields <- function(pid) {
  stat <- suppressWarnings(tryCatch(readLines(sprintf("/proc/%d/stat", pid), n = 1L),
                                    error = function(e) character()))
  if (!length(stat)) return(character())
  strsplit(sub("^.*\\) ", "", stat), " ", fixed = TRUE)[[1L]]
}

# When process `pid` of this host started, in seconds since 1970 (NA where
# it cannot be told): from /proc (the boot time plus the start in clock
# ticks since boot, to a hundredth of a second), elsewhere from the elapsed
# time ps gives, to the second.
process_start <- function(pid) {
  if (file.exists("/proc/self/stat")) {
    ticks <- suppressWarnings(as.double(proc_stat_fields(pid)[20L]))
    boot <- suppressWarnings(tryCatch(readLines("/proc/stat"), error = function(e) character()))
    boot <- suppressWarnings(as.double(sub("^btime ", "", grep("^btime ", boot, value = TRUE))))
    if (length(ticks) != 1L || length(boot) != 1L || is.na(ticks) || is.na(boot)) {
      return(NA_real_)
    }
    return(boot + ticks / clock_ticks())
  }
  if (!nzchar(Sys.which("ps"))) return(NA_real_)
  out <- suppressWarnings(tryCatch(system2("ps", c("-o", "etime=", "-p", pid), stdout = TRUE,
                                           stderr = FALSE),
                                   error = function(e) character()))
  elapsed <- elapsed_seconds(trimws(out[1L]))
  if (is.na(elapsed)) NA_real_ else round(as.double(Sys.time()) - elapsed)
}

# The clock ticks per second of /proc/<pid>/stat: what getconf says, 100
# (the value on Linux) where it cannot say.
clock_ticks <- function() {
  out <- if (nzchar(Sys.which("getconf"))) {
    suppressWarnings(tryCatch(system2("getconf", "CLK_TCK", stdout = TRUE, stderr = FALSE),
                              error = function(e) character()))
  }
  hz <- suppressWarnings(as.double(out[1L]))
  if (length(hz) == 1L && !is.na(hz) && hz > 0) hz else 100
}

# Seconds of ps's elapsed time "[[dd-]hh:]mm:ss".
elapsed_seconds <- function(text) {
  if (length(text) != 1L || is.na(text) || !grepl("^([0-9]+-)?([0-9]+:){1,2}[0-9]+$", text)) {
    return(NA_real_)
  }
  days <- if (grepl("-", text, fixed = TRUE)) as.double(sub("-.*$", "", text)) else 0
  parts <- rev(as.double(strsplit(sub("^.*-", "", text), ":", fixed = TRUE)[[1L]]))
  days * 86400 + sum(parts * c(1, 60, 3600)[seq_along(parts)])
}

# The lines of a lock's owner file (process id, host, taken, started), none
# where it cannot be read.
lock_owner <- function(lock) {
  suppressWarnings(tryCatch(readLines(file.path(lock, "owner")), error = function(e) character()))
}

create_checkpoint_dir <- function(dir) {
  if (dir.exists(dir)) return(invisible())
  made <- quiet_dir_create(dir, recursive = TRUE)
  if (!isTRUE(made) && !dir.exists(dir)) {
    stop(sprintf("cannot create the checkpoint directory '%s' (%s): give a `checkpoint` path where you can write.",
                 dir, made), call. = FALSE)
  }
  invisible()
}

# Gives up the lock, if it is still this process's.
checkpoint_unlock <- function(lock) {
  owner <- lock_owner(lock)
  if (length(owner) && identical(owner[1], as.character(Sys.getpid()))) {
    unlink(lock, recursive = TRUE)
  }
  invisible()
}

# Writes the snapshot `object` to `file` atomically: to a temporary file in
# the same directory first, renamed over `file` once complete.  The file is
# the snapshot's header (snapshot_magic, then the CRC-64 of the serialized
# snapshot, native_crc64()) followed by its serialization
# (serialize(object, NULL), uncompressed, since the time of a write is what
# a checkpoint costs the run); read_snapshot() reads it.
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
  header <- c(snapshot_magic, native_crc64(bytes))
  size <- length(header) + length(bytes)
  written <- tryCatch(withCallingHandlers({
    con <- file(tmp, "wb")
    tryCatch({
      writeBin(header, con)
      writeBin(bytes, con)
    }, finally = close(con))
    file.size(tmp)
  }, warning = function(w) stop(conditionMessage(w), call. = FALSE)),
  error = function(e) conditionMessage(e))
  if (!identical(written, as.double(size))) {
    unlink(tmp)
    why <- if (is.character(written)) written else
      sprintf("%.0f of %.0f bytes written", written, size)
    stop(sprintf("cannot write the checkpoint file '%s' (%s)", file,
                 write_failure_cause(dir, why)), call. = FALSE)
  }
  if (!file.rename(tmp, file)) {
    stop(sprintf("cannot rename the checkpoint '%s' to '%s'", tmp, file), call. = FALSE)
  }
  ok <- TRUE
  invisible(file)
}

# The first bytes of every snapshot file: not those of any serialization or
# compressed file, so that a snapshot without a checksum is told apart, and
# no change of one byte makes them those of another format.
snapshot_magic <- as.raw(c(0x89, 0x51, 0x58, 0x53, 0x4e, 0x50, 0x0d, 0x0a))  # \x89QXSNP\r\n

# The snapshot in `file` as write_atomically() wrote it, its bytes checked
# against the checksum written with them before any of them is
# unserialized.  A file that is not of that format, whose checksum does not
# match (damaged on the disk or in a copy), or that cannot be unserialized
# is refused, naming it; `what_to_do` ends the message.
#
# A snapshot written before snapshots had a checksum (the bytes of
# serialize() alone, or a saveRDS() file) is refused, saying so: read
# unchecked, its damaged bytes would be used as silently as before.  Only
# the snapshots of a build of the same version number are lost to this:
# the package version is part of the fingerprint, so those of an earlier
# release were never continued by a later one.
read_snapshot <- function(file, what_to_do = "remove it to start that chain afresh") {
  refuse <- function(why, todo = what_to_do) {
    stop(sprintf("the checkpoint file '%s' %s. To go on, %s.", file, why, todo), call. = FALSE)
  }
  size <- file.size(file)
  con <- file(file, "rb")
  parts <- tryCatch({
    header <- readBin(con, "raw", length(snapshot_magic) + 8L)
    list(header = header,
         payload = readBin(con, "raw", max(0, size - length(header))))
  }, error = function(e) refuse(sprintf("cannot be read (%s)", conditionMessage(e))),
  finally = close(con))
  header <- parts$header
  nm <- length(snapshot_magic)
  if (length(header) < nm + 8L || !identical(header[seq_len(nm)], snapshot_magic)) {
    if (length(header) >= 2L && is_serialization_start(header)) {
      refuse("has no checksum of its bytes: it was written by a version of the package before snapshots had one (or by saveRDS()), so its bytes cannot be checked and it is not continued",
             paste("finish that run with the version of the package that wrote it, or",
                   what_to_do))
    }
    refuse(sprintf("is damaged or not a checkpoint snapshot: it does not begin with a snapshot's header (%s bytes)",
                   format(size, scientific = FALSE)))
  }
  payload <- parts$payload
  if (length(payload) != size - length(header)) refuse("could not be read whole")
  if (!identical(native_crc64(payload), header[nm + seq_len(8L)])) {
    refuse("is damaged: its bytes do not match the checksum written with them, so the chain state it holds cannot be trusted")
  }
  tryCatch(unserialize(payload), error = function(e) {
    refuse(sprintf("cannot be read (%s)", conditionMessage(e)))
  })
}

# Whether `bytes` begin as a serialization (ASCII, XDR or native binary) or
# a compressed file (gzip, bzip2, xz) that readRDS() reads.
is_serialization_start <- function(bytes) {
  starts <- function(prefix) {
    prefix <- charToRaw(prefix)
    length(bytes) >= length(prefix) && identical(bytes[seq_along(prefix)], prefix)
  }
  any(vapply(c("X\n", "A\n", "B\n", "BZh"), starts, TRUE)) ||
    identical(bytes[1:2], as.raw(c(0x1f, 0x8b))) ||
    (length(bytes) >= 6L && identical(bytes[1:6], as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00))))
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
  state <- model$thresholds$scale$restore(state, model)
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
    snap <- read_snapshot(file, sprintf("remove it to run chain %d from its start", c))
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
  need(model$thresholds$bounds$fits(st, model), "its nominal effects do not fit the model")
  need(model$thresholds$scale$fits(st, model), "its scale effects do not fit the model")
  need(is.null(st$ns_prop) == model$thresholds$common,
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
    if (!file.exists(file)) return(0L)
    # written by this run a moment ago; a file that cannot be read is no
    # reason to lose the message
    tryCatch(as.integer(read_snapshot(file)$iteration), error = function(e) NA_integer_)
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
