# What solving the pedigree block's equations costs by conjugate gradients
# instead of a Cholesky factor, the option for pedigrees whose factor fills
# in too much: C = Z'Z + A^-1 / 0.3 of simulate_pedigree(n), a
# Jacobi-preconditioned conjugate-gradient solve in plain R to a relative
# residual of 1e-8 (iterations and seconds, and one product's seconds),
# beside the factor's entries and one numeric update of it.
#   Rscript bench/pedigree-cg.R <animals>      (default 30000)
suppressPackageStartupMessages({
  library(Quillomarex)
  library(Matrix)
})
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(script), "simulate.R"))
n <- if (length(commandArgs(TRUE))) as.integer(commandArgs(TRUE)[1]) else 30000L
sim <- simulate_pedigree(n)
d <- sim$data
ainv <- pedigree_ainv(sim$pedigree)
Z <- sparseMatrix(i = seq_len(nrow(d)), j = match(d$animal, rownames(ainv)), x = 1, dims = c(nrow(d), nrow(ainv)))
C <- as(forceSymmetric(crossprod(Z) + ainv / 0.3), "CsparseMatrix")
Cg <- as(C, "generalMatrix")
pcg <- function(b, tol = 1e-8, max_it = 5000) {
  dinv <- 1 / diag(C)
  x <- numeric(length(b)); r <- b; zz <- dinv * r; p <- zz; rz <- sum(r * zz)
  nb <- sqrt(sum(b * b))
  for (it in seq_len(max_it)) {
    Ap <- as.vector(Cg %*% p)
    alpha <- rz / sum(p * Ap)
    x <- x + alpha * p; r <- r - alpha * Ap
    if (sqrt(sum(r * r)) < tol * nb) break
    zz <- dinv * r; rz_new <- sum(r * zz); p <- zz + (rz_new / rz) * p; rz <- rz_new
  }
  list(x = x, it = it)
}
set.seed(1)
b <- rnorm(nrow(C))
t <- system.time(s <- pcg(b))[[3]]
tm <- system.time(for (i in 1:20) Cg %*% b)[[3]] / 20
ch <- Cholesky(C, perm = TRUE, LDL = FALSE, super = FALSE)
t_up <- system.time(update(ch, C))[[3]]
x_chol <- as.vector(solve(ch, b, system = "A"))
cat(sprintf("%d animals: nnz(C) %d, PCG %d iterations, %.2f s per solve (%.4f s per product); factor nnz %d, update %.2f s; max |x_pcg - x_chol| / max |x| %.1e\n",
            nrow(C), length(C@x), s$it, t, tm, length(ch@x), t_up, max(abs(s$x - x_chol)) / max(abs(x_chol))))
