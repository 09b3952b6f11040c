# Nominal (category-specific) and scale effects.
#   Rscript bench/nominal-scale.R [n] [iter] [parts]
# (defaults 10000, 8000 and "123"; parts "1", "2", "13", ... runs those)
# Reported:
#  1. The liability draw with thresholds by observation: one pass of the
#     per-row kernel (the threshold matrix formed from tau and gamma
#     included) against one call of the common-threshold kernel per
#     distinct threshold vector (a factor's levels), gathering and
#     scattering each group's values; medians of 25 calls each, the two
#     alternating (each timing 10 calls), at n and 10 n observations with
#     2 and 6 levels.
#  2. Posterior means against ordinal::clm() (maximum likelihood) and
#     against the exact posterior (a long random-walk Metropolis chain of
#     the flat-prior posterior with the liabilities integrated out), for the
#     probit and logit links: the largest |difference| in posterior sds, and
#     the largest Monte Carlo standard error of the difference with the
#     exact posterior; on simulated data of n rows (location x, nominal w,
#     scale u), on ordinal::wine (rating ~ temp, nominal = ~ contact) and on
#     ordinal::soup (SURENESS ~ PRODID, scale = ~ PROD).  One chain of
#     `iter` kept draws after 2000 burn-in; the effective sample sizes per
#     draw and the seconds per 1000 iterations beside it.
#  3. Cost per iteration of nominal, scale and both against the
#     proportional-odds fit of the same simulated data (n rows, normal
#     link): 600 iterations each, the four alternating, 3 rounds; medians
#     and the median ratio to the proportional-odds fit.
suppressPackageStartupMessages({
  library(Quillomarex)
  library(ordinal)
  library(coda)
})
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[1]) else 10000L
iter <- if (length(args) >= 2L) as.integer(args[2]) else 8000L
parts <- if (length(args) >= 3L) args[3] else "123"
burnin <- 2000L
ns <- asNamespace("Quillomarex")

# ---- 1. per-row kernel against grouped calls ----
kernel_timing <- function(n, levels) {
  set.seed(1)
  K <- 5L
  w <- sample.int(levels, n, TRUE)
  N <- stats::model.matrix(~ factor(w))[, -1L, drop = FALSE]
  tau <- c(0, 0.7, 1.4, 2.2)
  gamma <- matrix(stats::runif(ncol(N) * (K - 1L), -0.2, 0.2), ncol(N))
  eta <- stats::rnorm(n, 0.8)
  y <- sample.int(K, n, TRUE)
  sd <- rep(1, n)
  model <- list(n = n, nominal = list(X = N, Xt = t(N)))
  per_row <- function() {
    T <- ns$threshold_columns(model, tau, gamma)
    ns$native_row_liabilities(y, 1:K, K, 1L, K, eta, T, sd, z = eta, prob = eta)
  }
  groups <- split(seq_len(n), w)
  rows <- lapply(groups, `[`, 1L)
  grouped <- function() {
    z <- prob <- eta
    loglik <- 0
    for (g in seq_along(groups)) {
      i <- groups[[g]]
      t_g <- tau + as.vector(N[rows[[g]], , drop = FALSE] %*% gamma)
      r <- ns$native_liabilities("per_observation", y[i], 1:K, K, 1L, K, eta[i], t_g, sd[i],
                                 z = eta[i], prob = eta[i])
      z[i] <- r$z
      prob[i] <- r$prob
      loglik <- loglik + r$loglik
    }
    list(z = z, prob = prob, loglik = loglik)
  }
  # each timing of 10 calls, the clock's resolution being a millisecond
  a <- b <- double(25)
  for (r in seq_along(a)) {
    a[r] <- system.time(for (j in 1:10) per_row())[["elapsed"]] / 10
    b[r] <- system.time(for (j in 1:10) grouped())[["elapsed"]] / 10
  }
  data.frame(n = n, levels = levels, per_row_ms = 1000 * stats::median(a),
             grouped_ms = 1000 * stats::median(b), grouped_over_per_row = stats::median(b / a))
}

if (grepl("1", parts)) {
  cat("1. Liability draw with thresholds by observation (medians of 25 calls)\n")
  timing <- do.call(rbind, lapply(c(n, 10L * n), function(m) {
    do.call(rbind, lapply(c(2L, 6L), function(l) kernel_timing(m, l)))
  }))
  print(format(timing, digits = 3), row.names = FALSE)
}


# ---- 2. against clm and against the exact posterior ----

# Our draws of clm's parameters, in the order of coef(clm): its thresholds
# theta_k = tau_k - b0 (with their nominal parts), its location effects,
# its scale effects.
clm_scale_draws <- function(fit, cf) {
  m <- as.matrix(fit$draws)
  b0 <- m[, "(Intercept)"]
  thr <- c("1|2", fit$threshold_names)
  tau <- cbind(0, m[, fit$threshold_names, drop = FALSE])
  out <- list()
  for (name in names(cf)) {
    parts <- strsplit(name, ".", fixed = TRUE)[[1]]
    if (name %in% thr) {
      out[[name]] <- tau[, match(name, thr)] - b0
    } else if (length(parts) == 2L && parts[1] %in% thr) {
      k <- match(parts[1], thr)
      out[[name]] <- if (parts[2] == "(Intercept)") tau[, k] - b0 else m[, paste0(parts[1], ":", parts[2])]
    } else if (name %in% colnames(m)) {
      out[[name]] <- m[, name]
    } else {
      out[[name]] <- m[, paste0("scale:", name)]
    }
  }
  do.call(cbind, out)
}

# The exact posterior (flat priors) by a long random-walk Metropolis chain
# on clm's parameters with the liabilities integrated out, its proposal
# clm's covariance: an independent check of our sampler where the flat-prior
# posterior mean and the maximum likelihood estimate differ (small data,
# skewed posteriors).  clm's coefficients: the threshold intercepts and
# nominal effects (K - 1 per term), then the location, then the scale effects.
exact_posterior <- function(cf, V, y, X, N, Z, cdf, steps = 60000L) {
  K <- max(y)
  pn <- ncol(N)
  p <- ncol(X)
  nthr <- (K - 1L) * (1L + pn)
  log_post <- function(par) {
    A <- matrix(par[seq_len(nthr)], K - 1L)                     # threshold x term
    T <- matrix(A[, 1L], nrow(X), K - 1L, byrow = TRUE)
    if (pn) T <- T + N %*% t(A[, -1L, drop = FALSE])
    if (K > 2L && any(T[, -1L, drop = FALSE] <= T[, -(K - 1L), drop = FALSE])) return(-Inf)
    eta <- if (p) as.vector(X %*% par[nthr + seq_len(p)]) else 0
    s <- if (ncol(Z)) exp(as.vector(Z %*% par[-seq_len(nthr + p)])) else 1
    cut <- cbind(-Inf, T, Inf)
    rows <- seq_along(y)
    sum(log(cdf((cut[cbind(rows, y + 1L)] - eta) / s) - cdf((cut[cbind(rows, y)] - eta) / s)))
  }
  d <- length(cf)
  L <- t(chol(V * 2.38^2 / d))
  par <- cf
  current <- log_post(par)
  draws <- matrix(NA_real_, steps, d)
  for (i in seq_len(steps)) {
    cand <- par + as.vector(L %*% stats::rnorm(d))
    lc <- log_post(cand)
    if (log(stats::runif(1)) < lc - current) {
      par <- cand
      current <- lc
    }
    draws[i, ] <- par
  }
  draws[-seq_len(steps %/% 10L), , drop = FALSE]
}

compare <- function(label, formula, data, link, nominal = NULL, scale = NULL) {
  c0 <- clm(formula, nominal = nominal, scale = scale, data = data,
            link = if (link == "normal") "probit" else "logit")
  cf <- coef(c0)
  mm <- function(f) if (is.null(f)) matrix(0, nrow(data), 0) else stats::model.matrix(f, data)[, -1L, drop = FALSE]
  set.seed(5)
  exact <- exact_posterior(cf, vcov(c0), as.integer(stats::model.response(stats::model.frame(formula, data))),
                           mm(formula), mm(nominal), mm(scale),
                           if (link == "normal") stats::pnorm else stats::plogis)
  set.seed(7)
  t0 <- proc.time()[["elapsed"]]
  fit <- ordinal_mcmc(formula, data = data, nominal = nominal, scale = scale, link = link,
                      iter = iter, burnin = burnin, chains = 1, verbose = FALSE)
  secs <- proc.time()[["elapsed"]] - t0
  d <- clm_scale_draws(fit, cf)
  sds <- apply(d, 2, stats::sd)
  to_clm <- (colMeans(d) - cf) / sds
  to_exact <- (colMeans(d) - colMeans(exact)) / sds
  # Monte Carlo standard error of that difference, in posterior sds
  mc_se <- sqrt(1 / coda::effectiveSize(d) + 1 / coda::effectiveSize(exact))
  ess <- coda::effectiveSize(d) / iter
  data.frame(data = label, link = link, n = nrow(data), parameters = length(cf),
             max_to_clm = max(abs(to_clm)), worst_to_clm = names(cf)[which.max(abs(to_clm))],
             max_to_exact = max(abs(to_exact)), max_mc_se = max(mc_se),
             min_ess_per_draw = min(ess), s_per_1000 = 1000 * secs / (iter + burnin))
}

simulated <- function(n, link) {
  set.seed(11)
  x <- stats::rnorm(n)
  w <- factor(sample(c("a", "b"), n, TRUE))
  u <- stats::runif(n, -1, 1)
  tau <- c(-1, 0, 0.8, 1.7)
  shift <- c(0.3, 0, -0.2, -0.5)            # nominal effect of w = b on each threshold
  e <- if (link == "logit") stats::rlogis(n) else stats::rnorm(n)
  z <- 0.7 * x + exp(0.4 * u) * e
  cuts <- cbind(-Inf, outer(w == "b", shift) + matrix(tau, n, 4, byrow = TRUE), Inf)
  y <- rowSums(z > cuts[, 1:5])
  data.frame(y = factor(y, ordered = TRUE), x = x, w = w, u = u)
}

data(wine, package = "ordinal")
data(soup, package = "ordinal")
if (grepl("2", parts)) {
  cat(sprintf("\n2. Posterior means against clm and the exact posterior (one chain, %d kept after %d burn-in)\n",
              iter, burnin))
  rows <- list()
  for (link in c("normal", "logit")) {
    rows[[length(rows) + 1L]] <- compare(sprintf("simulated (n = %d)", n), y ~ x, simulated(n, link),
                                         link, nominal = ~ w, scale = ~ u)
    rows[[length(rows) + 1L]] <- compare("wine", rating ~ temp, wine, link, nominal = ~ contact)
    rows[[length(rows) + 1L]] <- compare("soup", SURENESS ~ PRODID, soup, link, scale = ~ PROD)
  }
  print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)
}

if (grepl("3", parts)) {
  cat(sprintf("\n3. Seconds per 1000 iterations (simulated, n = %d, normal link; medians of 3)\n", n))
  d <- simulated(n, "normal")
  variants <- list(proportional_odds = list(), nominal = list(nominal = ~ w),
                   scale = list(scale = ~ u), both = list(nominal = ~ w, scale = ~ u))
  secs <- matrix(NA_real_, 3L, length(variants), dimnames = list(NULL, names(variants)))
  for (r in 1:3) {
    for (v in names(variants)) {
      set.seed(9)
      t0 <- proc.time()[["elapsed"]]
      do.call(ordinal_mcmc, c(list(y ~ x, data = d, iter = 300, burnin = 300, chains = 1,
                                   verbose = FALSE), variants[[v]]))
      secs[r, v] <- 1000 * (proc.time()[["elapsed"]] - t0) / 600
    }
  }
  print(format(data.frame(variant = names(variants), s_per_1000 = apply(secs, 2, stats::median),
                          ratio_to_po = apply(secs / secs[, 1L], 2, stats::median)), digits = 3),
        row.names = FALSE)
}
