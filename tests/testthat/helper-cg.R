# Plain-R pieces of the conjugate-gradient references, sum by sum: a dot
# product in index order, the product of a symmetric matrix by its upper
# triangle in compressed columns (0-based), and the preconditioned
# recursion of the compiled solvers, its stopping rule and residual in the
# diagonal's scale (r'D^-1 r against tol^2 b'D^-1 b).

plain_dot <- function(a, c) {
  s <- 0
  for (i in seq_along(a)) s <- s + a[i] * c[i]
  s
}

upper_triangle_product <- function(colptr, rowind, values, v) {
  out <- double(length(v))
  for (j in seq_along(v)) {
    for (e in seq_len(colptr[j + 1L] - colptr[j]) + colptr[j]) {
      i <- rowind[e] + 1L
      out[i] <- out[i] + values[e] * v[j]
      if (i != j) out[j] <- out[j] + values[e] * v[i]
    }
  }
  out
}

# `precondition(r)`: list(z, rd = r'D^-1 r, rz = r'z).
jacobi_preconditioner <- function(diagonal) {
  function(r) {
    z <- r / diagonal
    rz <- plain_dot(r, z)
    list(z = z, rd = rz, rz = rz)
  }
}

reference_cg_recursion <- function(product, precondition, diagonal, b, x, tol, max_steps) {
  bdb <- plain_dot(b, b / diagonal)
  goal <- (tol * tol) * bdb
  r <- b - product(x)
  pre <- precondition(r)
  z <- pre$z
  rz <- pre$rz
  rd <- pre$rd
  step <- 0L
  if (rd > goal) {
    p <- z
    while (step < max_steps) {
      step <- step + 1L
      q <- product(p)
      pq <- plain_dot(p, q)
      if (!(pq > 0) || !(rz > 0)) break
      alpha <- rz / pq
      x <- x + alpha * p
      r <- r - alpha * q
      pre <- precondition(r)
      z <- pre$z
      rd <- pre$rd
      beta <- pre$rz / rz
      rz <- pre$rz
      if (rd <= goal) break
      p <- z + beta * p
    }
  }
  list(x = x, iterations = step, residual = if (bdb > 0) sqrt(rd / bdb) else 0)
}
