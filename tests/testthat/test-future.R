# Chains through the future package (`future = TRUE`): under any plan the
# draws, and the caller's generator after the fit, are those of a serial run
# from the same seed.

future_data <- function() {
  set.seed(401)
  d <- simulate_ordinal(100, groups = 8)
  d$weight <- 2 * d$x1 + rnorm(100)
  d
}

# The draws of a fit from seed 91 and the caller's generator after it.
seeded_fit <- function(fit, ...) {
  set.seed(91)
  out <- fit(...)
  list(draws = out$draws, ranef_summary = out$ranef_summary, seed = .Random.seed)
}

test_that("under every plan the chains give the draws of a serial run", {
  skip_if_not_installed("future")
  skip_on_cran()
  d <- future_data()
  fits <- list(
    single = list(fit = function(...) {
      ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = 150, burnin = 30, chains = 2, ...)
    }, total = 2 * 180),
    multi_trait = list(fit = function(...) {
      ordinal_mcmc(list(y ~ x1 + (1 |h| g), weight ~ x1 + (1 |h| g)), data = d, iter = 60,
                   burnin = 20, chains = 2, ...)
    }, total = 2 * 80)
  )
  reference <- lapply(fits, function(f) seeded_fit(f$fit, verbose = FALSE))
  # workers of a cluster that look in this session's libraries except the
  # one it loaded the package from, as workers started without that library
  # would: the future must load the package from that library all the same
  own_lib <- dirname(getNamespaceInfo("Quillomarex", "path"))
  others <- setdiff(normalizePath(.libPaths()), normalizePath(own_lib))
  bare <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(bare), add = TRUE)
  parallel::clusterCall(bare, function(libs) invisible(.libPaths(libs, include.site = FALSE)),
                        others)
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE, after = FALSE)
  plans <- list(
    sequential = function() future::plan(future::sequential),
    multisession = function() future::plan(future::multisession, workers = 2),
    localhost = function() future::plan(future::cluster, workers = c("localhost", "localhost")),
    bare_cluster = function() future::plan(future::cluster, workers = bare)
  )
  # random numbers drawn on a worker without a seed for the future are an
  # error here, not the warning they are by default
  withr::local_options(future.rng.onMisuse = "error")
  for (name in names(plans)) {
    plans[[name]]()
    for (kind in names(fits)) {
      label <- paste(name, kind)
      warnings <- character()
      shown <- capture.output(got <- withCallingHandlers(
        seeded_fit(fits[[kind]]$fit, future = TRUE, verbose = TRUE),
        warning = function(w) {
          warnings <<- c(warnings, conditionMessage(w))
          invokeRestart("muffleWarning")
        }))
      expect_identical(got, reference[[kind]], label = label)
      expect_identical(warnings, character(), label = label)
      # the progress line of the chains, as with `cores`
      updates <- strsplit(paste(shown, collapse = ""), "\r", fixed = TRUE)[[1]]
      expect_match(updates[length(updates)],
                   sprintf("^%d / %d iterations \\(all chains\\)", fits[[kind]]$total,
                           fits[[kind]]$total), label = label)
    }
  }
  loaded_from <- unlist(parallel::clusterEvalQ(bare, getNamespaceInfo("Quillomarex", "path")))
  expect_identical(normalizePath(dirname(loaded_from)), rep(normalizePath(own_lib), 2L))
})

test_that("a checkpointed or extended run through futures continues as one run", {
  skip_if_not_installed("future")
  skip_on_cran()
  d <- future_data()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  fit <- function(iter, ...) {
    seeded_fit(function(...) {
      ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = iter, burnin = 20, chains = 2,
                   verbose = FALSE, ...)
    }, ...)
  }
  whole <- fit(100)
  dir <- tempfile("checkpoint-")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  fit(40, checkpoint = dir, future = TRUE)
  expect_identical(fit(100, checkpoint = dir, future = TRUE), whole)
  # a run that leaves its checkpoint to the chains: nothing of its own stays
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), c("chain-1.rds", "chain-2.rds"))
  # extend() through futures, of a fit through futures and of a forked one
  for (cores in c(1L, 2L)) {
    set.seed(91)
    short <- ordinal_mcmc(y ~ x1 + (1 | g), data = d, iter = 40, burnin = 20, chains = 2,
                          verbose = FALSE, cores = cores, future = cores == 1L)
    longer <- extend(short, iter = 60, future = TRUE)
    expect_identical(longer$draws, whole$draws, label = sprintf("cores = %d", cores))
    expect_true(longer$settings$future)
  }
})

test_that("a chain whose worker dies costs that chain only, with a warning", {
  skip_if_not_installed("future")
  skip_without_proc()
  d <- future_data()
  fit <- function(iter, ...) {
    set.seed(92)
    ordinal_mcmc(y ~ x1 + x2, data = d, iter = iter, burnin = 20, chains = 2,
                 verbose = FALSE, ...)
  }
  cl <- parallel::makeCluster(2L)
  on.exit(try(parallel::stopCluster(cl), silent = TRUE), add = TRUE)
  workers <- unlist(parallel::clusterCall(cl, Sys.getpid))
  old <- future::plan(future::cluster, workers = cl)
  on.exit(future::plan(old), add = TRUE, after = FALSE)
  dir <- tempfile("checkpoint-")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # a forked process that kills the first worker once a chain has written a
  # snapshot, that is, while the chains run
  killer <- parallel::mcparallel({
    wait_until(function() length(Sys.glob(file.path(dir, "chain-*.rds"))) > 0L, timeout = 60) &&
      tools::pskill(workers[1L], tools::SIGKILL)
  })
  warnings <- character()
  lost <- withCallingHandlers(
    fit(5000, future = TRUE, checkpoint = dir, checkpoint_every = 20,
        checkpoint_unit = "iterations"),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_true(isTRUE(parallel::mccollect(killer)[[1L]]))
  msg <- grep("lost", warnings, value = TRUE)
  expect_length(msg, 1L)
  expect_match(msg, "^1 chain of 2 lost; the fit uses chain [12] only:\n  chain [12]: ")
  dead <- as.integer(sub("^.*\n  chain ([12]):.*$", "\\1", msg))
  expect_length(lost$draws, 1L)
  expect_identical(coda::niter(lost$draws), 5000L)
  # the survivor is the other chain, on its own stream
  short <- fit(50)$draws
  expect_identical(unclass(lost$draws[[1L]])[1:50, ], unclass(short[[3L - dead]])[1:50, ])
})

test_that("future = TRUE is refused with cores or a cluster, or without the package", {
  d <- future_data()
  call <- function(...) ordinal_mcmc(y ~ x1, data = d, iter = 10, burnin = 0, verbose = FALSE, ...)
  cl <- structure(list(1, 2), class = c("SOCKcluster", "cluster"))
  refused <- list(
    list(list(future = TRUE, cores = 2), "give it without `cores`.*workers = 2"),
    list(list(future = TRUE, cl = cl), "give it without `cl`"),
    list(list(future = NA), "`future` must be TRUE or FALSE"),
    list(list(future = "yes"), "`future` must be TRUE or FALSE")
  )
  for (case in refused) {
    expect_error(do.call(call, case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
  # as where the package is not installed
  ns <- asNamespace("Quillomarex")
  available <- get("future_available", ns)
  unlockBinding("future_available", ns)
  assign("future_available", function() FALSE, ns)
  on.exit(assign("future_available", available, ns))
  expect_error(call(future = TRUE), "`future = TRUE` needs the future package")
  expect_s3_class(call(future = FALSE), "ordinal_mcmc")
})
