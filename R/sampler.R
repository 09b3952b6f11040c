# The Markov chain: one function per update, one chain per run_chain() call.
# Lengths and types of everything handed to the native layer are fixed here
# by construction (integer codes, double vectors of length n), so the
# sampler calls the unchecked native functions directly.

# Largest number of location parameters solved with dense matrices, and
# largest block whose precision matrix is handed to the variance kernel.
dense_limit <- 200L
dense_block_limit <- 2000L

prepare_sampler <- function(model) {
  blocks <- model$blocks
  p <- model$p
  q <- if (length(blocks)) blocks[[length(blocks)]]$last else 0L
  dense <- p + q <= dense_limit
  M <- model$X
  if (q > 0L) {
    Z <- do.call(cbind, lapply(blocks, `[[`, "Z"))
    M <- if (dense) cbind(M, as.matrix(Z)) else cbind(Matrix::Matrix(M, sparse = TRUE), Z)
  }
  beta_prec <- if (is.finite(model$settings$beta_prior_var)) 1 / model$settings$beta_prior_var else 0
  first <- vapply(blocks, `[[`, 0L, "first")
  last <- vapply(blocks, `[[`, 0L, "last")
  penalty <- NULL
  if (dense) {
    penalty <- matrix(0, p + q, p + q)
    diag(penalty)[seq_len(p)] <- beta_prec
    for (b in blocks) {
      idx <- p + (b$first:b$last)
      penalty[idx, idx] <- as.matrix(b$A)
    }
  } else {
    penalty_re <- if (q > 0L) Matrix::bdiag(lapply(blocks, `[[`, "A")) else NULL
  }
  unit_weights <- model$link == "normal"
  # constant cross-product under the normal link
  MtM <- if (unit_weights) {
    (1 / model$settings$sigma2) * (if (dense) crossprod(M) else Matrix::crossprod(M))
  }
  list(
    M = M, dense = dense, p = p, q = q, first = first, last = last,
    penalty = penalty,
    penalty_re = if (!dense) penalty_re,
    beta_prec = beta_prec,
    MtM = MtM,
    block_A = lapply(blocks, function(b) {
      if (b$last - b$first + 1L <= dense_block_limit) as.matrix(b$A) else b$A
    }),
    sizes = last - first + 1L,
    pattern = if (!dense && unit_weights && q > 0L) {
      precision_pattern(MtM, p, beta_prec, penalty_re, first)
    },
    ystore = as.integer(model$y),
    codes = seq_len(model$K),
    middle_index = middle_by_category(model$y, model$K),
    first_index = which(model$y == 1L),
    second_index = which(model$y == 2L),
    higher_index = which(model$y > 2L),
    middle_ends = cumsum(tabulate(model$y, model$K)[-c(1L, model$K)]),
    top_index = which(model$y == model$K),
    n_by_category = tabulate(model$y, model$K),
    cholesky = NULL
  )
}

# Observations of the middle categories, ordered by category.
middle_by_category <- function(y, K) {
  mid <- which(y > 1L & y < K)
  mid[order(y[mid])]
}

starting_values <- function(model, sp, chain, chains) {
  K <- model$K
  cp <- cumsum(tabulate(model$y, K))[-K] / model$n
  qs <- stats::qnorm(pmin(pmax(cp, 1e-3), 1 - 1e-3))
  beta <- double(model$p)
  icpt <- match("(Intercept)", colnames(model$X))
  jitter <- chains > 1L
  shift <- if (jitter) stats::rnorm(1, 0, 0.3) else 0
  stretch <- if (jitter) exp(stats::rnorm(1, 0, 0.15)) else 1
  tau <- (qs - qs[1]) * stretch
  if (!is.na(icpt)) beta[icpt] <- -qs[1] + shift
  varcomp <- rep(if (jitter) exp(stats::rnorm(1, 0, 0.3)) * 0.5 else 0.5,
                 length(model$blocks))
  list(theta = c(beta, double(sp$q)), tau = tau, varcomp = varcomp,
       lambda = rep(1, model$n))
}

linear_predictor <- function(sp, theta) {
  as.vector(sp$M %*% theta)
}

# The sampler's outputs of the liability and probability kernels are passed
# `eta` as placeholder storage: every observation's code is one of the
# categories, so the kernels overwrite every entry (and .C works on copies).

# Spread of the liabilities as the liability kernels take it: the residual
# variance (normal link) or one standard deviation per observation (t link,
# from the mixing weights).
liability_sd <- function(model, lambda) {
  if (model$link == "normal") model$settings$sigma2 else weight_sd(lambda)
}

# Standard deviation of each liability under the t link.
weight_sd <- function(lambda) sqrt(1 / lambda)

# Metropolis-Hastings move of the free thresholds, with the liabilities
# integrated out: proposal from truncated normals, likelihood ratio from
# the category probabilities under both sets, and the proposal's
# truncation masses for the forward and the reverse move.
update_thresholds <- function(model, sp, tau, eta, lambda, sd_prop) {
  K <- model$K
  link <- model$link
  tau_ext <- c(tau, Inf)
  # the t kernel moves one entry more for the same count: given K - 1 it
  # moves the same K - 2 thresholds as the normal kernel given K
  count <- if (link == "normal") K else K - 1L
  proposal <- native_propose_thresholds(link, c(0, double(K - 2L)), tau_ext,
                                        sd_prop, count)
  scale <- if (link == "t") weight_sd(lambda)
           else if (model$settings$sigma2 != 1) rep(sqrt(model$settings$sigma2), model$n)
  prob_link <- if (is.null(scale)) "normal" else "t"
  pr <- native_two_set_probabilities(prob_link, sp$ystore, sp$codes, K, 1L, K,
                                     eta, tau, proposal, scale,
                                     prob = eta, prob_new = eta)
  nt <- K - 2L
  bounds <- native_truncation_terms(link, tau_ext, c(proposal, Inf), sd_prop, nt)
  forward <- bounds[seq_len(nt)] - bounds[nt + seq_len(nt)]
  reverse <- bounds[2L * nt + seq_len(nt)] - bounds[3L * nt + seq_len(nt)]
  log_ratio <- sum(log(pr$prob_new / pr$prob)) +
    sum(log(forward)) - sum(log(reverse))
  accept <- is.finite(log_ratio) && log(stats::runif(1)) < log_ratio
  list(tau = if (accept) proposal else tau, accepted = accept)
}

draw_liability_step <- function(model, sp, tau, eta, lambda) {
  native_liabilities(model$link, sp$ystore, sp$codes, model$K, 1L, model$K,
                     eta, tau, liability_sd(model, lambda),
                     z = eta, prob = eta)
}

# Precision weight of each residual: one value under the normal link (the
# inverse residual variance), the mixing weights under the t link.
residual_weights <- function(model, lambda) {
  if (model$link == "normal") 1 / model$settings$sigma2 else lambda
}

weights_at <- function(w, index) {
  if (length(w) == 1L) rep.int(w, length(index)) else w[index]
}

# Joint draw of fixed and random effects from N(C^-1 r, C^-1), with
# C = M'WM + penalty and r = M'Wz, through a Cholesky factor of C.
update_location <- function(model, sp, z, lambda, varcomp) {
  w <- residual_weights(model, lambda)
  MtWM <- if (!is.null(sp$MtM)) sp$MtM
          else if (sp$dense) crossprod(sp$M * sqrt(w))
          else Matrix::crossprod(sp$M, Matrix::Diagonal(x = w) %*% sp$M)
  r <- as.vector(if (sp$dense) crossprod(sp$M, w * z) else Matrix::crossprod(sp$M, w * z))
  k <- sp$p + sp$q
  if (sp$dense) {
    pen <- sp$penalty
    if (sp$q > 0L) {
      pen[] <- native_scale_column_blocks(1 / varcomp, pen, sp$last + sp$p,
                                          sp$first + sp$p, k, length(varcomp))
    }
    R <- chol(MtWM + pen)
    v <- forwardsolve(R, r, upper.tri = TRUE, transpose = TRUE)
    return(list(theta = backsolve(R, v + stats::rnorm(k)), cholesky = NULL))
  }
  C <- if (!is.null(sp$pattern)) pattern_precision(sp, varcomp)
       else sparse_precision(sp, MtWM, varcomp)
  ch <- if (is.null(sp$cholesky)) Matrix::Cholesky(C, perm = TRUE, LDL = FALSE, super = FALSE)
        else Matrix::update(sp$cholesky, C)
  # C = P' L L' P: the mean C^-1 r plus P' L'^-1 e with e ~ N(0, I)
  centre <- Matrix::solve(ch, r, system = "A")
  e <- Matrix::solve(ch, stats::rnorm(k), system = "Lt")
  list(theta = as.vector(centre + Matrix::solve(ch, e, system = "Pt")),
       cholesky = ch)
}

# Sparse mixed-model equations C = M'WM + penalty, assembled with Matrix.
sparse_precision <- function(sp, MtWM, varcomp) {
  pen <- Matrix::Diagonal(sp$p, sp$beta_prec)
  if (sp$q > 0L) {
    pen <- Matrix::bdiag(pen, sp$penalty_re %*%
                           Matrix::Diagonal(x = rep(1 / varcomp, sp$sizes)))
  }
  methods::as(Matrix::forceSymmetric(MtWM + pen), "CsparseMatrix")
}

# When M'WM is constant (normal link) the equations keep one sparsity
# pattern, and only the values of the random-effect blocks change with the
# variance components: C's stored values are base + A-entry / var(block).
# Filling the values of a fixed pattern avoids rebuilding the matrix and
# lets the Cholesky factor be updated numerically.
precision_pattern <- function(MtM, p, beta_prec, penalty_re, first) {
  k <- nrow(MtM)
  all_blocks <- Matrix::bdiag(Matrix::Diagonal(p, 1), abs(penalty_re))
  pattern <- methods::as(Matrix::forceSymmetric(abs(MtM) + all_blocks, "U"),
                         "CsparseMatrix")
  i <- pattern@i + 1L
  j <- rep.int(seq_len(k), diff(pattern@p))
  base <- as.vector(MtM[cbind(i, j)]) + ifelse(i == j & i <= p, beta_prec, 0)
  in_re <- i > p & j > p
  re_values <- double(length(i))
  re_values[in_re] <- as.vector(penalty_re[cbind(i[in_re] - p, j[in_re] - p)])
  block <- integer(length(i))
  block[in_re] <- findInterval(j[in_re] - p, first)
  list(matrix = pattern, base = base, in_re = in_re,
       re_values = re_values[in_re], block = block[in_re])
}

pattern_precision <- function(sp, varcomp) {
  pat <- sp$pattern
  C <- pat$matrix
  x <- pat$base
  x[pat$in_re] <- x[pat$in_re] + pat$re_values / varcomp[pat$block]
  C@x <- x
  C
}

update_variance_components <- function(model, sp, theta) {
  s <- model$settings
  vapply(seq_along(sp$sizes), function(b) {
    u <- theta[sp$p + (sp$first[b]:sp$last[b])]
    A <- sp$block_A[[b]]
    K <- sp$sizes[b]
    if (is.matrix(A)) {
      native_variance_components(A, K, u, 0, s$prior_shape, s$prior_scale,
                                 1L, 1L, K)
    } else {
      # a block too large for a dense precision matrix: the same draw
      quad <- sum(u * as.vector(A %*% u))
      shape <- ((s$prior_shape + s$prior_shape) + K) * 0.5
      1 / stats::rgamma(1, shape = shape,
                        scale = 1 / ((quad + (s$prior_scale + s$prior_scale)) * 0.5))
    }
  }, 0)
}

# Scale move: liabilities, thresholds and all effects are multiplied by one
# factor g > 0, drawn from its conditional distribution along that orbit.
# Scaling keeps every liability in its category's interval (the first
# threshold is 0), and under the multiplicative group's invariant measure
# dg / g with Jacobian g^N the conditional is g^2 ~ Gamma(N / 2, rate S / 2),
# N counting the scaled quantities and S the quadratic form that scales by
# g^2 (residuals, random effects under their variances, fixed effects under
# a proper prior).  The move leaves the posterior invariant and lets the
# chain travel along the direction in which thresholds and effects grow
# together, which the liability augmentation otherwise explores slowly.
draw_scale <- function(model, sp, z, eta, theta, tau, lambda, varcomp) {
  S <- sum(residual_weights(model, lambda) * (z - eta)^2)
  beta <- theta[seq_len(sp$p)]
  if (sp$beta_prec > 0) S <- S + sp$beta_prec * sum(beta^2)
  for (b in seq_along(sp$sizes)) {
    u <- theta[sp$p + (sp$first[b]:sp$last[b])]
    S <- S + sum(u * as.vector(sp$block_A[[b]] %*% u)) / varcomp[b]
  }
  N <- model$n + sp$p + sp$q + (model$K - 2L)
  sqrt(stats::rgamma(1, shape = N / 2, rate = S / 2))
}

# Stretch move of each free threshold together with the liabilities of its
# two adjacent categories.  The liabilities of the category below are held
# at their relative position f in (t[k-1], t[k]], those of the category above
# at their relative position in (t[k], t[k+1]] (or at their distance above
# t[k] for the highest category), and t[k] is updated in these coordinates.
# Its conditional density there is
#   exp(-Q(t) / 2) (t - t[k-1])^n_below (t[k+1] - t)^n_above,
# the second factor being the Jacobian of the map from relative positions
# back to liabilities, with Q quadratic in t because every liability is
# linear in t.  A few random-walk Metropolis steps on that density (each
# O(1) once Q's coefficients are summed) move the threshold by about its
# posterior spread, which a threshold pinned between liabilities cannot.
stretch_thresholds <- function(model, sp, z, tau, eta, lambda, steps = 6L) {
  K <- model$K
  y <- sp$ystore
  w <- residual_weights(model, lambda)
  mid <- sp$middle_index
  top <- sp$top_index
  ym <- y[mid]
  lower <- tau[ym - 1L]                  # middle category c lies in (tau[c-1], tau[c]]
  # relative position in a middle category; distance above the top threshold
  r <- (z[mid] - lower) / (tau[ym] - lower)
  d <- z[top] - tau[K - 1L]
  wm <- weights_at(w, mid)
  wr <- wm * r
  w1r <- wm - wr
  em <- eta[mid]
  # the middle observations are stored by category, so per-category sums
  # are differences of running sums at the category ends
  ends <- sp$middle_ends
  segment_sums <- function(v) diff(c(0, cumsum(v)[ends]))
  omr <- 1 - r
  sums <- cbind(segment_sums(wr * r), segment_sums(wr * omr),
                segment_sums(w1r * omr), segment_sums(wr * em),
                segment_sums(w1r * em))
  sums <- rbind(matrix(0, 1L, 5L), sums)  # row c holds category c
  wt <- weights_at(w, top)
  top_w <- sum(wt)
  top_b <- sum(wt * (d - eta[top]))
  n_cat <- sp$n_by_category
  for (k in 2:(K - 1L)) {
    lo <- tau[k - 1L]
    hi <- if (k < K - 1L) tau[k + 1L] else Inf
    # residuals of category k are lo (1 - r) + t r - eta, those of k + 1 are
    # t (1 - r) + hi r - eta (or t + d - eta at the top): Q(t) = A t^2 + 2 B t + C
    A <- sums[k, 1L]
    B <- lo * sums[k, 2L] - sums[k, 4L]
    if (is.finite(hi)) {
      A <- A + sums[k + 1L, 3L]
      B <- B + hi * sums[k + 1L, 2L] - sums[k + 1L, 5L]
    } else {
      A <- A + top_w
      B <- B + top_b
    }
    n_lo <- n_cat[k]
    n_hi <- if (is.finite(hi)) n_cat[k + 1L] else 0
    log_density <- function(t) {
      -0.5 * (A * t * t + 2 * B * t) + n_lo * log(t - lo) +
        (if (n_hi > 0) n_hi * log(hi - t) else 0)
    }
    tau[k] <- random_walk_1d(tau[k], log_density, 2 / sqrt(A), steps,
                             function(t) t > lo && t < hi)
  }
  lower <- tau[ym - 1L]
  z[mid] <- lower + r * (tau[ym] - lower)
  z[top] <- tau[K - 1L] + d
  list(z = z, tau = tau)
}

# Stretch move of the intercept.  The intercept and every threshold above
# the first move together by delta; the liabilities of the lowest category
# stay where they are, those of the second category keep their relative
# position in (0, t[2]] and all higher ones move by delta.  (This is the
# stretch move of the first threshold in the equivalent model without an
# intercept whose first threshold is free.)  In these coordinates delta has
# the density exp(-Q(delta) / 2) (t[2] + delta)^n_2, Q quadratic in delta
# through the residuals of the two lowest categories, since the others do
# not change; a few random-walk Metropolis steps draw from it.
stretch_intercept <- function(model, sp, z, tau, eta, intercept, lambda,
                              steps = 6L) {
  w <- residual_weights(model, lambda)
  first <- sp$first_index
  second <- sp$second_index
  e1 <- z[first] - eta[first]
  r <- z[second] / tau[2L]
  e2 <- z[second] - eta[second]
  w1 <- weights_at(w, first)
  w2 <- weights_at(w, second) * (1 - r)
  # residuals: e1 - delta (lowest), e2 - delta (1 - r) (second)
  A <- sum(w1) + sum(w2 * (1 - r)) + sp$beta_prec
  B <- -sum(w1 * e1) - sum(w2 * e2) + sp$beta_prec * intercept
  n2 <- length(second)
  log_density <- function(delta) {
    -0.5 * (A * delta * delta + 2 * B * delta) + n2 * log(tau[2L] + delta)
  }
  delta <- random_walk_1d(0, log_density, 2 / sqrt(A), steps,
                          function(d) tau[2L] + d > 0)
  higher <- sp$higher_index
  z[second] <- r * (tau[2L] + delta)
  z[higher] <- z[higher] + delta
  tau[-1L] <- tau[-1L] + delta
  list(z = z, tau = tau, delta = delta)
}

# A few random-walk Metropolis steps on a one-dimensional density known up
# to a constant, restricted to where `inside` holds.
random_walk_1d <- function(x, log_density, step, steps, inside) {
  moves <- step * stats::rnorm(steps)
  log_u <- log(stats::runif(steps))
  current <- log_density(x)
  for (j in seq_len(steps)) {
    cand <- x + moves[j]
    if (inside(cand)) {
      proposed <- log_density(cand)
      if (log_u[j] < proposed - current) {
        x <- cand
        current <- proposed
      }
    }
  }
  x
}

# Marginal probability of each observed category under the t link (the
# mixing weights integrated out), for WAIC.
t_marginal_prob <- function(model, tau, eta) {
  cut <- c(-Inf, tau, Inf)
  stats::pt(cut[model$y + 1L] - eta, model$settings$df) -
    stats::pt(cut[model$y] - eta, model$settings$df)
}

stop_non_finite <- function(chain, iteration, loglik) {
  stop(sprintf(paste(
    "Chain %d, iteration %d: the log-likelihood is %s. An observed category lies",
    "so far in the tail of its predicted liability distribution that its",
    "probability is 0 in double precision. This usually means (quasi-)separation:",
    "a covariate or group that predicts the categories almost perfectly, or a",
    "covariate on a very large scale. Check the data, rescale the covariates, or",
    "give `beta_prior_var` a finite value."), chain, iteration, format(loglik)),
    call. = FALSE)
}

run_chain <- function(model, chain, seed) {
  old_kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) old_seed <- get(".Random.seed", envir = globalenv())
  on.exit({
    RNGkind(old_kind[1], old_kind[2], old_kind[3])
    if (had_seed) assign(".Random.seed", old_seed, envir = globalenv())
  })
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", seed, envir = globalenv())

  s <- model$settings
  sp <- prepare_sampler(model)
  state <- starting_values(model, sp, chain, s$chains)
  theta <- state$theta
  tau <- state$tau
  varcomp <- state$varcomp
  lambda <- state$lambda
  eta <- linear_predictor(sp, theta)
  K <- model$K
  n <- model$n
  sd_prop <- 0.5 / sqrt(n) * K
  icpt <- match("(Intercept)", colnames(model$X))
  stretch_icpt <- s$expand && !is.na(icpt)
  keep_n <- s$iter %/% s$thin
  total <- s$burnin + keep_n * s$thin
  out <- list(
    theta = matrix(NA_real_, keep_n, length(theta)),
    tau = matrix(NA_real_, keep_n, K - 1L),
    varcomp = matrix(NA_real_, keep_n, length(varcomp)),
    loglik = double(keep_n)
  )
  waic <- list(m = 0, mean_p = double(n), mean_l = double(n), m2_l = double(n))
  accepted_burnin <- 0L
  accepted_kept <- 0L
  window <- 0L
  window_acc <- 0L
  windows <- 0L
  bar <- if (s$verbose && s$cores == 1L && is.null(s$cl)) {
    utils::txtProgressBar(min = 0, max = total, style = 3)
  }
  step_bar <- max(1L, total %/% 100L)
  kept <- 0L
  for (it in seq_len(total)) {
    if (K > 2L) {
      mh <- update_thresholds(model, sp, tau, eta, lambda, sd_prop)
      tau <- mh$tau
      if (it <= s$burnin) {
        accepted_burnin <- accepted_burnin + mh$accepted
        window <- window + 1L
        window_acc <- window_acc + mh$accepted
        if (window == 50L) {
          # adapt toward an acceptance rate of about 0.375, with steps that
          # shrink over the burn-in; frozen afterwards
          windows <- windows + 1L
          sd_prop <- sd_prop * exp(3 * (window_acc / window - 0.375) / sqrt(windows))
          window <- 0L
          window_acc <- 0L
        }
      } else {
        accepted_kept <- accepted_kept + mh$accepted
      }
    }
    liab <- draw_liability_step(model, sp, tau, eta, lambda)
    # a sum of finite liabilities is finite, one that is not flags a non-finite one
    if (!is.finite(liab$loglik) || !is.finite(sum(liab$z))) {
      stop_non_finite(chain, it, liab$loglik)
    }
    if (stretch_icpt && K > 2L) {
      st <- stretch_intercept(model, sp, liab$z, tau, eta, theta[icpt], lambda)
      liab$z <- st$z
      tau <- st$tau
      eta <- eta + st$delta
      theta[icpt] <- theta[icpt] + st$delta
    }
    if (s$expand && K > 2L) {
      st <- stretch_thresholds(model, sp, liab$z, tau, eta, lambda)
      liab$z <- st$z
      tau <- st$tau
    }
    loc <- update_location(model, sp, liab$z, lambda, varcomp)
    theta <- loc$theta
    if (!sp$dense) sp$cholesky <- loc$cholesky
    eta <- linear_predictor(sp, theta)
    if (s$expand) {
      g <- draw_scale(model, sp, liab$z, eta, theta, tau, lambda, varcomp)
      liab$z <- g * liab$z
      eta <- g * eta
      theta <- g * theta
      tau <- g * tau
    }
    if (length(varcomp)) varcomp <- update_variance_components(model, sp, theta)
    if (model$link == "t") {
      lambda <- native_mixing_weights(double(n), s$df, liab$z, eta, 1, n, 1L)
    }
    if (it > s$burnin && (it - s$burnin) %% s$thin == 0L) {
      kept <- kept + 1L
      out$theta[kept, ] <- theta
      out$tau[kept, ] <- tau
      if (length(varcomp)) out$varcomp[kept, ] <- varcomp
      out$loglik[kept] <- liab$loglik
      # the liability kernel's probabilities belong to the state this
      # iteration started from; under the t link they are conditional on the
      # weights, so the marginal ones are formed from the state it ends in
      p_i <- if (model$link == "t") t_marginal_prob(model, tau, eta) else liab$prob
      waic <- waic_update(waic, p_i)
    }
    if (!is.null(bar) && it %% step_bar == 0L) utils::setTxtProgressBar(bar, it)
  }
  if (!is.null(bar)) close(bar)
  out$waic <- waic
  out$acceptance <- c(burnin = if (s$burnin) accepted_burnin / s$burnin else NA,
                      kept = accepted_kept / (total - s$burnin))
  out$sd_prop <- sd_prop
  out
}

# Running mean of each observation's probability and Welford's mean and
# sum of squares of its logarithm: O(n) memory for WAIC.
waic_update <- function(acc, p) {
  acc$m <- acc$m + 1
  acc$mean_p <- acc$mean_p + (p - acc$mean_p) / acc$m
  lp <- log(p)
  delta <- lp - acc$mean_l
  acc$mean_l <- acc$mean_l + delta / acc$m
  acc$m2_l <- acc$m2_l + delta * (lp - acc$mean_l)
  acc
}

waic_combine <- function(accs) {
  total <- Reduce(function(a, b) {
    m <- a$m + b$m
    delta <- b$mean_l - a$mean_l
    list(m = m,
         mean_p = (a$m * a$mean_p + b$m * b$mean_p) / m,
         mean_l = a$mean_l + delta * b$m / m,
         m2_l = a$m2_l + b$m2_l + delta^2 * a$m * b$m / m)
  }, accs)
  lppd <- sum(log(total$mean_p))
  p_waic <- sum(total$m2_l / (total$m - 1))
  c(waic = -2 * (lppd - p_waic), lppd = lppd, p_waic = p_waic)
}

# One L'Ecuyer-CMRG stream per chain, derived from the caller's stream by a
# single draw; the caller's generator is left as it was after that draw.
chain_seeds <- function(chains) {
  seed <- sample.int(.Machine$integer.max, 1L)
  old_kind <- RNGkind()
  old_seed <- get(".Random.seed", envir = globalenv())
  on.exit({
    RNGkind(old_kind[1], old_kind[2], old_kind[3])
    assign(".Random.seed", old_seed, envir = globalenv())
  })
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  seeds <- vector("list", chains)
  seeds[[1]] <- get(".Random.seed", envir = globalenv())
  for (c in seq_len(chains - 1L)) seeds[[c + 1L]] <- parallel::nextRNGStream(seeds[[c]])
  seeds
}

run_chains <- function(model, settings) {
  seeds <- chain_seeds(settings$chains)
  one <- function(c) run_chain(model, c, seeds[[c]])
  if (!is.null(settings$cl)) {
    parallel::parLapply(settings$cl, seq_len(settings$chains), one)
  } else if (settings$cores > 1L && .Platform$OS.type != "windows") {
    res <- parallel::mclapply(seq_len(settings$chains), one,
                              mc.cores = settings$cores, mc.set.seed = FALSE)
    failed <- vapply(res, inherits, TRUE, what = "try-error")
    if (any(failed)) stop(attr(res[[which(failed)[1]]], "condition"))
    res
  } else {
    lapply(seq_len(settings$chains), one)
  }
}
