# Runs the test suite against the installed package and ends with one line
# "N passed, N failed" (", N skipped" when tests were skipped).  Exits with a
# non-zero status when any test failed or errored.
suppressPackageStartupMessages(library(testthat))
# the whole suite, including the tests that start and kill processes
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
results <- as.data.frame(test_dir("tests/testthat", package = "Quillomarex",
                                  load_package = "installed",
                                  reporter = "summary",
                                  stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
skipped <- sum(results$skipped)
passed <- sum(results$passed)
line <- sprintf("%d passed, %d failed", passed, failed)
if (skipped > 0) line <- sprintf("%s, %d skipped", line, skipped)
cat("\n", line, "\n", sep = "")
if (failed > 0) quit(status = 1)
