# Convergence diagnostics: rank-normalised split R-hat, bulk effective
# sample size and tail effective sample size, with the standard definitions
# of Vehtari et al. (2021), "Rank-normalization, folding, and localization:
# an improved R-hat for assessing convergence of MCMC", Bayesian Analysis
# 16(2).  They agree with the posterior package's rhat(), ess_bulk() and
# ess_tail() (the tests compare them), so that a summary computed here and
# one computed from as_draws() of a fit say the same thing; computing them
# here keeps posterior a suggestion only.
#
# Everything below works on the draws of one parameter as an iterations x
# chains matrix.  A diagnostic is NA when its draws cannot give one: a
# missing or infinite draw, draws that are all equal, too few iterations.

# One row per parameter, columns rhat, ess_bulk and ess_tail.  `chains` is a
# list of numeric matrices, one per chain, each iterations x parameters with
# the same columns (lapply() of unclass over an mcmc.list gives this).
convergence_table <- function(chains) {
  if (is.matrix(chains) || is.data.frame(chains)) chains <- list(chains)
  if (!is.list(chains) || !length(chains))
    stop("'chains' must be a non-empty list of matrices, one per chain",
         call. = FALSE)
  chains <- lapply(chains, function(ch) {
    ch <- as.matrix(ch)
    if (!is.numeric(ch) && !is.logical(ch))
      stop("every chain must be a numeric matrix", call. = FALSE)
    ch
  })
  first <- chains[[1L]]
  niter <- nrow(first)
  npar <- ncol(first)
  for (ch in chains[-1L]) {
    if (nrow(ch) != niter || ncol(ch) != npar)
      stop("every chain must have the same number of iterations and parameters",
           call. = FALSE)
    if (!identical(colnames(ch), colnames(first)))
      stop("every chain must have the same parameters, in the same order",
           call. = FALSE)
  }
  nchain <- length(chains)
  # iterations x parameters x chains, so that one parameter's draws are a
  # single slice
  draws <- array(as.double(unlist(chains, use.names = FALSE)),
                 c(niter, npar, nchain))
  out <- matrix(NA_real_, npar, 3L,
                dimnames = list(colnames(first), c("rhat", "ess_bulk", "ess_tail")))
  for (j in seq_len(npar)) {
    x <- matrix(draws[, j, ], niter, nchain)
    # the rank-normalised split chains serve both the bulk R-hat and the
    # bulk ESS
    z <- rank_normalise(split_chains(x))
    rhat_tail <- rhat_matrix(rank_normalise(split_chains(fold_draws(x))))
    out[j, ] <- c(max(rhat_matrix(z), rhat_tail), ess_matrix(z), ess_tail(x))
  }
  out
}

# Each chain cut into its first and second half, so that a chain that drifts
# shows up as two chains that disagree.  With an odd number of iterations
# the middle draw belongs to neither half and is left out.  A chain of a
# single iteration is returned as it is; one of two or three iterations
# gives halves of one draw each, for which every diagnostic is NA.
split_chains <- function(x) {
  n <- nrow(x)
  if (n < 2L) return(x)
  half <- n %/% 2L
  cbind(x[seq_len(half), , drop = FALSE],
        x[(n - half + 1L):n, , drop = FALSE])
}

# Draws replaced by normal scores of their ranks among all draws of all
# chains, (rank - 3/8) / (S + 1/4) (Blom's offset), ties given their average
# rank.  This makes R-hat and ESS defined for heavy-tailed draws (infinite
# variance) and invariant to monotone transformations.  Missing draws stay
# missing.
rank_normalise <- function(x) {
  r <- rank(x, ties.method = "average", na.last = "keep")
  z <- stats::qnorm((r - 3 / 8) / (length(r) + 1 / 4))
  dim(z) <- dim(x)
  z
}

# Distance from the median of all draws: R-hat of the folded draws compares
# the chains' spread (their tails) rather than their location.
fold_draws <- function(x) abs(x - stats::median(x))

# TRUE when draws cannot give a diagnostic: a missing or infinite value, or
# all draws equal (to within machine precision).
unusable_draws <- function(x) {
  anyNA(x) || any(is.infinite(x)) ||
    abs(max(x) - min(x)) < .Machine$double.eps
}

# R-hat of chains (already split, and rank-normalised or not) in the columns
# of `x`: the square root of the pooled variance estimate over the mean
# within-chain variance.  Chains each constant at a value of their own have
# no variance within chains and an infinite R-hat.
rhat_matrix <- function(x) {
  n <- nrow(x)
  if (n < 2L || unusable_draws(x)) return(NA_real_)
  chain_mean <- colMeans(x)
  chain_var <- colSums(sweep(x, 2L, chain_mean)^2) / (n - 1)
  var_between <- n * stats::var(chain_mean)
  var_within <- mean(chain_var)
  sqrt((var_between / var_within + n - 1) / n)
}

# Autocovariances of each column of `x` at lags 0 to nrow(x) - 1 (biased
# estimate, divided by n), from the power spectrum: each centred chain
# padded with zeros to twice a length with small prime factors, so that the
# circular transform gives the linear autocovariance.  One transform per
# chain, all chains in one mvfft() call.  A constant chain has
# autocovariance zero.
autocovariance_matrix <- function(x) {
  n <- nrow(x)
  m <- 2L * stats::nextn(n)
  centred <- sweep(x, 2L, colMeans(x))
  padded <- rbind(centred, matrix(0, m - n, ncol(x)))
  ac <- Re(stats::mvfft(Mod(stats::mvfft(padded))^2, inverse = TRUE))
  ac <- ac[seq_len(n), , drop = FALSE]
  # the transform's scale is set by lag 0, which is the variance
  lag0 <- colSums(centred^2) / n
  ac <- sweep(ac, 2L, ac[1L, ] / lag0, "/")
  constant <- colSums(x != rep(x[1L, ], each = n)) == 0
  ac[, constant] <- 0
  ac
}

# Effective sample size of chains (already split) in the columns of `x`:
# the number of draws over the integrated autocorrelation time.  The
# autocorrelations combine the chains' mean autocovariance with the pooled
# variance estimate (so that chains that disagree lower the ESS), and are
# summed by Geyer's initial monotone sequence: sums of adjacent pairs of
# lags (2k, 2k + 1) are taken while they are positive, and made
# non-increasing.
ess_matrix <- function(x) {
  n <- nrow(x)
  nchain <- ncol(x)
  if (n < 3L || unusable_draws(x)) return(NA_real_)
  acov <- rowMeans(autocovariance_matrix(x))
  mean_var <- acov[1L] * n / (n - 1)
  var_plus <- mean_var * (n - 1) / n
  if (nchain > 1L) var_plus <- var_plus + stats::var(colMeans(x))
  # rho[k + 1] is the autocorrelation at lag k
  rho <- c(1, 1 - (mean_var - acov[-1L]) / var_plus)

  # Pairs are looked at up to the first even lag at or beyond n - 5 (none
  # beyond the first pair when n <= 5); the sequence stops at the first pair
  # whose sum is not positive, at even lag max_t.
  last_pair <- if (n > 5L) ceiling((n - 5) / 2) else 0
  k <- 0:last_pair
  pair <- rho[2 * k + 1] + rho[2 * k + 2]
  stop_pair <- which(!(pair > 0))[1L]
  kmax <- if (is.na(stop_pair)) last_pair else min(stop_pair - 1L, last_pair)
  max_t <- 2 * kmax

  # Lag max_t itself counts once: its own value if positive, or if its pair
  # (the last one looked at) did not sum below zero; otherwise zero.
  even <- rho[max_t + 1]
  last_even <- if (even > 0 || isTRUE(pair[kmax + 1] >= 0)) even else 0
  if (max_t == 0) {
    # no pair beyond the first: the sum below is rho at lag 0 alone
    sum_rho <- rho[1L]
  } else {
    # lags 0 .. max_t - 1, pair sums made non-increasing: a pair larger
    # than the (monotone) one before takes its value, half to each lag
    kept <- rho[seq_len(max_t)]
    monotone <- cummin(pair[seq_len(kmax)])
    raised <- which(pair[seq_len(kmax)][-1L] > monotone[-kmax])
    if (length(raised)) {
      kept[2 * raised + 1] <- monotone[raised + 1] / 2
      kept[2 * raised + 2] <- monotone[raised + 1] / 2
    }
    sum_rho <- sum(kept)
  }
  tau <- -1 + 2 * sum_rho + last_even
  # an antithetic chain could give a tiny tau and an ESS far above the
  # number of draws; it is bounded by 1 / log10(draws)
  draws <- n * nchain
  tau <- max(tau, 1 / log10(draws))
  draws / tau
}

# ESS of the indicator that a draw is at or below the `prob` quantile of all
# draws (quantile type 7), chains split.
ess_quantile <- function(x, prob) {
  below <- x <= stats::quantile(x, prob, names = FALSE)
  storage.mode(below) <- "double"
  ess_matrix(split_chains(below))
}

# Tail ESS: the smaller of the ESS of the 5% and the 95% quantile, how well
# the chains estimate the tails of the distribution.  NA for any missing or
# infinite draw (whereas ranks, and so R-hat and bulk ESS, place an infinite
# draw beyond all others).
ess_tail <- function(x) {
  if (unusable_draws(x)) return(NA_real_)
  min(ess_quantile(x, 0.05), ess_quantile(x, 0.95))
}

# The diagnostics of the parameters a fit shows (fixed effects, thresholds,
# variance components, link parameters), one row each.
fit_convergence <- function(fit) {
  convergence_table(lapply(parameter_draws(fit), unclass))
}

# After every fit: a warning, as other samplers give, when a shown
# parameter's R-hat is above `rhat_limit` or its bulk or tail ESS is below
# `ess_per_chain` per chain, naming the worst parameters and what to do.
# Diagnostics that cannot be computed (too few draws) are not reported.
# `options(quillomarex.warn_convergence = FALSE)` turns the warning off.
rhat_limit <- 1.01
ess_per_chain <- 100

warn_convergence <- function(fit) {
  if (isFALSE(getOption("quillomarex.warn_convergence", TRUE))) return(invisible())
  tab <- fit_convergence(fit)
  chains <- coda::nchain(fit$draws)
  min_ess <- ess_per_chain * chains
  worst <- function(values, bad, decreasing) {
    names(values) <- rownames(tab)
    values <- values[!is.na(values) & bad(values)]
    values <- sort(values, decreasing = decreasing)
    shown <- utils::head(values, 3L)
    more <- length(values) - length(shown)
    paste0(paste(sprintf("%s (%s)", names(shown),
                         formatC(shown, digits = if (decreasing) 3 else 0, format = "f")),
                 collapse = ", "),
           if (more) sprintf(" and %d more", more) else "")
  }
  problems <- character(0)
  if (any(tab[, "rhat"] > rhat_limit, na.rm = TRUE)) {
    problems <- c(problems, sprintf("R-hat above %.2f for %s", rhat_limit,
                                    worst(tab[, "rhat"], function(v) v > rhat_limit, TRUE)))
  }
  for (kind in c("bulk", "tail")) {
    ess <- tab[, paste0("ess_", kind)]
    if (any(ess < min_ess, na.rm = TRUE)) {
      problems <- c(problems, sprintf("%s ESS below %d (%d per chain) for %s", kind, min_ess,
                                      ess_per_chain, worst(ess, function(v) v < min_ess, FALSE)))
    }
  }
  if (!length(problems)) return(invisible())
  warning(sprintf("The chains may not have converged: %s. Run them longer: `extend(fit, iter = %d)` continues every chain (or refit with a larger `iter`); see summary(fit) for every parameter's R-hat and ESS.",
                  paste(problems, collapse = "; "), fit$settings$iter),
          call. = FALSE)
}
