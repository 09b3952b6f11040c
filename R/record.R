# What a chain keeps: the draws of every kept iteration, the running WAIC
# accumulators, the acceptance counts; and the progress bar.

# A mutable record (an environment, so that filling a row does not copy the
# draws kept so far).
record_start <- function(model, run) {
  keep_n <- run$iter %/% run$thin
  rec <- new.env(parent = emptyenv())
  rec$kept <- 0L
  rec$p <- model$p
  rec$q <- model$q
  rec$keep_ranef <- keeps_ranef_draws(model$q, keep_n, run$save_ranef)
  rec$beta <- matrix(NA_real_, keep_n, model$p)
  rec$ranef <- if (rec$keep_ranef) matrix(NA_real_, keep_n, model$q)
  rec$ranef_moments <- list(m = 0, mean = double(model$q), m2 = double(model$q))
  rec$tau <- matrix(NA_real_, keep_n, model$K - 1L)
  n_cov <- sum(vapply(model$re_sets, function(set) length(set$covariance_names), 0L))
  rec$varcomp <- matrix(NA_real_, keep_n, length(model$re) + n_cov)
  rec$loglik <- double(keep_n)
  n <- model$n
  rec$waic <- list(m = 0, mean_p = double(n), mean_l = double(n), m2_l = double(n))
  rec
}

# Draws of the random effects are kept when asked for, or when they take at
# most `ranef_draws_limit` numbers per chain; their posterior means and
# variances are always kept.
ranef_draws_limit <- 4e6

keeps_ranef_draws <- function(q, keep_n, save_ranef) {
  q > 0L && (save_ranef || as.double(q) * keep_n <= ranef_draws_limit)
}

is_kept <- function(iteration, run) {
  iteration > run$burnin && (iteration - run$burnin) %% run$thin == 0L
}

record_draw <- function(rec, state, model) {
  kept <- rec$kept + 1L
  rec$kept <- kept
  p <- rec$p
  if (p) fill_row(rec, "beta", kept, state$theta[seq_len(p)])
  if (rec$q) {
    u <- state$theta[p + seq_len(rec$q)]
    if (rec$keep_ranef) fill_row(rec, "ranef", kept, u)
    rec$ranef_moments <- moments_update(rec$ranef_moments, u)
  }
  fill_row(rec, "tau", kept, state$tau)
  if (length(state$varcomp)) {
    covariances <- unlist(lapply(state$sigma, function(S) S[lower.tri(S)]))
    fill_row(rec, "varcomp", kept, c(state$varcomp, covariances))
  }
  rec$loglik[kept] <- state$loglik
  rec$waic <- waic_update(rec$waic, model$link$observation_prob(state, model))
  invisible(rec)
}

# Row `row` of the matrix `name` in the record, filled in place: the matrix
# is taken out of the environment first, since `rec$m[i, ] <- v` on an
# environment would copy the whole matrix at every draw.
fill_row <- function(rec, name, row, value) {
  m <- rec[[name]]
  rec[[name]] <- NULL
  m[row, ] <- value
  rec[[name]] <- m
}

# The chain's result as run_chains() returns it.
record_result <- function(rec, state, run) {
  a <- state$adapt
  total <- state$iteration
  list(chain = state$chain, beta = rec$beta, ranef = rec$ranef, ranef_moments = rec$ranef_moments,
       tau = rec$tau, varcomp = rec$varcomp, loglik = rec$loglik,
       waic = rec$waic,
       acceptance = c(burnin = if (run$burnin) a$accepted_burnin / run$burnin else NA,
                      kept = a$accepted_kept / (total - run$burnin)),
       sd_prop = state$sd_prop)
}

# Welford's running mean and sum of squared deviations of a vector, and the
# combination of those of several chains.
moments_update <- function(acc, x) {
  acc$m <- acc$m + 1
  delta <- x - acc$mean
  acc$mean <- acc$mean + delta / acc$m
  acc$m2 <- acc$m2 + delta * (x - acc$mean)
  acc
}

moments_combine <- function(accs) {
  Reduce(function(a, b) {
    m <- a$m + b$m
    delta <- b$mean - a$mean
    list(m = m, mean = a$mean + delta * b$m / m,
         m2 = a$m2 + b$m2 + delta^2 * a$m * b$m / m)
  }, accs)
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
  # the variance of the log-probabilities needs two draws
  p_waic <- if (total$m > 1) sum(total$m2_l / (total$m - 1)) else NA_real_
  c(waic = -2 * (lppd - p_waic), lppd = lppd, p_waic = p_waic)
}

# A text progress bar for a serial run, updated about 100 times.
progress_start <- function(run, total) {
  if (!(run$verbose && run$cores == 1L && is.null(run$cl))) return(NULL)
  list(bar = utils::txtProgressBar(min = 0, max = total, style = 3),
       every = max(1L, total %/% 100L))
}

progress_step <- function(progress, iteration) {
  if (!is.null(progress) && iteration %% progress$every == 0L) {
    utils::setTxtProgressBar(progress$bar, iteration)
  }
}

progress_end <- function(progress) {
  if (!is.null(progress)) close(progress$bar)
}
