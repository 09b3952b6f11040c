# Runs every R code block of README.md, in order and in one session, as a
# new user would type them, so that the first thing they type cannot fail.
# Run from the package root after installing it:  Rscript tools/run-readme.R
# Files the blocks write (a checkpoint) go to a temporary directory.
lines <- readLines("README.md")
starts <- grep("^```r[[:space:]]*$", lines)
fences <- grep("^```[[:space:]]*$", lines)
ends <- vapply(starts, function(s) min(fences[fences > s]), 0)
if (!length(starts) || any(!is.finite(ends))) stop("README.md: an R code block without its end")
env <- new.env(parent = globalenv())
grDevices::pdf(NULL)
owd <- setwd(tempdir())
for (i in seq_along(starts)) {
  code <- lines[(starts[i] + 1L):(ends[i] - 1L)]
  cat(sprintf("README block %d (line %d): ", i, starts[i]))
  took <- system.time(capture.output(eval(parse(text = code), envir = env)))[["elapsed"]]
  cat(sprintf("ran in %.1f s\n", took))
}
setwd(owd)
cat(sprintf("All %d R code blocks of README.md ran.\n", length(starts)))
