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
  rec$ranef_thin <- ranef_thinning(model$q, keep_n, run$save_ranef)
  rec$beta <- matrix(NA_real_, keep_n, model$p)
  rec$ranef <- if (model$q) matrix(NA_real_, keep_n %/% rec$ranef_thin, model$q)
  rec$ranef_moments <- list(m = 0, mean = double(model$q), m2 = double(model$q))
  # the thresholds, then the nominal and the scale effects where the model
  # has them (threshold_parameters())
  rec$tau <- matrix(NA_real_, keep_n, threshold_parameter_count(model))
  n_cov <- sum(vapply(model$re_sets, function(set) length(set$covariance_names), 0L))
  rec$varcomp <- matrix(NA_real_, keep_n, length(model$re) + n_cov)
  rec$link_par <- matrix(NA_real_, keep_n, length(link_parameter_names(model$link)))
  rec$loglik <- double(keep_n)
  n <- model$n
  rec$waic <- waic_start(n)
  rec
}

# The draws of the random effects are kept at every kept draw when asked
# for (`save_ranef`) or when they take at most `ranef_draws_limit` numbers
# per chain; otherwise at every `t`-th kept draw, `t` the smallest power of
# two that brings them under the limit (and leaves at least one draw).
# Their posterior means and variances always use every draw.  A power of
# two, because a longer run (a continued chain, extend()) then keeps a
# subset of the draws a shorter run kept: those are thinned again, and the
# result is that of a run of the longer length from the start.
ranef_draws_limit <- 1e7

ranef_thinning <- function(q, keep_n, save_ranef) {
  t <- 1L
  if (q == 0L || save_ranef) return(t)
  while (as.double(q) * keep_n / t > ranef_draws_limit && 2L * t <= keep_n) t <- 2L * t
  t
}

# Said before sampling when the effects' draws are thinned, so that the
# methods' use of fewer draws is never a surprise.
note_ranef_thinning <- function(model, run) {
  keep_n <- run$iter %/% run$thin
  t <- ranef_thinning(model$q, keep_n, run$save_ranef)
  if (t == 1L) return(invisible())
  message(sprintf("The draws of the %d random effects would take %.3g numbers per chain, so they are kept at every %s kept draw (%d per chain): predict(), fitted(), residuals(), log_lik(), loo(), pp_check() and the intervals of ranef() use those draws, while the effects' means and sds use every draw. `save_ranef = TRUE` keeps them all.",
                  model$q, as.double(model$q) * keep_n, ordinal_number(t), keep_n %/% t))
}

ordinal_number <- function(k) {
  suffix <- if (k %% 100L %in% 11:13) "th" else switch(as.character(k %% 10L), "1" = "st", "2" = "nd", "3" = "rd", "th")
  paste0(k, suffix)
}

# Which of `kept` rows kept with thinning `from` are kept with thinning `to`
# (a multiple of `from`).
rethinned_rows <- function(kept, from, to) {
  which((seq_len(kept %/% from) * from) %% to == 0L)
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
    if (kept %% rec$ranef_thin == 0L) fill_row(rec, "ranef", kept %/% rec$ranef_thin, u)
    rec$ranef_moments <- moments_update(rec$ranef_moments, u)
  }
  fill_row(rec, "tau", kept, threshold_parameters(state))
  if (length(state$varcomp)) {
    covariances <- unlist(lapply(state$sigma, function(S) S[lower.tri(S)]))
    fill_row(rec, "varcomp", kept, c(state$varcomp, covariances))
  }
  if (length(state$link_par)) fill_row(rec, "link_par", kept, state$link_par)
  prob <- model$link$observation_prob(state, model)
  # a multi-trait chain's log-likelihood is that of the rows' records
  rec$loglik[kept] <- if (is.na(state$loglik)) sum(log(prob)) else state$loglik
  waic_update_in(rec, prob)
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

# The record of a chain as a checkpoint stores it: the draws kept so far
# (`kept` rows of each), the running moments of the random effects and the
# WAIC accumulators.  Made from a running record (record_contents()), a
# chain's result (write_completed()) or a fit (fitted_record()).
saved_record <- function(kept, beta, ranef, tau, varcomp, link_par, loglik, ranef_moments,
                         waic, ranef_thin = 1L) {
  list(kept = kept, beta = beta, ranef = ranef, tau = tau, varcomp = varcomp,
       link_par = link_par, loglik = loglik, ranef_moments = ranef_moments, waic = waic,
       ranef_thin = ranef_thin)
}

record_contents <- function(rec) {
  rows <- seq_len(rec$kept)
  saved_record(kept = rec$kept, beta = rec$beta[rows, , drop = FALSE],
               ranef = if (rec$q) rec$ranef[seq_len(rec$kept %/% rec$ranef_thin), , drop = FALSE],
               tau = rec$tau[rows, , drop = FALSE], varcomp = rec$varcomp[rows, , drop = FALSE],
               link_par = rec$link_par[rows, , drop = FALSE], loglik = rec$loglik[rows],
               ranef_moments = rec$ranef_moments, waic = rec$waic, ranef_thin = rec$ranef_thin)
}

# A record for `run` holding the draws of `saved` (record_contents()) in
# its first rows.  The run may keep more draws than the one that saved
# them (a continued fit); how it thins the random-effect draws is decided
# for its own length, as for a run of that length from the start, and the
# saved ones are thinned to match.
record_restore <- function(model, run, saved) {
  rec <- record_start(model, run)
  kept <- saved$kept
  if (kept > length(rec$loglik)) {
    stop(sprintf("the saved chain has %d kept draws, more than the %d this run keeps",
                 kept, length(rec$loglik)), call. = FALSE)
  }
  rows <- seq_len(kept)
  if (kept) {
    rec$beta[rows, ] <- saved$beta
    if (rec$q) {
      from <- if (is.null(saved$ranef_thin)) 1L else saved$ranef_thin
      if (is.null(saved$ranef) || rec$ranef_thin %% from != 0L) {
        stop("the saved chain kept no draws of the random effects, or kept them on another grid (it was written by an earlier version of the package): refit, or start afresh in a new checkpoint directory",
             call. = FALSE)
      }
      ranef_rows <- rethinned_rows(kept, from, rec$ranef_thin)
      if (length(ranef_rows)) rec$ranef[seq_along(ranef_rows), ] <- saved$ranef[ranef_rows, ]
    }
    rec$tau[rows, ] <- saved$tau
    rec$varcomp[rows, ] <- saved$varcomp
    if (ncol(rec$link_par)) rec$link_par[rows, ] <- saved$link_par
    rec$loglik[rows] <- saved$loglik
  }
  rec$kept <- kept
  rec$ranef_moments <- saved$ranef_moments
  rec$waic <- saved$waic
  rec
}

# Acceptance rate of a proposal over the burn-in and after it, from its
# counters (NA where it made no step).
acceptance_rates <- function(a) {
  c(burnin = if (a$steps_burnin) a$accepted_burnin / a$steps_burnin else NA,
    kept = if (a$steps_kept) a$accepted_kept / a$steps_kept else NA)
}

# The chain's result as run_chains() returns it.
record_result <- function(rec, state) {
  # a multi-trait chain adapts one proposal per ordinal trait
  acceptance <- if (is.null(state$adapt$until)) {
    vapply(state$adapt, acceptance_rates, c(burnin = 0, kept = 0))
  } else {
    acceptance_rates(state$adapt)
  }
  list(chain = state$chain, beta = rec$beta, ranef = rec$ranef, ranef_thin = rec$ranef_thin,
       ranef_moments = rec$ranef_moments,
       tau = rec$tau, varcomp = rec$varcomp, link_par = rec$link_par, loglik = rec$loglik,
       waic = rec$waic,
       acceptance = acceptance, sd_prop = state$sd_prop,
       ns_acceptance = nominal_scale_acceptance(state),
       marginal_acceptance = if (!is.null(state$marginal) && !is.null(state$marginal$root)) {
         c(acceptance_rates(state$marginal), taken = state$marginal$on,
           alone = state$marginal$alone)
       })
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

# Running sums of each observation's probability and of its logarithm and
# squared logarithm, the logarithms shifted by those of the first draw so
# that their variance keeps its precision: O(n) memory and a few vector
# operations per draw for WAIC.
waic_start <- function(n) {
  list(m = 0, sum_p = double(n), shift = double(n), s1 = double(n), s2 = double(n))
}

# One kept draw's probabilities p in the record's sums, rec$waic (compiled:
# the same doubles as the R vector operations of its reference in
# tests/testthat/test-sampler-vectors.R), made in place: three n-vectors
# fewer allocated at every kept draw.  Sums another object holds too (a
# snapshot's, those a chain was restored from) are left as they are and the
# record given updated copies.
waic_update_in <- function(rec, p) native_waic_update_in(rec, p)

# The chains' sums as means and sums of squared deviations, combined over
# the chains.
waic_combine <- function(accs) {
  moments <- lapply(accs, function(a) {
    list(m = a$m, mean_p = a$sum_p / a$m, mean_l = a$shift + a$s1 / a$m,
         m2_l = pmax(a$s2 - a$s1 * a$s1 / a$m, 0))
  })
  total <- Reduce(function(a, b) {
    m <- a$m + b$m
    delta <- b$mean_l - a$mean_l
    list(m = m,
         mean_p = (a$m * a$mean_p + b$m * b$mean_p) / m,
         mean_l = a$mean_l + delta * b$m / m,
         m2_l = a$m2_l + b$m2_l + delta^2 * a$m * b$m / m)
  }, moments)
  lppd <- sum(log(total$mean_p))
  # the variance of the log-probabilities needs two draws
  p_waic <- if (total$m > 1) sum(total$m2_l / (total$m - 1)) else NA_real_
  c(waic = -2 * (lppd - p_waic), lppd = lppd, p_waic = p_waic)
}

# A text progress bar for a serial run, updated about 100 times; a chain on
# a forked process or through a future instead writes its iteration count
# to `file`, which the parent reads for the progress line of all chains
# (progress_line()).
progress_start <- function(run, total, from = 0L, file = NULL, chain = 1L) {
  if (!is.null(file)) return(progress_file(file))
  if (isFALSE(run$verbose) || run$cores != 1L || !is.null(run$cl)) return(NULL)
  if (identical(run$verbose, "lines")) return(progress_lines(total, from, chain))
  bar <- utils::txtProgressBar(min = 0, max = total, style = 3)
  if (from > 0L) utils::setTxtProgressBar(bar, from)
  list(step = function(iteration) {
    if (iteration %% max(1L, total %/% 100L) == 0L) utils::setTxtProgressBar(bar, iteration)
  }, end = function(iteration) close(bar))
}

# Progress outside an interactive session (Rscript, batch jobs): a line
# every `progress_line_seconds` seconds, the first after as long, so a short
# fit prints nothing.  The clock is read every `stride` iterations, the
# stride doubling while that comes round in under 0.05 s.
progress_line_seconds <- 30

progress_lines <- function(total, from, chain, every = progress_line_seconds) {
  stride <- 1L
  started <- last <- printed <- as.double(Sys.time())
  list(step = function(iteration) {
    if (iteration %% stride != 0L) return(invisible())
    now <- as.double(Sys.time())
    if (now - last < 0.05 && stride < 1048576L) stride <<- 2L * stride
    last <<- now
    if (now - printed >= every) {
      printed <<- now
      cat(progress_text(chain, iteration, total, from, now - started), "\n", sep = "")
    }
  }, end = function(iteration) invisible())
}

progress_text <- function(chain, iteration, total, from, elapsed) {
  ran <- iteration - from
  left <- if (ran > 0) elapsed * (total - iteration) / ran else NA_real_
  sprintf("chain %d: iteration %d of %d, %s elapsed, %s left", chain, iteration, total,
          clock_time(elapsed), if (is.na(left)) "--:--" else clock_time(left))
}

# The iteration count written to `file` about twice a second.  The clock is
# read every `stride` iterations only, the stride doubling while that comes
# round in under 0.05 s, as in parent_watch().
progress_file <- function(file) {
  stride <- 1L
  last <- written <- as.double(Sys.time())
  write <- function(iteration) {
    tmp <- paste0(file, ".tmp")
    # a count that cannot be written (a worker that does not see the
    # directory) is left out of the line; the chain runs on
    written <- suppressWarnings(tryCatch({
      writeLines(as.character(iteration), tmp)
      TRUE
    }, error = function(e) FALSE))
    if (written) file.rename(tmp, file)
  }
  list(step = function(iteration) {
    if (iteration %% stride != 0L) return(invisible())
    now <- as.double(Sys.time())
    if (now - last < 0.05 && stride < 1048576L) stride <<- 2L * stride
    last <<- now
    if (now - written >= 0.5) {
      written <<- now
      write(iteration)
    }
  }, end = function(iteration) write(iteration))
}

progress_step <- function(progress, iteration) {
  if (!is.null(progress)) progress$step(iteration)
}

progress_end <- function(progress, iteration) {
  if (!is.null(progress)) progress$end(iteration)
}

# The parent's progress line for chains on forked processes: iterations done
# over all chains, the time elapsed and an estimate of the time remaining
# (at the rate since the start, for the iterations still to run).
progress_line <- function(files, total, start_done, started) {
  done <- vapply(files, function(f) {
    n <- suppressWarnings(tryCatch(as.integer(readLines(f, n = 1L, warn = FALSE)),
                                   error = function(e) NA_integer_))
    if (length(n) == 1L && !is.na(n)) n else NA_integer_
  }, 0L)
  done <- ifelse(is.na(done), start_done, done)
  elapsed <- as.double(Sys.time()) - started
  ran <- sum(done - start_done)
  left <- sum(total - done)
  remaining <- if (ran > 0) elapsed * left / ran else NA_real_
  sprintf("\r%d / %d iterations (all chains), %s elapsed, %s remaining   ",
          sum(done), sum(total), clock_time(elapsed),
          if (is.na(remaining)) "--:--" else clock_time(remaining))
}

clock_time <- function(seconds) {
  s <- round(seconds)
  if (s >= 3600) sprintf("%d:%02d:%02d", s %/% 3600, s %% 3600 %/% 60, s %% 60)
  else sprintf("%02d:%02d", s %/% 60, s %% 60)
}
