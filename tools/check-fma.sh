#!/usr/bin/env bash
# Builds the package with FMA instructions enabled (-march=haswell, with
# contraction of a * b + c allowed), then runs the test suite against that
# build and compares a large batch of kernel results with the default build.
# The kernels must give the same bits either way.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.R" "$work/lib-fma" "$work/lib-plain"
R CMD INSTALL --no-test-load --library="$work/lib-plain" . >/dev/null
cat > "$work/home/.R/Makevars" <<'MK'
CXXFLAGS = -O3 -march=haswell -ffp-contract=fast
CXX11FLAGS = -O3 -march=haswell -ffp-contract=fast
CXX14FLAGS = -O3 -march=haswell -ffp-contract=fast
CXX17FLAGS = -O3 -march=haswell -ffp-contract=fast
MK
HOME="$work/home" R CMD INSTALL --preclean --no-test-load \
  --library="$work/lib-fma" . >/dev/null
rm -f src/*.o src/*.so
fused=$(objdump -d "$work/lib-fma/Quillomarex/libs/Quillomarex.so" | grep -c vfmadd || true)
echo "fused multiply-add instructions in the FMA build: $fused"
cat > "$work/batch.R" <<'RS'
lib <- commandArgs(TRUE)[1]
library(Quillomarex, lib.loc = lib)
set.seed(1)
n <- 20000L
y <- sample(1:5, n, TRUE)
eta <- rnorm(n); sc <- runif(n, 0.5, 2)
tau <- c(0, 0.4, 1.1, 2)
out <- list()
out$acum <- .C("acumt", y, z = double(n), 1:5, 5L, 1L, 5L, n, prob = double(n),
               eta, tau, sc, ll = 0, PACKAGE = "Quillomarex")[c("z", "prob", "ll")]
tt <- c(0, 0.4, 1.1, 2, Inf)
out$taun <- .C("taunt", tn = c(0, 0, 0, 0), tt, 0.3, 4L, PACKAGE = "Quillomarex", NAOK = TRUE)$tn
x <- matrix(rnorm(n * 4), n)
out$lambda <- .C("gslambda_", l = double(n), 4, rnorm(n), x, rnorm(4), n, 4L,
                 PACKAGE = "Quillomarex")$l
a <- crossprod(matrix(rnorm(400), 20))
out$part <- .C("part_", a, 20L, rnorm(20), v = double(2), 1, 1, 2L, c(1L, 8L),
               c(7L, 20L), PACKAGE = "Quillomarex")$v
saveRDS(out, commandArgs(TRUE)[2])
RS
Rscript "$work/batch.R" "$work/lib-plain" "$work/plain.rds"
Rscript "$work/batch.R" "$work/lib-fma" "$work/fma.rds"
Rscript -e 'a <- readRDS(commandArgs(TRUE)[1]); b <- readRDS(commandArgs(TRUE)[2]);
  same <- identical(a, b); cat("default and FMA builds identical:", same, "\n");
  if (!same) quit(status = 1)' "$work/plain.rds" "$work/fma.rds"
R_LIBS="$work/lib-fma" Rscript -e 'testthat::test_dir("tests/testthat", package = "Quillomarex", load_package = "installed", stop_on_failure = TRUE)' | tail -3
