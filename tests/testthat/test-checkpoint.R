# Checkpoints, resuming and continuation: every way of stopping and going
# on must give the draws of one uninterrupted run from the same seed.

# Everything a fit's chains produce: draws, random effects and their
# moments, log-likelihoods, WAIC, acceptance and the adapted proposal.
chain_output <- function(fit) {
  fit[c("draws", "ranef", "ranef_summary", "loglik", "waic", "acceptance", "sd_prop",
        "marginal_acceptance")]
}

# `text` as a regular expression that matches it literally.
as_regex <- function(text) gsub("([][{}()+*^$|?.\\\\])", "\\\\\\1", text)

checkpoint_data <- function() {
  set.seed(301)
  simulate_ordinal(150, groups = 15)
}

# Snapshot iterations of every chain in checkpoint `dir` (0 when a chain has
# none yet); a file being renamed into place is read on the next try.
snapshot_iterations <- function(dir, chains = 2L) {
  vapply(seq_len(chains), function(c) {
    file <- file.path(dir, sprintf("chain-%d.rds", c))
    if (!file.exists(file)) return(0L)
    tryCatch(as.integer(read_snapshot(file)$iteration), error = function(e) 0L)
  }, 0L)
}

test_that("a fit killed or interrupted mid-run resumes to the draws of an uninterrupted run", {
  skip_without_proc()
  d <- checkpoint_data()
  data_file <- tempfile(fileext = ".rds")
  saveRDS(d, data_file)
  burnin <- 200L
  fit <- function(iter, ...) {
    set.seed(77)
    ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = iter, burnin = burnin, thin = 2,
                 chains = 2, verbose = FALSE, ...)
  }
  # the uninterrupted runs, one per length of run
  references <- list()
  reference_of <- function(iter) {
    key <- as.character(iter)
    if (is.null(references[[key]])) references[[key]] <<- chain_output(fit(iter))
    references[[key]]
  }
  lit <- function(x) paste(deparse(x), collapse = "")
  # each case: how the child runs its chains, when it is stopped (from the
  # snapshot iterations), the signal, and how the resumed fit runs them.
  # SIGKILL leaves the last periodic snapshot; SIGINT makes the chains write
  # their state as they stop, between periodic snapshots.
  cases <- list(
    list(name = "serial, killed in the second chain", cores = 1L, every = 50L,
         signal = tools::SIGKILL, ready = function(it) it[1L] == total && it[2L] > 0L,
         resume_cores = 2L),
    list(name = "forked, killed early", cores = 2L, every = 50L,
         signal = tools::SIGKILL, ready = function(it) all(it >= 100L), resume_cores = 1L),
    list(name = "serial, interrupted", cores = 1L, every = 1000L,
         signal = tools::SIGINT, ready = function(it) it[1L] >= 1000L, resume_cores = 1L),
    list(name = "forked, interrupted", cores = 2L, every = 1000L,
         signal = tools::SIGINT, ready = function(it) all(it >= 1000L), resume_cores = 2L),
    # through futures, under `plan`: in background sessions only the
    # session is interrupted, and the chains stop at the marker it leaves in
    # the checkpoint; sequentially the chain running takes the interrupt.
    # The chains look for the marker about once a second, so they run long
    # enough to be still running then.
    list(name = "multisession futures, interrupted", cores = 1L, iter = 40000L,
         plan = "future::plan(future::multisession, workers = 2)", every = 1000L,
         signal = tools::SIGINT, ready = function(it) all(it >= 1000L), resume_cores = 1L),
    list(name = "sequential futures, interrupted", cores = 1L,
         plan = "future::plan(future::sequential)", every = 1000L,
         signal = tools::SIGINT, ready = function(it) it[1L] >= 1000L, resume_cores = 2L)
  )
  for (case in cases) {
    iter <- if (is.null(case$iter)) 3000L else case$iter
    total <- burnin + iter
    uses_future <- !is.null(case$plan)
    if (uses_future && !requireNamespace("future", quietly = TRUE)) next
    dir <- tempfile("checkpoint-")
    script <- tempfile(fileext = ".R")
    message_file <- tempfile()
    pid_file <- tempfile()
    writeLines(c(
      sprintf(".libPaths(%s)", lit(.libPaths())),
      "library(Quillomarex)",
      sprintf("d <- readRDS(%s)", lit(data_file)),
      if (uses_future) case$plan,
      sprintf("writeLines(as.character(Sys.getpid()), %s)", lit(paste0(pid_file, ".part"))),
      sprintf("file.rename(%s, %s)", lit(paste0(pid_file, ".part")), lit(pid_file)),
      "set.seed(77)",
      "tryCatch(",
      sprintf("  ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = %d, burnin = %d, thin = 2,",
              iter, burnin),
      sprintf("               chains = 2, cores = %d, future = %s, verbose = FALSE,",
              case$cores, uses_future),
      sprintf("               checkpoint = %s,", lit(dir)),
      sprintf("               checkpoint_every = %d, checkpoint_unit = \"iterations\"),",
              case$every),
      sprintf("  error = function(e) writeLines(conditionMessage(e), %s))", lit(message_file))
    ), script)
    system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE,
            stdout = FALSE, stderr = FALSE)
    expect_true(wait_until(function() file.exists(pid_file), timeout = 30), label = case$name)
    pid <- as.integer(readLines(pid_file))
    expect_true(wait_until(function() case$ready(snapshot_iterations(dir)), timeout = 60),
                label = case$name)
    if (case$signal == tools::SIGKILL) {
      # the chain processes and their session at once, as a crash would
      for (p in c(children_of(pid), pid)) tools::pskill(p, tools::SIGKILL)
    } else {
      tools::pskill(pid, tools::SIGINT)
    }
    expect_true(wait_until(function() !running(pid) && !length(children_of(pid)),
                           timeout = 60), label = case$name)
    stopped <- snapshot_iterations(dir)
    # stopped mid-run: at least one chain had iterations left
    expect_true(any(stopped < total), label = case$name)
    if (case$signal == tools::SIGINT) {
      expect_match(readLines(message_file)[1L], "sampling interrupted.*run the same call again",
                   label = case$name)
      # the interrupted chains wrote their state as they stopped
      expect_true(any(stopped %% case$every != 0L & stopped < total), label = case$name)
    }
    resumed <- fit(iter, checkpoint = dir, cores = case$resume_cores)
    expect_identical(chain_output(resumed), reference_of(iter), label = case$name)
    unlink(c(dir, script, message_file, pid_file), recursive = TRUE)
  }
  unlink(data_file)
})

test_that("an interrupt without a checkpoint leaves the states where the message says", {
  skip_without_proc()
  d <- checkpoint_data()
  data_file <- tempfile(fileext = ".rds")
  out_file <- tempfile(fileext = ".rds")
  ready_file <- tempfile()
  script <- tempfile(fileext = ".R")
  bar_file <- tempfile()
  on.exit(unlink(c(data_file, out_file, ready_file, script, bar_file)))
  saveRDS(d, data_file)
  lit <- function(x) paste(deparse(x), collapse = "")
  # the session is interrupted in its first fit; the checkpoint the message
  # names lives in its temporary directory, so it continues the fit itself
  writeLines(c(
    sprintf(".libPaths(%s)", lit(.libPaths())),
    "library(Quillomarex)",
    sprintf("d <- readRDS(%s)", lit(data_file)),
    "fit <- function(...) {",
    "  set.seed(81)",
    "  ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = 4000, burnin = 100, chains = 2, ...)",
    "}",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", lit(ready_file)),
    "msg <- tryCatch({ fit(verbose = TRUE); 'not interrupted' }, error = conditionMessage)",
    "dir <- sub('^.*checkpoint = \"([^\"]+)\".*$', '\\\\1', msg)",
    "stopped <- if (dir.exists(dir)) vapply(list.files(dir, full.names = TRUE),",
    "  function(f) Quillomarex:::read_snapshot(f)$iteration, 0L) else integer()",
    "out <- list(message = msg, stopped = stopped,",
    "            draws = if (dir.exists(dir)) fit(checkpoint = dir, verbose = FALSE)$draws)",
    # written under another name and renamed, so that the file the test
    # waits for is never seen half written
    sprintf("saveRDS(out, %s)", lit(paste0(out_file, ".part"))),
    sprintf("file.rename(%s, %s)", lit(paste0(out_file, ".part")), lit(out_file))
  ), script)
  # its progress bar says when the sampling has begun
  system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE,
          stdout = bar_file, stderr = FALSE)
  expect_true(wait_until(function() file.exists(ready_file), timeout = 30))
  pid <- as.integer(readLines(ready_file))
  expect_true(wait_until(function() {
    bar <- suppressWarnings(paste(readLines(bar_file, warn = FALSE), collapse = ""))
    grepl(" [1-9][0-9]?%", bar)
  }, timeout = 60))
  tools::pskill(pid, tools::SIGINT)
  expect_true(wait_until(function() file.exists(out_file), timeout = 120))
  out <- readRDS(out_file)
  expect_match(out$message, "sampling interrupted.*removed when the R session ends")
  expect_true(length(out$stopped) >= 1L && any(out$stopped < 4100L))
  set.seed(81)
  reference <- ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = 4000, burnin = 100,
                            chains = 2, verbose = FALSE)
  expect_identical(out$draws, reference$draws)
})

test_that("a checkpoint is refused by another model, other data or settings", {
  d <- checkpoint_data()
  dir <- tempfile("checkpoint-")
  on.exit(unlink(dir, recursive = TRUE))
  fit <- function(data = d, formula = y ~ x1 + (1 | g), ...) {
    set.seed(78)
    ordinal_mcmc(formula, data = data, chains = 2, verbose = FALSE, checkpoint = dir, ...)
  }
  first <- fit(iter = 40, burnin = 20)
  expect_setequal(list.files(dir), c("chain-1.rds", "chain-2.rds"))
  changed <- d
  changed$y[1] <- if (changed$y[1] == "1") "2" else "1"
  refused <- list(
    data = function() fit(data = changed, iter = 40, burnin = 20),
    formula = function() fit(formula = y ~ x1 + x2 + (1 | g), iter = 40, burnin = 20),
    burnin = function() fit(iter = 40, burnin = 21),
    link = function() fit(iter = 40, burnin = 20, link = "t"),
    chains = function() {
      set.seed(78)
      ordinal_mcmc(y ~ x1 + (1 | g), data = d, chains = 3, iter = 40, burnin = 20,
                   verbose = FALSE, checkpoint = dir)
    }
  )
  for (case in names(refused)) {
    expect_error(refused[[case]](), "written by a different model, data, settings or version",
                 label = case)
  }
  # a package version of its own is part of the fingerprint
  snap <- read_snapshot(file.path(dir, "chain-1.rds"))
  model <- Quillomarex:::prepare_sampler(Quillomarex:::ordinal_model(
    y ~ x1 + (1 | g), d, priors = Quillomarex:::model_priors(Inf, sd = half_t())))
  run <- first$settings
  expect_identical(snap$fingerprint, Quillomarex:::model_fingerprint(model, run))
  expect_false(identical(snap$fingerprint,
                         Quillomarex:::model_fingerprint(model, run, version = "0.0.1")))
  # fewer iterations than the chains have run cannot continue them
  expect_error(fit(iter = 30, burnin = 20), "has run 60 iterations.*give at least `iter = 40`")
  # the same call again returns the completed chains as they were
  expect_identical(chain_output(fit(iter = 40, burnin = 20)), chain_output(first))
})

test_that("a checkpoint has one writer: a live one's lock is refused, a dead one's taken over", {
  d <- checkpoint_data()
  fit <- function(dir) {
    set.seed(82)
    ordinal_mcmc(y ~ x1, data = d, chains = 1, iter = 10, burnin = 5, verbose = FALSE,
                 checkpoint = dir)
  }
  host <- Sys.info()[["nodename"]]
  # a process id that no process has
  dead <- max(as.integer(basename(Sys.glob("/proc/[0-9]*"))), 1L) + 100000L
  # process 1 runs as long as the machine, from its start
  boot <- process_start(1L)
  stamp <- function(t) format(as.POSIXct(t, origin = "1970-01-01", tz = "UTC"), usetz = TRUE)
  cases <- list(
    live = list(owner = c(Sys.getpid() + 0L, host), refused = TRUE),
    other_host = list(owner = c(dead, "some-other-host"), refused = TRUE),
    dead_here = list(owner = c(dead, host), refused = FALSE),
    # a live process 1, started when the lock says its owner started (or
    # before the lock was taken, as a lock without the start time says)
    live_start = list(owner = c(1L, host, stamp(boot + 60), sprintf("%.2f", boot)),
                      refused = TRUE),
    live_taken = list(owner = c(1L, host, stamp(boot + 60)), refused = TRUE),
    # the id of an owner that ended, since reused by process 1: it started
    # at another time than the lock records, or after the lock was taken
    reused_start = list(owner = c(1L, host, stamp(boot - 3600), sprintf("%.2f", boot - 3600)),
                        refused = FALSE),
    reused_taken = list(owner = c(1L, host, stamp(boot - 3600)), refused = FALSE),
    # a lock whose writer ended before it wrote the owner file, or wrote
    # half of it: stale once older than the few seconds writing it takes
    no_owner = list(owner = NULL, age = 60, refused = FALSE),
    empty_owner = list(owner = character(), age = 60, refused = FALSE)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    if (is.na(boot) && grepl("start|taken", name)) next
    dir <- tempfile("checkpoint-")
    lock <- file.path(dir, "lock")
    dir.create(lock, recursive = TRUE)
    if (!is.null(case$owner)) writeLines(as.character(case$owner), file.path(lock, "owner"))
    if (!is.null(case$age)) Sys.setFileTime(lock, Sys.time() - case$age)
    if (case$refused) {
      expect_error(fit(dir), "is in use by process .*two runs cannot write one checkpoint",
                   label = name)
      expect_true(dir.exists(lock), label = name)
    } else {
      expect_s3_class(fit(dir), "ordinal_mcmc")
      # released at the end of the run
      expect_false(dir.exists(lock), label = name)
    }
    unlink(dir, recursive = TRUE)
  }
  # the lock a run takes records the start of its process
  dir <- tempfile("checkpoint-")
  on.exit(unlink(dir, recursive = TRUE))
  lock <- checkpoint_lock(dir)
  owner <- readLines(file.path(lock, "owner"))
  expect_identical(owner[1:2], c(as.character(Sys.getpid()), host))
  expect_lt(abs(as.double(owner[4]) - process_start(Sys.getpid())), 0.02)
  expect_identical(lock_status(owner, host), "live")
  checkpoint_unlock(lock)
  # a file named `lock` is no lock of the package's: said, not waited for
  writeLines("x", file.path(dir, "lock"))
  expect_error(fit(dir), "holds a file 'lock', which is not a lock this package makes.*remove '.*lock'")
})

test_that("a read-only checkpoint directory is said to be one, with or without a lock", {
  skip_on_os("windows")
  d <- checkpoint_data()
  fit <- function(dir) {
    set.seed(82)
    ordinal_mcmc(y ~ x1, data = d, chains = 1, iter = 10, burnin = 5, verbose = FALSE,
                 checkpoint = dir)
  }
  dead <- max(as.integer(basename(Sys.glob("/proc/[0-9]*"))), 1L) + 100000L
  fills <- list(
    empty = function(dir) NULL,
    # a run killed on it: its lock stays, and cannot be removed
    killed_run = function(dir) {
      dir.create(file.path(dir, "lock"))
      writeLines(c(dead, Sys.info()[["nodename"]]), file.path(dir, "lock", "owner"))
    }
  )
  for (name in names(fills)) {
    dir <- read_only_dir(fills[[name]])
    if (is.null(dir)) skip("cannot make a read-only directory here")
    err <- tryCatch(fit(dir), error = conditionMessage)
    path <- normalizePath(dir)
    release_read_only_dir(dir)
    expect_match(err, sprintf("the checkpoint directory '%s' is not writable.*Make it writable",
                              as_regex(path)), label = name)
    expect_no_match(err, "in use|remove", label = name)
  }
})

test_that("a second run on the checkpoint of a running one is refused", {
  skip_without_proc()
  d <- checkpoint_data()
  data_file <- tempfile(fileext = ".rds")
  saveRDS(d, data_file)
  dir <- tempfile("checkpoint-")
  script <- tempfile(fileext = ".R")
  lit <- function(x) paste(deparse(x), collapse = "")
  call <- sprintf("ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = 200000, burnin = 10, chains = 1, verbose = FALSE, checkpoint = %s, checkpoint_every = 20, checkpoint_unit = \"iterations\")",
                  lit(dir))
  writeLines(c(sprintf(".libPaths(%s)", lit(.libPaths())), "library(Quillomarex)",
               sprintf("d <- readRDS(%s)", lit(data_file)), "set.seed(83)", call), script)
  system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE, stdout = FALSE,
          stderr = FALSE)
  owner_file <- file.path(dir, "lock", "owner")
  expect_true(wait_until(function() snapshot_iterations(dir, 1L) > 0L, timeout = 60))
  pid <- as.integer(readLines(owner_file)[1])
  expect_true(running(pid))
  before <- read_snapshot(file.path(dir, "chain-1.rds"))$iteration
  set.seed(83)
  expect_error(eval(parse(text = call)), sprintf("in use by process %d on", pid))
  # the first run goes on, its snapshots its own
  expect_true(wait_until(function() snapshot_iterations(dir, 1L) > before, timeout = 60))
  tools::pskill(pid, tools::SIGKILL)
  expect_true(wait_until(function() !running(pid), timeout = 30))
  unlink(c(dir, script, data_file), recursive = TRUE)
})

test_that("a full disk ends no chain: the last snapshot stays, the fit says where and why", {
  skip_without_proc()
  mount_point <- tempfile("tmpfs-")
  dir.create(mount_point)
  status <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", "size=1m", "tmpfs", mount_point),
                                     stdout = FALSE, stderr = FALSE))
  if (!identical(status, 0L)) unlink(mount_point, recursive = TRUE)
  skip_if_not(identical(status, 0L), "cannot mount a 1 MB tmpfs here (it needs root)")
  on.exit({
    system2("umount", mount_point)
    unlink(mount_point, recursive = TRUE)
  })
  set.seed(309)
  d <- simulate_ordinal(150, groups = 120)
  # the kept random-effect draws make the snapshots grow past what 1 MB holds
  fit <- function(...) {
    set.seed(84)
    ordinal_mcmc(y ~ x1 + (1 | g), data = d, chains = 2, iter = 600, burnin = 10,
                 save_ranef = TRUE, verbose = FALSE, ...)
  }
  reference <- chain_output(fit())
  for (cores in c(1L, 2L)) {
    dir <- file.path(mount_point, "checkpoint")
    warnings <- character()
    full <- withCallingHandlers(
      fit(cores = cores, checkpoint = dir, checkpoint_every = 25, checkpoint_unit = "iterations"),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_match(warnings, "Chain [12] could not write .*no space left on the device",
                 all = TRUE, label = sprintf("cores = %d", cores))
    expect_match(warnings, "chain-[12]\\.rds", all = TRUE)
    # every chain finished, with the draws of a run without a checkpoint
    expect_identical(chain_output(full), reference, label = sprintf("cores = %d", cores))
    expect_gte(length(warnings), 1L)
    # what the checkpoint holds is a complete snapshot of each chain: a
    # periodic one, or the final one written before the disk filled
    for (c in 1:2) {
      snap <- read_snapshot(file.path(dir, sprintf("chain-%d.rds", c)))
      expect_true(snap$iteration %% 25 == 0 || snap$iteration == 610)
    }
    expect_length(list.files(dir, pattern = "\\.tmp$", all.files = TRUE), 0L)
    unlink(dir, recursive = TRUE)
  }
})

# The CRC-64 of the xz format bit by bit from its polynomial, in 16-bit
# quarters (R has no 64-bit integers), least significant first: the
# reference of native_crc64().
crc64_reference <- function(bytes) {
  poly <- c(0x0F42L, 0xD787L, 0x5795L, 0xC96CL)
  crc <- rep(0xFFFFL, 4L)
  for (b in as.integer(bytes)) {
    crc[1L] <- bitwXor(crc[1L], b)
    for (k in 1:8) {
      low <- bitwAnd(crc[1L], 1L)
      crc <- bitwOr(bitwShiftR(crc, 1L), bitwShiftL(bitwAnd(c(crc[-1L], 0L), 1L), 15L))
      if (low == 1L) crc <- bitwXor(crc, poly)
    }
  }
  crc <- rev(bitwXor(crc, 0xFFFFL))
  as.raw(c(rbind(bitwShiftR(crc, 8L), bitwAnd(crc, 255L))))
}

test_that("the snapshots' checksum is the CRC-64 of their bytes", {
  # the check value of the CRC-64 of the xz format
  expect_identical(native_crc64(charToRaw("123456789")),
                   as.raw(c(0x99, 0x5d, 0xc9, 0xbb, 0xdf, 0x19, 0x39, 0xfa)))
  set.seed(310)
  # lengths below, at and past the eight bytes taken at a time
  inputs <- c(lapply(c(0:17, 63, 1000), function(n) as.raw(sample(0:255, n, TRUE))),
              list(serialize(list(x = rnorm(300), s = "state"), NULL)))
  for (bytes in inputs) {
    expect_identical(native_crc64(bytes), crc64_reference(bytes), label = length(bytes))
  }
  expect_error(native_crc64(1:3), "must be a raw vector")
})

test_that("a snapshot whose bytes changed is refused, naming the file", {
  d <- checkpoint_data()
  dir <- tempfile("checkpoint-")
  on.exit(unlink(dir, recursive = TRUE))
  fit <- function(iter, ...) {
    set.seed(85)
    ordinal_mcmc(y ~ x1 + (1 | g), data = d, chains = 1, iter = iter, burnin = 10,
                 verbose = FALSE, ...)
  }
  whole <- chain_output(fit(40))
  fit(20, checkpoint = dir)
  file <- file.path(dir, "chain-1.rds")
  good <- readBin(file, "raw", file.size(file))
  expect_identical(good[1:8], snapshot_magic)
  expect_identical(unserialize(good[-(1:16)]), read_snapshot(file))
  flipped <- function(at, by = 0xff) {
    bytes <- good
    bytes[at] <- xor(bytes[at], as.raw(by))
    bytes
  }
  named <- as_regex(file)
  # every byte, each changed in one bit and in all eight: the header, the
  # checksum and the serialization
  set.seed(311)
  for (by in c(0x01, 0xff)) {
    refused <- vapply(seq_along(good), function(at) {
      writeBin(flipped(at, by), file)
      msg <- tryCatch({
        read_snapshot(file)
        ""
      }, error = conditionMessage)
      grepl(file, msg, fixed = TRUE) && grepl("is damaged", msg, fixed = TRUE)
    }, TRUE)
    expect_true(all(refused), label = sprintf("flips by %#x at %s", by,
                                              paste(utils::head(which(!refused)), collapse = ", ")))
  }
  # a spread of them as a resumed fit meets them: refused before the chain
  # runs, the file left as it is
  spread <- unique(c(1, 8, 9, 16, 17, round(seq(18, length(good), length.out = 16))))
  for (at in spread) {
    bytes <- flipped(at, sample(1:255, 1))
    writeBin(bytes, file)
    expect_error(fit(40, checkpoint = dir), sprintf("checkpoint file '%s' is damaged", named),
                 label = at)
    expect_identical(readBin(file, "raw", file.size(file)), bytes, label = at)
  }
  # short files: the header alone, half of it, nothing
  for (n in c(16L, 8L, 0L)) {
    writeBin(good[seq_len(n)], file)
    expect_error(fit(40, checkpoint = dir), sprintf("'%s' is damaged", named), label = n)
  }
  # the file as written continues to the draws of one run
  writeBin(good, file)
  expect_identical(chain_output(fit(40, checkpoint = dir)), whole)
})

test_that("a snapshot without a checksum, of the versions before it, is refused saying why", {
  d <- checkpoint_data()
  dir <- tempfile("checkpoint-")
  on.exit(unlink(dir, recursive = TRUE))
  fit <- function() {
    set.seed(86)
    ordinal_mcmc(y ~ x1 + (1 | g), data = d, chains = 1, iter = 20, burnin = 10,
                 verbose = FALSE, checkpoint = dir)
  }
  fit()
  file <- file.path(dir, "chain-1.rds")
  snap <- read_snapshot(file)
  # the snapshot as those versions wrote it (the bytes of serialize()), and
  # as saveRDS() writes it
  old <- list(serialized = function() writeBin(serialize(snap, NULL), file),
              rds = function() saveRDS(snap, file))
  for (name in names(old)) {
    old[[name]]()
    expect_error(fit(), sprintf("checkpoint file '%s' has no checksum of its bytes: it was written by a version of the package before snapshots had one.*finish that run with the version of the package that wrote it, or remove it to run chain 1 from its start",
                                as_regex(file)),
                 label = name)
  }
})

test_that("a crafted snapshot is refused before any of it is used", {
  d <- checkpoint_data()
  dir <- tempfile("checkpoint-")
  on.exit(unlink(dir, recursive = TRUE))
  fit <- function() {
    set.seed(81)
    ordinal_mcmc(y ~ x1 + (1 | g), data = d, chains = 1, iter = 20, burnin = 10,
                 verbose = FALSE, checkpoint = dir)
  }
  first <- fit()
  file <- file.path(dir, "chain-1.rds")
  good <- read_snapshot(file)
  # a lazy binding that would run code when the chain touched it
  ran <- new.env()
  ran$flag <- FALSE
  trap <- new.env()
  delayedAssign("x", assign("flag", TRUE, envir = ran), assign.env = trap)
  crafted <- function(edit) {
    snap <- good
    edit(snap)
  }
  cases <- list(
    environment = list(function(s) { s$state$trap <- trap; s },
                       "snapshot\\$state\\$trap is of type 'environment'"),
    closure = list(function(s) { s$record$waic <- function() 1; s },
                   "snapshot\\$record\\$waic is of type 'closure'"),
    call = list(function(s) { s$state$adapt$until <- quote(system("true")); s },
                "snapshot\\$state\\$adapt\\$until is of type 'language'"),
    classed = list(function(s) { s$state$sigma <- data.frame(a = 1); s },
                   "snapshot\\$state\\$sigma has the attribute 'class'"),
    pointer = list(function(s) { s$state$theta <- new("externalptr"); s },
                   "is of type 'externalptr'"),
    # plain data with the right fingerprint, but not this model's
    short_effects = list(function(s) { s$state$theta <- s$state$theta[-1]; s },
                         "effects have the wrong length"),
    other_chain = list(function(s) { s$chain <- 2L; s }, "snapshot of another chain"),
    extra_field = list(function(s) { s$state$hook <- 1; s }, "fields the sampler does not know"),
    record = list(function(s) { s$record$beta <- s$record$beta[, 1, drop = FALSE]; s },
                  "kept draws have the wrong sizes")
  )
  for (name in names(cases)) {
    # a checksum is no signature: crafted contents get one like any other
    write_atomically(crafted(cases[[name]][[1]]), file)
    expect_error(fit(), cases[[name]][[2]], label = name)
    expect_error(fit(), "chain-1.rds", label = name)
  }
  expect_false(ran$flag)
  # the untouched snapshot still continues
  write_atomically(good, file)
  expect_identical(chain_output(fit()), chain_output(first))
})

test_that("a continued fit has the draws of one run of the total length", {
  set.seed(302)
  d <- simulate_ordinal(240, groups = 220)
  cases <- list(
    # a random term of 220 levels: the sparse factor is refactored after
    # the continuation
    sparse = list(formula = y ~ x1 + (1 | g), args = list(burnin = 30, thin = 1),
                  first = 25, more = 35),
    # an iter that is not a multiple of thin, with the t link's weights
    t_thinned = list(formula = y ~ x1 + x2 + (1 | g), args = list(link = "t", burnin = 10,
                                                                   thin = 3),
                     first = 20, more = 23),
    # continued while still in burn-in adaptation
    burnin = list(formula = y ~ x1 + x2, args = list(burnin = 200, thin = 2), first = 4,
                  more = 60),
    # continued between the marginal step's two builds of its proposal
    marginal = list(formula = y ~ x1 + (1 | g), args = list(burnin = 240), first = 200,
                    more = 70),
    # fixed effects alone: iterations of the marginal step alone, which
    # leave the liabilities to be drawn at the next full iteration
    marginal_alone = list(formula = y ~ x1 + x2, args = list(burnin = 240), first = 251,
                          more = 30),
    ranef_draws = list(formula = y ~ x1 + (1 | g), args = list(burnin = 10, save_ranef = TRUE),
                       first = 15, more = 10),
    forked = list(formula = y ~ x1 + (1 | g), args = list(burnin = 10, cores = 2L),
                  first = 15, more = 10),
    # the covariance matrix of correlated slopes and its auxiliary variables
    slopes = list(formula = y ~ x1 + (1 + x1 | g), args = list(burnin = 10),
                  first = 12, more = 9),
    # the t link's estimated df, a parameter of the state and a draw column
    t_df = list(formula = y ~ x1 + (1 | g), args = list(link = "t", df = "estimate",
                                                        burnin = 10),
                first = 12, more = 9),
    # nominal and scale effects, with their proposals still adapting
    nominal_scale = list(formula = y ~ x1 + (1 | g), args = list(nominal = ~ x2, scale = ~ x1,
                                                                 link = "logit", burnin = 20),
                         first = 12, more = 15)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- function(iter) {
      set.seed(79)
      do.call(ordinal_mcmc, c(list(case$formula, data = d, iter = iter, chains = 2,
                                   verbose = FALSE), case$args))
    }
    whole <- fit(case$first + case$more)
    continued <- extend(fit(case$first), iter = case$more)
    expect_identical(chain_output(continued), chain_output(whole), label = name)
    expect_equal(continued$call$iter, case$first + case$more, label = name)
  }
  # extended twice, and through a checkpoint run on to a larger `iter`
  set.seed(80)
  short <- ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = 10, burnin = 10, chains = 2,
                        verbose = FALSE)
  set.seed(80)
  whole <- ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = 30, burnin = 10, chains = 2,
                        verbose = FALSE)
  expect_identical(chain_output(extend(extend(short, iter = 5), iter = 15)),
                   chain_output(whole))
  dir <- tempfile("checkpoint-")
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(80)
  ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = 10, burnin = 10, chains = 2,
               verbose = FALSE, checkpoint = dir)
  set.seed(80)
  longer <- ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = 30, burnin = 10, chains = 2,
                         verbose = FALSE, checkpoint = dir)
  expect_identical(chain_output(longer), chain_output(whole))
  # the chains continue on the data the fit keeps, whatever `d` holds now;
  # a model rebuilt otherwise than the fitted one is refused
  d$x1[1] <- d$x1[1] + 1
  expect_identical(chain_output(extend(short, iter = 20)), chain_output(whole))
  changed <- short
  changed$args$data$x1[1] <- changed$args$data$x1[1] + 1
  expect_error(extend(changed, iter = 5), "differs from the fitted one, so its chains cannot be continued")
})

test_that("checkpoint settings are checked", {
  d <- checkpoint_data()
  bad <- list(
    list(list(checkpoint = c("a", "b")), "`checkpoint` must be NULL or the path"),
    list(list(checkpoint = 1), "`checkpoint` must be NULL or the path"),
    list(list(checkpoint_every = 0), "`checkpoint_every` must be one positive number of seconds"),
    list(list(checkpoint_every = 2.5, checkpoint_unit = "iterations"), "checkpoint_every"),
    list(list(checkpoint_unit = "minutes"), "'arg' should be one of")
  )
  for (case in bad) {
    expect_error(do.call(ordinal_mcmc, c(list(y ~ x1, data = d, iter = 5, burnin = 0,
                                              verbose = FALSE), case[[1]])),
                 case[[2]], label = deparse(case[[1]]))
  }
})

test_that("a fit that draws its effects in blocks continues as one run", {
  # 5000 animals: the pedigree term and the herd-year-seasons are drawn as
  # two blocks, each with its own sparse factor to refactor after the
  # continuation
  ped <- random_pedigree(founders = 200, per_generation = 1600, generations = 3, seed = 5)
  set.seed(6)
  recorded <- sample(ped$animal[-(1:200)], 1500)
  d <- data.frame(y = factor(sample(1:3, 1500, TRUE)), animal = recorded,
                  hys = factor(sample(sprintf("h%02d", 1:75), 1500, TRUE)))
  f <- y ~ 1 + (1 | hys) + (1 | animal)
  model <- Quillomarex:::prepare_sampler(Quillomarex:::ordinal_model(
    f, d, pedigree = list(animal = ped)))
  expect_length(model$sampler$solver$blocks, 2L)
  # with factors, and with conjugate gradients that start from the state
  for (solver in c("auto", "iterative")) {
    fit <- function(iter) {
      set.seed(82)
      ordinal_mcmc(f, data = d, pedigree = list(animal = ped), iter = iter, burnin = 4,
                   chains = 1, verbose = FALSE, solver = solver)
    }
    continued <- extend(fit(5), iter = 6)
    whole <- fit(11)
    expect_identical(chain_output(continued), chain_output(whole), label = solver)
    expect_identical(continued$solver, whole$solver, label = solver)
  }
})
