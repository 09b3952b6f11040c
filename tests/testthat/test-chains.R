test_that("forked chains end soon after the session that forked them is killed", {
  skip_without_proc()
  info <- tempfile()
  script <- tempfile(fileext = ".R")
  lit <- function(x) paste(deparse(x), collapse = "")
  # the session writes its pid and temporary directory, then fits two chains
  # far longer than the test waits
  writeLines(c(
    sprintf(".libPaths(%s)", lit(.libPaths())),
    "library(Quillomarex)",
    "set.seed(1)",
    "d <- data.frame(y = factor(sample(1:3, 100, TRUE)), x1 = rnorm(100))",
    sprintf("writeLines(c(Sys.getpid(), tempdir()), %s)", lit(paste0(info, ".part"))),
    sprintf("file.rename(%s, %s)", lit(paste0(info, ".part")), lit(info)),
    "ordinal_mcmc(y ~ x1, data = d, iter = 1e6, burnin = 0, chains = 2, cores = 2,",
    "             verbose = FALSE)"
  ), script)
  parent <- NA_integer_
  chains <- integer()
  on.exit({
    for (p in c(parent, chains)) if (!is.na(p) && running(p)) tools::pskill(p, tools::SIGKILL)
    if (file.exists(info)) unlink(readLines(info)[2L], recursive = TRUE)
    unlink(c(info, script))
  })
  system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE,
          stdout = FALSE, stderr = FALSE)
  expect_true(wait_until(function() file.exists(info)))
  parent <- as.integer(readLines(info)[1L])
  expect_true(wait_until(function() {
    chains <<- children_of(parent)
    length(chains) == 2L
  }))
  tools::pskill(parent, tools::SIGKILL)
  expect_true(wait_until(function() !any(vapply(chains, running, TRUE)), timeout = 10))
})

test_that("a killed chain process costs that chain only, with a warning", {
  skip_without_proc()
  set.seed(201)
  d <- simulate_ordinal(100)
  fit <- function(iter, ...) {
    set.seed(77)
    ordinal_mcmc(y ~ x1 + x2, data = d, iter = iter, burnin = 20, chains = 2,
                 verbose = FALSE, ...)
  }
  # a forked process of this session that kills the first chain process it
  # sees besides itself, as the out-of-memory killer would
  killer <- parallel::mcparallel({
    me <- Sys.getpid()
    session <- proc_stat(me)$ppid
    found <- FALSE
    wait_until(function() {
      chains <- setdiff(children_of(session), me)
      if (length(chains)) found <<- tools::pskill(chains[1L], tools::SIGKILL)
      found
    })
  })
  warnings <- character()
  lost <- withCallingHandlers(fit(3000, cores = 2L), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_true(isTRUE(parallel::mccollect(killer)[[1L]]))
  msg <- grep("lost", warnings, value = TRUE)
  expect_length(msg, 1L)
  expect_match(msg, paste0("^1 chain of 2 lost; the fit uses chain [12] only:\n",
                           "  chain [12]: the process ended without a result \\(killed"))
  dead <- as.integer(sub("^.*\n  chain ([12]):.*$", "\\1", msg))
  expect_length(lost$draws, 1L)
  expect_identical(coda::niter(lost$draws), 3000L)
  # the survivor is the other chain, on its own stream: its first draws are
  # those of a short serial run from the same seed
  short <- fit(50)$draws
  expect_identical(unclass(lost$draws[[1L]])[1:50, ], unclass(short[[3L - dead]])[1:50, ])
})

test_that("a cluster whose workers cannot find the package on their own runs the chains", {
  skip_on_os("windows")
  set.seed(202)
  d <- simulate_ordinal(100)
  fit <- function(...) {
    set.seed(78)
    ordinal_mcmc(y ~ x1 + x2, data = d, iter = 30, burnin = 20, chains = 2,
                 verbose = FALSE, ...)$draws
  }
  cl <- parallel::makeCluster(1L)
  on.exit(parallel::stopCluster(cl))
  # the worker looks in R's own library only, as one started without this
  # session's library paths would
  parallel::clusterEvalQ(cl, .libPaths(.Library, include.site = FALSE))
  expect_false(parallel::clusterCall(cl, isNamespaceLoaded, "Quillomarex")[[1L]])
  expect_identical(fit(cl = cl), fit())
})

test_that("forked chains show one progress line over all chains", {
  skip_on_os("windows")
  # the line from the counts the chains write: a chain without a count yet
  # stands at its start
  files <- tempfile(c("a", "b", "c"))
  on.exit(unlink(files))
  writeLines("300", files[1])
  writeLines("150", files[2])
  line <- Quillomarex:::progress_line(files, total = rep(400L, 3), start_done = c(0L, 100L, 50L),
                                      started = as.double(Sys.time()) - 10)
  # 350 iterations run in 10 s, 700 left: 20 s
  expect_match(line, "500 / 1200 iterations (all chains), 00:10 elapsed, 00:20 remaining",
               fixed = TRUE)
  set.seed(203)
  d <- simulate_ordinal(100)
  set.seed(79)
  shown <- capture.output(
    fit <- ordinal_mcmc(y ~ x1 + x2, data = d, iter = 300, burnin = 20, chains = 2,
                        cores = 2L, verbose = TRUE))
  updates <- strsplit(paste(shown, collapse = ""), "\r", fixed = TRUE)[[1]]
  expect_match(updates[length(updates)], "^640 / 640 iterations \\(all chains\\)")
  set.seed(79)
  quiet <- ordinal_mcmc(y ~ x1 + x2, data = d, iter = 300, burnin = 20, chains = 2,
                        verbose = FALSE)
  expect_identical(fit$draws, quiet$draws)
})

test_that("a stopped cluster is named before any chain starts", {
  skip_on_os("windows")
  set.seed(203)
  d <- simulate_ordinal(60)
  cl <- parallel::makeCluster(1L)
  parallel::stopCluster(cl)
  expect_error(ordinal_mcmc(y ~ x1, data = d, iter = 20, burnin = 10, chains = 2, cl = cl,
                            verbose = FALSE),
               "`cl` is a cluster that has been stopped.*parallel::makeCluster\\(\\).*leave\\s+`cl` out")
  # one worker of two gone: the cluster cannot run the chains either
  cl2 <- parallel::makeCluster(2L)
  close(cl2[[1L]]$con)
  expect_error(check_cluster_open(cl2), "1 of its 2 workers closed or gone")
  parallel::stopCluster(cl2[2L])
})
