# What a chain keeps: the draws of every kept iteration, the running WAIC
# accumulators, the acceptance counts; and the progress bar.

# A mutable record (an environment, so that filling a row does not copy the
# draws kept so far).
record_start <- function(model, run) {
  keep_n <- run$iter %/% run$thin
  rec <- new.env(parent = emptyenv())
  rec$kept <- 0L
  rec$theta <- matrix(NA_real_, keep_n, model$p + model$q)
  rec$tau <- matrix(NA_real_, keep_n, model$K - 1L)
  rec$varcomp <- matrix(NA_real_, keep_n, length(model$re))
  rec$loglik <- double(keep_n)
  n <- model$n
  rec$waic <- list(m = 0, mean_p = double(n), mean_l = double(n), m2_l = double(n))
  rec
}

is_kept <- function(iteration, run) {
  iteration > run$burnin && (iteration - run$burnin) %% run$thin == 0L
}

record_draw <- function(rec, state, model) {
  kept <- rec$kept + 1L
  rec$kept <- kept
  fill_row(rec, "theta", kept, state$theta)
  fill_row(rec, "tau", kept, state$tau)
  if (length(state$varcomp)) fill_row(rec, "varcomp", kept, state$varcomp)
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
  list(theta = rec$theta, tau = rec$tau, varcomp = rec$varcomp, loglik = rec$loglik,
       waic = rec$waic,
       acceptance = c(burnin = if (run$burnin) a$accepted_burnin / run$burnin else NA,
                      kept = a$accepted_kept / (total - run$burnin)),
       sd_prop = state$sd_prop)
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
