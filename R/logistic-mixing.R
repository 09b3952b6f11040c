# The logistic link's compiled helpers (their plain-R twins, which the
# tests compare them with, are in tests/testthat/helper-reference.R).
#
# Mixing variances.  The logistic distribution is a
# scale mixture of normals, e ~ N(0, lambda) with lambda = (2 psi)^2 and psi
# Kolmogorov-Smirnov distributed; given the residual r = z - eta, lambda is
# drawn exactly from its full conditional by rejection (see
# src/logistic_mixing.cpp), and the sampler uses the residual precision
# 1 / lambda as the observation's weight.

# The proposal's shift by band of |r| and its bound (as the native routine
# has them): residuals below `upper` (and not below an earlier band) take
# `shift`; `bound` is at least the supremum over lambda of
# a(lambda) exp(shift / (2 lambda)).  Residuals beyond the bands take no
# shift (bound 1).
logistic_shift_bands <- data.frame(
  upper = c(1.25, 1.75, 2.25, 2.75, 3.25, 4.5),
  shift = c(3.0, 2.5, 2.0, 1.5, 1.0, 0.5),
  bound = c(1.70286630, 1.50715680, 1.35229631, 1.22891650, 1.13071595, 1.05395378))

# One weight per observation, drawn natively inside R's stream.
native_logistic_weights <- function(z, eta) {
  stopifnot(length(eta) == length(z))
  .C("logistic_mixing_", weight = double(length(z)), z = as.double(z),
     eta = as.double(eta), n = length(z), NAOK = TRUE,
     PACKAGE = "Quillomarex")$weight
}

# Probability of each observation's category (codes y in 1..K) under the
# logistic residual given the linear predictor eta, with cut = (-Inf, tau,
# Inf): the observed-category probabilities of WAIC, natively.
native_logistic_category_prob <- function(y, cut, eta) {
  stopifnot(length(eta) == length(y))
  .C("logistic_category_prob_", prob = double(length(y)), y = as.integer(y),
     cut = as.double(cut), eta = as.double(eta), n = length(y),
     k = length(cut) - 1L, NAOK = TRUE, PACKAGE = "Quillomarex")$prob
}

