# Boxes of two records by the bivariate normal distribution function.  A
# box is the sum of its four upper orthants,
#   P(a1 < X <= b1, a2 < Y <= b2) = U(a1, a2) - U(a1, b2) - U(b1, a2) + U(b1, b2),
# U(h, k) = P(X > h, Y > k) for standard normals of correlation r, by the
# method of Drezner and Wesolowsky (1989) as Genz (2004, Statistics and
# Computing 14, 251-260) refined it for double precision: for |r| < 0.925
# Plackett's integral of the density's derivative over the correlation,
# from 0 to r, by Gauss-Legendre rules of 6, 12 or 20 points as |r|
# grows; for larger |r| the integral from the other end, r = +-1, whose
# leading terms are taken exactly and the remainder by the rule.  Each
# orthant has an absolute error of about 1e-15, so the box is accurate
# relative to probabilities well above that: boxes below `bivariate_floor`
# are left to the lattice integral of normal_box_prob(), which keeps its
# precision there.  Nothing is drawn.

bivariate_floor <- 1e-5

# What the orthants of correlation r share: the rule's nodes (on (0, 1))
# and weights, and the node values that do not depend on the bounds.
bivariate_rule <- function(r) {
  m <- if (abs(r) < 0.3) 6L else if (abs(r) < 0.75) 12L else 20L
  gl <- gauss_legendre(m)
  rule <- list(r = r, weights = gl$weights, high = abs(r) >= 0.925, sn = double(0), xs = double(0),
               rs = double(0))
  if (!rule$high) {
    rule$asr <- asin(r)
    rule$sn <- sin(rule$asr * gl$nodes)
  } else if (abs(r) < 1) {
    rule$as <- (1 - r) * (1 + r)
    rule$xs <- (sqrt(rule$as) * gl$nodes)^2
    rule$rs <- sqrt(1 - rule$xs)
  }
  rule
}

# U(h, k) of every row (h, k finite) under `rule`: the R reference of the
# compiled orthants, operation for operation.
bivariate_upper <- function(h, k, rule) {
  r <- rule$r
  if (!rule$high) {
    hk <- h * k
    hs <- (h * h + k * k) / 2
    bvn <- double(length(h))
    for (j in seq_along(rule$sn)) {
      sn <- rule$sn[j]
      bvn <- bvn + rule$weights[j] * exp((sn * hk - hs) / (1 - sn * sn))
    }
    bvn <- bvn * rule[["asr"]] / (2 * pi) + stats::pnorm(-h) * stats::pnorm(-k)
    return(pmax(0, pmin(1, bvn)))
  }
  if (r < 0) k <- -k
  hk <- h * k
  bvn <- double(length(h))
  if (abs(r) < 1) {
    as <- rule[["as"]]
    a <- sqrt(as)
    bs <- (h - k) * (h - k)
    c <- (4 - hk) / 8
    d <- (12 - hk) / 16
    asr <- -(bs / as + hk) / 2
    lead <- a * exp(asr) * (1 - c * (bs - as) * (1 - d * bs / 5) / 3 + c * d * as * as / 5)
    bvn <- ifelse(asr > -100, lead, 0)
    b <- sqrt(bs)
    tail <- exp(-hk / 2) * (sqrt(2 * pi) * stats::pnorm(-b / a)) * b * (1 - c * bs * (1 - d * bs / 5) / 3)
    bvn <- ifelse(hk > -100, bvn - tail, bvn)
    for (j in seq_along(rule$xs)) {
      xs <- rule$xs[j]
      rs <- rule$rs[j]
      asr <- -(bs / xs + hk) / 2
      sp <- 1 + c * xs * (1 + d * xs)
      ep <- exp(-hk * (1 - rs) / (2 * (1 + rs))) / rs
      bvn <- ifelse(asr > -100, bvn + a * rule$weights[j] * exp(asr) * (ep - sp), bvn)
    }
    bvn <- -bvn / (2 * pi)
  }
  bvn <- if (r > 0) bvn + stats::pnorm(-pmax(h, k)) else -bvn + pmax(0, stats::pnorm(-h) - stats::pnorm(-k))
  pmax(0, pmin(1, bvn))
}

# U(h, k) with infinite bounds taken apart.
bivariate_orthant <- function(h, k, rule) {
  out <- double(length(h))
  known <- !is.na(h) & !is.na(k)
  lower_h <- known & h == -Inf
  lower_k <- known & k == -Inf
  out[lower_h & lower_k] <- 1
  only_k <- lower_h & is.finite(k)
  out[only_k] <- stats::pnorm(-k[only_k])
  only_h <- lower_k & is.finite(h)
  out[only_h] <- stats::pnorm(-h[only_h])
  both <- is.finite(h) & is.finite(k)
  if (any(both)) out[both] <- bivariate_upper(h[both], k[both], rule)
  out[!known] <- NaN
  out
}

# The boxes (a1, b1] x (a2, b2] of standard normals of correlation
# rule$r, at least 0: the R reference of native_bivariate_box().
bivariate_box <- function(a1, b1, a2, b2, rule) {
  p <- bivariate_orthant(a1, a2, rule) - bivariate_orthant(a1, b2, rule) -
    bivariate_orthant(b1, a2, rule) + bivariate_orthant(b1, b2, rule)
  pmax(p, 0)
}

native_bivariate_box <- function(a1, b1, a2, b2, rule) {
  .Call("bivariate_box_call", as.double(a1), as.double(b1), as.double(a2), as.double(b2),
        as.double(rule$r), as.logical(rule$high), as.double(c(rule[["asr"]], rule[["as"]])),
        as.double(rule$weights), as.double(rule$sn), as.double(rule$xs), as.double(rule$rs),
        PACKAGE = "Quillomarex")
}

# The two-record boxes of normal_box_prob(): by the orthants, the rows
# below bivariate_floor (and any the orthants leave undefined) by the
# lattice integral.
two_record_box_prob <- function(lo, hi, mean, S, integral, box = native_bivariate_box) {
  s <- sqrt(diag(S))
  r <- if (s[1L] > 0 && s[2L] > 0) S[1L, 2L] / (s[1L] * s[2L]) else NA_real_
  if (!is.finite(r) || abs(r) > 1) return(lattice_box_prob(lo, hi, mean, S, integral))
  p <- box((lo[, 1L] - mean[, 1L]) / s[1L], (hi[, 1L] - mean[, 1L]) / s[1L],
           (lo[, 2L] - mean[, 2L]) / s[2L], (hi[, 2L] - mean[, 2L]) / s[2L], bivariate_rule(r))
  small <- which(!(p >= bivariate_floor))
  if (length(small)) {
    p[small] <- lattice_box_prob(lo[small, , drop = FALSE], hi[small, , drop = FALSE],
                                 mean[small, , drop = FALSE], S, integral)
  }
  p
}
