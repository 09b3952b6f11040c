# Direct access to a native routine, with every argument as given.
call_kernel <- function(name, ...) {
  .C(name, ..., NAOK = TRUE, PACKAGE = "Quillomarex")
}

# The liability draw with thresholds of its own for every observation (`tau`
# an (ncat - 1) x n matrix, a column per observation) and a standard
# deviation per observation.
native_row_liabilities <- function(y, codes, top_code, bottom_code, ncat, eta, tau, sd,
                                   z, prob) {
  res <- .C("row_threshold_liabilities", y = y, z = z, codes = codes, top_code = top_code,
            bottom_code = bottom_code, ncat = ncat, n = length(y), prob = prob,
            eta = eta, tau = tau, scale = sd, loglik = 0,
            NAOK = TRUE, PACKAGE = "Quillomarex")
  res[c("z", "prob", "loglik")]
}

# One draw's update of the WAIC sums of waic_start(): lp = log(p), shifted
# by the first draw's; sum_p + p, s1 + d, s2 + d^2 with d = lp - shift.
native_waic_update <- function(acc, p) {
  stopifnot(identical(names(acc), c("m", "sum_p", "shift", "s1", "s2")))
  .Call("waic_update_call", acc, as.double(p), PACKAGE = "Quillomarex")
}
