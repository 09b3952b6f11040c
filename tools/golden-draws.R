# Writes tests/testthat/fixtures/golden-draws.rds: the draws of the fixed-seed
# fits in tests/testthat/helper-golden.R under the installed package.  Run
# from the repository root only when a change of draws is intended, and say
# so in the commit.
suppressPackageStartupMessages(library(Quillomarex))
source("tests/testthat/helper-simulate.R")
source("tests/testthat/helper-golden.R")
cases <- golden_cases(golden_data())
golden <- lapply(cases, golden_run)
saveRDS(golden, "tests/testthat/fixtures/golden-draws.rds", version = 2)
cat("wrote", length(golden), "golden fits\n")
