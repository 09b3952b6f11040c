# Every .C and .Call call of the package lives here.  The .C functions
# check nothing: their callers (the exported wrappers in kernels.R and the
# sampler) hand over integer and double vectors of the lengths each routine
# reads.  The .Call entry points check their vectors' types, lengths and
# index ranges themselves (src/call_checks.h) and stop with an error naming
# the argument, so that a wrong length is never read outside a vector.
# NAOK = TRUE wherever infinite thresholds, neighbours or NA placeholders
# are legitimate input; the wrappers refuse NA where it cannot be meant.
# Each routine is named literally in its .C call, so that R CMD check can
# verify the calls against the library.
#
# `kernel` chooses between the twin routines: "common" for one residual
# variance of all liabilities (the N routines), "per_observation" for a
# standard deviation per observation (the t routines, which every mixing
# link uses given its mixing scales).

native_liabilities <- function(kernel, y, codes, top_code, bottom_code, ncat,
                               eta, tau, sd, z, prob) {
  res <- if (kernel == "common") {
    .C("acumN", y = y, z = z, codes = codes, top_code = top_code,
       bottom_code = bottom_code, ncat = ncat, n = length(y), prob = prob,
       eta = eta, tau = tau, sigma2 = sd, loglik = 0,
       NAOK = TRUE, PACKAGE = "Quillomarex")
  } else {
    .C("acumt", y = y, z = z, codes = codes, top_code = top_code,
       bottom_code = bottom_code, ncat = ncat, n = length(y), prob = prob,
       eta = eta, tau = tau, scale = sd, loglik = 0,
       NAOK = TRUE, PACKAGE = "Quillomarex")
  }
  res[c("z", "prob", "loglik")]
}

# The same kernels as the sampler calls them, through .Call
# (src/kernel_calls.cpp): the inputs read where they are, only z and prob
# (copies of the vectors given for them) allocated, where .C copies every
# n-length argument in and out.  The same arguments and results as
# native_liabilities() and the row-threshold routine
# row_threshold_liabilities.
sampler_liabilities <- function(kernel, y, codes, top_code, bottom_code, ncat,
                                eta, tau, sd, z, prob) {
  .Call("liabilities_call", if (kernel == "common") 0L else 1L, as.integer(y),
        as.integer(codes), as.integer(top_code), as.integer(bottom_code), as.integer(ncat),
        as.double(eta), as.double(tau), as.double(sd), as.double(z), as.double(prob),
        PACKAGE = "Quillomarex")
}

sampler_row_liabilities <- function(y, codes, top_code, bottom_code, ncat, eta, tau, sd,
                                    z, prob) {
  .Call("liabilities_call", 2L, as.integer(y), as.integer(codes), as.integer(top_code),
        as.integer(bottom_code), as.integer(ncat), as.double(eta), as.double(tau),
        as.double(sd), as.double(z), as.double(prob), PACKAGE = "Quillomarex")
}

sampler_two_set_probabilities <- function(kernel, y, codes, top_code, bottom_code, ncat,
                                          eta, tau, tau_new, scale, prob, prob_new) {
  common <- kernel == "common"
  .Call("two_set_probabilities_call", if (common) 0L else 1L, as.integer(y),
        as.integer(codes), as.integer(top_code), as.integer(bottom_code), as.integer(ncat),
        as.double(eta), as.double(tau), as.double(tau_new),
        if (common) 0 else as.double(scale), as.double(prob), as.double(prob_new),
        PACKAGE = "Quillomarex")
}

# native_mixing_weights(double(n), nu, z, x, beta, n, p) through .Call.
sampler_mixing_weights <- function(nu, z, x, beta, p) {
  .Call("mixing_weights_call", as.double(nu), as.double(z), as.double(x), as.double(beta),
        as.integer(p), PACKAGE = "Quillomarex")
}

native_two_set_probabilities <- function(kernel, y, codes, top_code,
                                         bottom_code, ncat, eta, tau,
                                         tau_new, scale, prob, prob_new) {
  res <- if (kernel == "common") {
    .C("probtauN", y = y, prob = prob, prob_new = prob_new, codes = codes,
       top_code = top_code, bottom_code = bottom_code, ncat = ncat,
       n = length(y), eta = eta, tau = tau, tau_new = tau_new,
       NAOK = TRUE, PACKAGE = "Quillomarex")
  } else {
    .C("probtaut", y = y, prob = prob, prob_new = prob_new, codes = codes,
       top_code = top_code, bottom_code = bottom_code, ncat = ncat,
       n = length(y), eta = eta, tau = tau, tau_new = tau_new, scale = scale,
       NAOK = TRUE, PACKAGE = "Quillomarex")
  }
  res[c("prob", "prob_new")]
}

# The two names are one routine; either gives the same table.
native_truncation_terms <- function(kernel, tau, tau_new, sd_prop, nthr) {
  out <- double(4 * max(nthr, 0L))
  res <- if (kernel == "common") {
    .C("calcpN", tau = tau, tau_new = tau_new, sd_prop = sd_prop,
       trunc_cdf = out, nthr = nthr, NAOK = TRUE, PACKAGE = "Quillomarex")
  } else {
    .C("calcpt", tau = tau, tau_new = tau_new, sd_prop = sd_prop,
       trunc_cdf = out, nthr = nthr, NAOK = TRUE, PACKAGE = "Quillomarex")
  }
  res$trunc_cdf
}

native_propose_thresholds <- function(kernel, tau_new, tau, sd_prop, ncat) {
  res <- if (kernel == "common") {
    .C("taunN", tau_new = tau_new, tau = tau, sd_prop = sd_prop, ncat = ncat,
       NAOK = TRUE, PACKAGE = "Quillomarex")
  } else {
    .C("taunt", tau_new = tau_new, tau = tau, sd_prop = sd_prop, ncat = ncat,
       NAOK = TRUE, PACKAGE = "Quillomarex")
  }
  res$tau_new
}

native_open_stream <- function() {
  invisible(.C("fseedi_", PACKAGE = "Quillomarex"))
}

native_close_stream <- function() {
  invisible(.C("fseedo_", PACKAGE = "Quillomarex"))
}

native_runif <- function() {
  .C("runif2_", draw = 0, PACKAGE = "Quillomarex")$draw
}

# n draws of runif2_ (kind 0L) or rgamma2_ (1L, with shape and scale) in
# one call, inside a bracket the caller opened; interruptible.
native_draws <- function(kind, n, shape, scale) {
  .Call("draws_call", kind, as.integer(n), as.double(shape), as.double(scale),
        PACKAGE = "Quillomarex")
}

native_rgamma <- function(shape, scale) {
  .C("rgamma2_", draw = 0, gamma_shape = shape, gamma_scale = scale,
     NAOK = TRUE, PACKAGE = "Quillomarex")$draw
}

native_mixing_weights <- function(lambda, nu, z, x, beta, n, p) {
  .C("gslambda_", lambda = lambda, nu = nu, z = z, x = x, beta = beta,
     n = n, p = p, NAOK = TRUE, PACKAGE = "Quillomarex")$lambda
}

native_variance_components <- function(ainv, q, u, varcomp, prior_shape,
                                       prior_scale, nblock, first, last) {
  .C("part_", ainv = ainv, q = q, u = u, varcomp = varcomp,
     prior_shape = prior_shape, prior_scale = prior_scale, nblock = nblock,
     first = first, last = last, NAOK = TRUE,
     PACKAGE = "Quillomarex")$varcomp
}

native_scale_column_blocks <- function(factor, mat, last, first, nrow,
                                       nblock) {
  .C("vua_", factor = factor, mat = mat, last = last, first = first,
     nrow = nrow, spare = 0L, nblock = nblock, NAOK = TRUE,
     PACKAGE = "Quillomarex")$mat
}

# Conjugate gradients on the upper triangle (colptr, rowind, values) of a
# sparse symmetric matrix from the start x: the solution, the steps taken
# and the final relative residual.
native_conjugate_gradients <- function(colptr, rowind, values, diagonal, b, x, tolerance,
                                       max_steps) {
  .Call("conjugate_gradients_call", as.integer(colptr), as.integer(rowind), as.double(values),
        as.double(diagonal), as.double(b), as.double(x), as.double(tolerance),
        as.integer(max_steps), PACKAGE = "Quillomarex")
}

# The sampler's own sums (src/sampler_sums.cpp), each the same double as an
# R expression: row sums of A u over a symmetric A stored whole in
# compressed columns (`work`, covariance_work()), with u'Au summed as the
# variance kernel part_ sums it (`quad`) and as R's sum(u * (A %*% u))
# does (`quad_long`).
# (through .Call, which checks the compressed columns and u against the
# size and reads them in place).
native_sparse_quad_form <- function(work, u) {
  .Call("sparse_quad_form_call", work$col_start, work$row, work$value, work$size, as.double(u),
        PACKAGE = "Quillomarex")
}

# Sums of v over the observations of each of `levels` levels (index 1 to
# levels; other indices add nothing), in the order of the observations.
native_level_sums <- function(index, v, levels) {
  .Call("level_sums_call", as.integer(index), as.double(v), levels, PACKAGE = "Quillomarex")
}

# R^-1 b for an upper triangular R in compressed columns (`upper`,
# upper_triangle_work()): the doubles of backsolve(R, b) on the dense R.
native_upper_solve <- function(upper, b) {
  .Call("upper_solve_call", upper$col_start, upper$row, upper$value, upper$size, as.double(b),
        PACKAGE = "Quillomarex")
}

# A dense upper triangular matrix in the compressed columns that
# native_upper_solve() reads: its nonzero entries, column by column.
upper_triangle_work <- function(R) {
  R[lower.tri(R)] <- 0
  nz <- R != 0
  list(col_start = c(0L, as.integer(cumsum(colSums(nz)))), row = row(R)[nz] - 1L, value = R[nz],
       size = nrow(R))
}

# The sampler's vector work in one pass each (src/sampler_vectors.cpp,
# through .Call, which reads the vectors in place), each the same doubles
# as the R expressions of the references in
# tests/testthat/test-sampler-vectors.R.  `w` is one residual weight for
# all observations or one per observation.

# The threshold stretch's sums by middle category (rows 2..K-1 of the
# matrix stretched_thresholds() reads) and the top category's two sums,
# from the liabilities' relative positions under `tau` and the predictor
# `eta`.
native_stretch_sums <- function(sp, K, z, eta, tau, w) {
  segments <- K - 2L
  out <- .Call("stretch_sums_call", z, eta, tau, as.double(w), sp$middle_index,
               sp$middle_category, sp$middle_ends, sp$top_index, PACKAGE = "Quillomarex")
  list(sums = matrix(out[seq_len(5L * segments)], segments, 5L), top = out[5L * segments + 1:2])
}

# The intercept stretch's four sums (intercept_shift()).
native_intercept_stretch_sums <- function(sp, z, eta, tau, w) {
  .Call("intercept_stretch_sums_call", z, eta, tau, as.double(w), sp$first_index,
        sp$second_index, PACKAGE = "Quillomarex")
}

# The liabilities z after the thresholds went from `from` to `to`, each at
# its relative position (its distance above the highest threshold in the
# top category).
native_stretch_write_back <- function(sp, K, z, from, to) {
  .Call("stretch_write_back_call", z, from, to, sp$middle_index, sp$middle_category,
        sp$top_index, PACKAGE = "Quillomarex")
}

# A draw from N(C^-1 r, C^-1) through the compiled factorisation of C's
# values Cx in the pattern of `plan` (cholesky_plan()), e the standard
# normals of the draw.
native_cholesky_draw <- function(plan, Cx, r, e) {
  .Call("cholesky_draw_call", as.double(Cx), plan$ids, plan$Ap, plan$Ai, plan$perm, plan$Lp,
        plan$Lnz, plan$Li, as.double(r), as.double(e), PACKAGE = "Quillomarex")
}

# x with values / divisor[block] added at the positions `at`: R's
# x[at] <- x[at] + values / divisor[block].
native_penalty_values <- function(x, at, values, block, divisor) {
  .Call("penalty_values_call", as.double(x), as.integer(at), as.double(values),
        as.integer(block), as.double(divisor), PACKAGE = "Quillomarex")
}

# u'Cu for a dsCMatrix C that holds its upper triangle: the double of
# sum(u * as.vector(C %*% u)).
native_symmetric_quad_form <- function(C, u) {
  .Call("symmetric_quad_form_call", C@p, C@i, C@x, as.double(u), PACKAGE = "Quillomarex")
}

# Sums by level of w x ((z - eta) + u[index] x), x NULL for an intercept.
native_residual_level_sums <- function(z, eta, u, index, x, w, levels) {
  .Call("residual_level_sums_call", z, eta, u, index, if (is.null(x)) 1 else as.double(x),
        as.double(w), as.integer(levels), PACKAGE = "Quillomarex")
}

# eta + change[index] x, x NULL for an intercept.
native_predictor_update <- function(eta, change, index, x) {
  .Call("predictor_update_call", eta, change, index, if (is.null(x)) 1 else as.double(x),
        PACKAGE = "Quillomarex")
}

# sum(w * (z - eta)^2).
native_residual_square_sum <- function(z, eta, w) {
  .Call("residual_square_sum_call", z, eta, as.double(w), PACKAGE = "Quillomarex")
}

# M theta (design_product()) and M'(w z) (design_crossprod()) in one pass
# each.  X beta and X'v go through the BLAS's dgemv, the routine R's %*%
# and crossprod() call for a matrix and a vector with finite entries.  A
# design whose X is not a plain finite double matrix takes the R forms, and
# so do non-finite effects or liabilities (the routines return NULL), for
# which R sums in another order.
native_design_ready <- function(sp) isTRUE(sp$X_finite)

native_design_product <- function(sp, theta) {
  .Call("design_product_call", sp$X, as.double(theta), as.integer(sp$p),
        lapply(sp$terms, `[[`, "index"), lapply(sp$terms, `[[`, "x"),
        vapply(sp$terms, function(term) as.integer(sp$p + term$first - 1L), integer(1)),
        vapply(sp$terms, function(term) term$levels@Dim[2L], 0L), PACKAGE = "Quillomarex")
}

native_design_crossprod <- function(sp, z, w) {
  .Call("design_crossprod_call", sp$X, z, as.double(w), as.integer(sp$p),
        lapply(sp$terms, `[[`, "index"), lapply(sp$terms, `[[`, "x"),
        vapply(sp$terms, function(term) term$levels@Dim[2L], 0L), PACKAGE = "Quillomarex")
}

# Sum over the observations of the log probability of their categories y
# (1..K) for liabilities of mean eta + delta (delta NULL for none) and sd
# `sd` (NULL for 1, one value, or one per observation) under the cut points
# c(-Inf, tau, Inf); each probability on the tail side where it keeps its
# digits.
# With `prob = TRUE`, list(loglik, prob): the sum and each observation's
# probability.
native_category_loglik <- function(y, tau, eta, delta = NULL, sd = NULL, prob = FALSE) {
  out <- .Call("category_loglik_call", y, as.double(tau), eta, delta,
               if (!is.null(sd)) as.double(sd), prob, PACKAGE = "Quillomarex")
  if (prob) list(loglik = out[[1L]], prob = out[[2L]]) else out
}

# sum(log(a / b)), compiled: the same double, without its two n-length
# temporaries.
native_log_ratio_sum <- function(a, b) {
  .Call("log_ratio_sum_call", as.double(a), as.double(b), PACKAGE = "Quillomarex")
}

# The same update of the sums bound to `waic` in the record `rec` (an
# environment), in place where no other object holds them.
native_waic_update_in <- function(rec, p) {
  invisible(.Call("waic_update_in_call", rec, as.double(p), PACKAGE = "Quillomarex"))
}

# P(lo < T <= hi) for T Student-t with a whole number df (at most
# `t_closed_form_df`, where its distribution function has a short finite
# sum), each from the tail it is small in.
t_closed_form_df <- 60
native_t_interval_prob <- function(lo, hi, df) {
  .Call("t_interval_prob_call", as.double(lo), as.double(hi), as.integer(df),
        PACKAGE = "Quillomarex")
}

# The CRC-64 of the raw vector `bytes` (src/checksum.cpp), 8 raw bytes, the
# most significant first: the checksum a checkpoint snapshot is written with.
native_crc64 <- function(bytes) {
  .Call("crc64_call", bytes, PACKAGE = "Quillomarex")
}
