# The fixed effects and the thresholds together, by an independence
# Metropolis-Hastings step on their posterior with the liabilities
# integrated out (given the random effects and any mixing weights).
#
# The data augmentation draws the effects given the liabilities and the
# thresholds given the effects, so each parameter keeps from one iteration
# to the next about the fraction of its information that the categories
# do not carry (0.3-0.4 with five categories): half an effective draw per
# iteration, in every direction, which the stretch and scale moves do not
# reach.  A step on the marginal posterior whose proposal is close to it
# moves all of them at once, nearly independently.  It runs right before
# the liabilities are drawn anew, which makes leaving the liabilities
# behind valid, as for the thresholds' step.
#
# Coordinates phi: the fixed effects and the logarithms of the free
# thresholds' increments, log(tau[k] - tau[k - 1]) for k = 2..K-1, in which
# the posterior is near normal and unbounded (its density there carries
# the Jacobian prod(tau[k] - tau[k - 1])).  The proposal is a multivariate
# t with `marginal_df` degrees of freedom from the moments of burn-in
# draws: with random effects, phi's normal regression on c = X'(Z u) / n,
# the random terms' sums against the fixed design, which the step holds
# fixed (it is what ties the intercept and the slopes to the random
# effects: given u the fixed effects are far narrower than their marginal
# posterior).  Built at three quarters of the burn-in from its third
# quarter, the step running from then on so that its acceptance is known,
# and rebuilt at the end of the burn-in from its second half; fixed
# afterwards.  A step accepted less than `marginal_min_acceptance` of the
# time in the burn-in's last quarter is not taken after it.

marginal_df <- 20
marginal_min_acceptance <- 0.1

# The move's adaptation and counters, or NULL where it does not apply: a
# model with nominal or scale effects (whose thresholds are not the
# common ones), or a burn-in too short to estimate the proposal from a
# quarter of it.
marginal_start <- function(model, burnin) {
  d <- model$p + model$K - 2L
  if (d < 1L || !common_thresholds(model)) return(NULL)
  # with random effects the regression's c, unless the sums are too many
  if (model$q && is.null(model$sampler$predictor_sums)) return(NULL)
  k <- d + if (model$q) model$p else 0L
  first <- burnin %/% 2
  build <- (3 * burnin) %/% 4
  if (build - first < max(50L, 10L * k)) return(NULL)
  list(until = burnin, first = first, build = build, count = 0L, sum = double(k),
       cross = matrix(0, k, k), origin = NULL, d = d, mean = NULL, slope = NULL, root = NULL,
       on = TRUE, loglik = NULL, alone = FALSE,
       accepted_burnin = 0L, steps_burnin = 0L, accepted_kept = 0L, steps_kept = 0L)
}

# For each random term the sums, level by level, of the fixed design's
# columns over the term's observations (times its covariate): u_t' A_t is
# the term's X'(Z_t u_t).  NULL without random effects or fixed effects,
# or where the sums would take too much memory.
random_predictor_sums <- function(model) {
  p <- model$p
  if (!model$q || !p || model$q * p > 5e6) return(NULL)
  lapply(model$sampler$terms, function(term) {
    x <- if (is.null(term$x)) 1 else term$x
    vapply(seq_len(p), function(j) level_sums(term, model$X[, j] * x), double(term$levels@Dim[2L]))
  })
}

# Whether a chain state's `marginal` has the fields and sizes that
# marginal_start() gives this model (a snapshot's, before it is used).
marginal_state_fits <- function(mm, model) {
  fresh <- marginal_start(model, 1e9)
  if (is.null(fresh) || !is.list(mm) || !setequal(names(mm), names(fresh))) return(FALSE)
  k <- length(fresh$sum)
  d <- fresh$d
  count <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v) && v >= 0 && v == round(v)
  real <- function(v, dims) is.double(v) && length(v) == prod(dims) &&
    (length(dims) == 1L || identical(dim(v), as.integer(dims)))
  all(vapply(mm[c("until", "first", "build", "count", "accepted_burnin", "steps_burnin",
                  "accepted_kept", "steps_kept")], count, TRUE)) &&
    identical(mm$d, d) && real(mm$sum, k) && real(mm$cross, c(k, k)) &&
    (is.null(mm$loglik) || real(mm$loglik, 1L)) && (is.null(mm$origin) || real(mm$origin, k)) &&
    is.logical(mm$on) && length(mm$on) == 1L && !is.na(mm$on) &&
    is.logical(mm$alone) && length(mm$alone) == 1L && !is.na(mm$alone) &&
    (is.null(mm$root) && is.null(mm$mean) && is.null(mm$slope) ||
       real(mm$mean, k) && real(mm$root, c(d, d)) &&
       (if (k > d) real(mm$slope, c(d, k - d)) else is.null(mm$slope)))
}

marginal_coordinates <- function(p, theta, tau) c(theta[seq_len(p)], log(diff(tau)))

# c = X'(Z u) / n of the state, or NULL without random effects.
marginal_conditions <- function(model, theta) {
  sums <- model$sampler$predictor_sums
  if (is.null(sums)) return(NULL)
  c <- double(model$p)
  for (t in seq_along(sums)) {
    term <- model$sampler$terms[[t]]
    u <- theta[model$p + term$first - 1L + seq_len(nrow(sums[[t]]))]
    c <- c + drop(crossprod(sums[[t]], u))
  }
  c / model$n
}

# One more draw v = (phi, c) in the sums, taken about the first draw.
marginal_accumulate <- function(mm, v) {
  if (is.null(mm$origin)) mm$origin <- v
  v <- v - mm$origin
  mm$count <- mm$count + 1L
  mm$sum <- mm$sum + v
  mm$cross <- mm$cross + tcrossprod(v)
  mm
}

# The proposal from the draws summed so far (about the first of them, so
# that the covariance keeps its digits whatever the means): phi's mean at
# c = mean_c, its slope on c, and the upper Cholesky root of its
# covariance given c; NULL where the covariance is not positive definite.
marginal_proposal <- function(mm) {
  centred <- mm$sum / mm$count
  S <- (mm$cross - mm$count * tcrossprod(centred)) / (mm$count - 1L)
  m <- mm$origin + centred
  d <- mm$d
  phi <- seq_len(d)
  fail <- function(e) NULL
  if (length(m) == d) {
    root <- tryCatch(chol(S), error = fail)
    if (is.null(root)) return(NULL)
    return(list(mean = m, slope = NULL, root = root))
  }
  cond <- -phi
  Rc <- tryCatch(chol(S[cond, cond]), error = fail)
  if (is.null(Rc)) return(NULL)
  slope <- t(backsolve(Rc, backsolve(Rc, S[cond, phi], transpose = TRUE)))
  root <- tryCatch(chol(S[phi, phi] - slope %*% S[cond, phi]), error = fail)
  if (is.null(root)) return(NULL)
  list(mean = m, slope = slope, root = root)
}

move_marginal <- function(state, model) {
  mm <- state$marginal
  if (is.null(mm)) return(state)
  it <- state$iteration
  p <- model$p
  collect <- it <= mm$until && it > mm$first
  if (!collect && (is.null(mm$root) || !mm$on)) return(state)
  cond <- marginal_conditions(model, state$theta)
  if (it <= mm$until) {
    if (collect) {
      v <- c(marginal_coordinates(p, state$theta, state$tau), cond)
      if (all(is.finite(v))) mm <- marginal_accumulate(mm, v)
    }
    if (it == mm$build || it == mm$until) {
      prop <- if (mm$count > 2L * length(mm$sum)) marginal_proposal(mm)
      # (NULL entries kept: a proposal that could not be built leaves them so)
      mm[c("mean", "slope", "root")] <- list(prop$mean, prop$slope, prop$root)
    }
  }
  if (is.null(mm$root) || !mm$on) {
    state$marginal <- mm
    return(state)
  }
  step <- marginal_step(state, model, mm, cond, second = !marginal_only_model(model))
  state <- step$state
  # what the iterations of the step alone start from (the liability draw
  # after this step leaves the effects and thresholds as they are)
  if (marginal_only_model(model)) mm["loglik"] <- list(step$current)
  if (it <= mm$until) {
    mm$accepted_burnin <- mm$accepted_burnin + step$accepted
    mm$steps_burnin <- mm$steps_burnin + 1L
    if (it == mm$until) {
      rate <- mm$accepted_burnin / mm$steps_burnin
      mm$on <- rate >= marginal_min_acceptance
      mm$alone <- rate >= marginal_alone_acceptance && marginal_only_model(model)
    }
  } else {
    mm$accepted_kept <- mm$accepted_kept + step$accepted
    mm$steps_kept <- mm$steps_kept + 1L
  }
  state$marginal <- mm
  state
}

# One step from the proposal of `mm` given the state's c (`cond`):
# list(state, accepted, current), `current` the log-likelihood of the
# state it ends in.  `current` given is that of the state it starts from
# (then not computed again); with `with_prob` both come as list(loglik,
# prob), with each observation's probability.
#
# With `second`, a rejected proposal is followed by a second one from the
# same proposal distribution, accepted with the delayed-rejection
# probability that keeps the step reversible: in terms of the importance
# weights w = posterior / proposal of the state x and the two proposals
# y1, y2, min(1, (w(y2) - w(y1)) / (w(x) - w(y1))) where w(y2) > w(y1),
# and 0 otherwise.  The second try costs a pass over the observations
# only when the first is rejected, against a whole sweep for the next
# iteration's step.
marginal_step <- function(state, model, mm, cond, current = NULL, with_prob = FALSE,
                          second = FALSE) {
  p <- model$p
  d <- mm$d
  df <- marginal_df
  sp <- model$sampler
  sd <- model$link$probability_scale(state$lambda, model$n)
  loglik_of <- function(x) if (is.list(x)) x$loglik else x
  centre <- mm$mean[seq_len(d)]
  if (!is.null(mm$slope)) centre <- centre + drop(mm$slope %*% (cond - mm$mean[-seq_len(d)]))
  beta <- state$theta[seq_len(p)]
  # log w of a point phi with log-likelihood `loglik`
  log_weight <- function(loglik, phi) {
    r <- backsolve(mm$root, phi - centre, transpose = TRUE)
    loglik - 0.5 * sum(phi[seq_len(p)]^2) * sp$beta_prec + sum(phi[-seq_len(p)]) +
      0.5 * (df + d) * log1p(sum(r * r) / df)
  }
  # a proposal with its log w (-Inf for one beyond the doubles' range, from
  # exp() of a far tail, which is not a state)
  propose <- function() {
    x <- stats::rnorm(d)
    g <- stats::rchisq(1, df)
    proposal <- centre + sqrt(df / g) * drop(crossprod(mm$root, x))
    tau_new <- c(0, cumsum(exp(proposal[-seq_len(p)])))
    if (!all(is.finite(tau_new)) || any(diff(tau_new) <= 0)) return(list(log_w = -Inf))
    beta_new <- proposal[seq_len(p)]
    delta <- if (p) fixed_product(sp, beta_new - beta)
    new <- native_category_loglik(sp$ystore, tau_new, state$eta, delta, sd, prob = with_prob)
    log_w <- log_weight(loglik_of(new), proposal)
    list(log_w = if (is.na(log_w)) -Inf else log_w, beta = beta_new, tau = tau_new,
         delta = delta, loglik = new)
  }
  take <- function(y) {
    state$theta[seq_len(p)] <- y$beta
    state$tau <- y$tau
    if (p) state$eta <- state$eta + y$delta
    list(state = state, accepted = TRUE, current = y$loglik)
  }
  y1 <- propose()
  if (is.null(current)) {
    current <- native_category_loglik(sp$ystore, state$tau, state$eta, NULL, sd, prob = with_prob)
  }
  log_w_x <- log_weight(loglik_of(current), marginal_coordinates(p, state$theta, state$tau))
  if (is.finite(y1$log_w - log_w_x) && log(stats::runif(1)) < y1$log_w - log_w_x) return(take(y1))
  if (second) {
    y2 <- propose()
    log_accept <- second_try_log_acceptance(log_w_x, y1$log_w, y2$log_w)
    if (log_accept > -Inf && log(stats::runif(1)) < log_accept) return(take(y2))
  }
  list(state = state, accepted = FALSE, current = current)
}

# The logarithm of the second try's acceptance probability from the log
# importance weights of the state and of the two proposals, -Inf where the
# second cannot be taken.  Where the first could be rejected, w(y1) < w(x),
# so the denominator is positive.
second_try_log_acceptance <- function(log_w_x, log_w_1, log_w_2) {
  if (!(log_w_2 > log_w_1) || !(log_w_1 < log_w_x)) return(-Inf)
  log_ratio <- log_w_2 + log1p(-exp(log_w_1 - log_w_2)) - log_w_x - log1p(-exp(log_w_1 - log_w_x))
  if (is.na(log_ratio)) -Inf else min(0, log_ratio)
}

# ---- Iterations of the marginal step alone ----
#
# A model whose liabilities serve only the fixed effects and thresholds (no
# random effects, no mixing weights, no nominal or scale effects) needs
# them for nothing else once the marginal step moves those.  When the
# step was accepted at least `marginal_alone_acceptance` of the time in
# the burn-in's last quarter, seven iterations in every
# `marginal_full_every` after the burn-in are the step alone, from the
# log-likelihood of the state that the step before left (one pass over
# the observations), and the eighth is the full sweep.  The liabilities an
# accepted step leaves behind are dropped (state$z NULL) and drawn anew
# from their conditional before a full iteration uses them, which is the
# draw they would have had right after the step.  Which iterations are
# which is fixed at the end of the burn-in and depends on the iteration's
# number alone.
marginal_full_every <- 8L
marginal_alone_acceptance <- 0.5

marginal_only_model <- function(model) {
  !model$q && is.null(model$link$mixing) && common_thresholds(model)
}

marginal_only_iteration <- function(state, model) {
  mm <- state$marginal
  !is.null(mm) && state$iteration > mm$until && state$iteration %% marginal_full_every != 0L &&
    isTRUE(mm$on) && isTRUE(mm$alone) && !is.null(mm$loglik) && !is.null(state$prob)
}

move_marginal_only <- function(state, model) {
  mm <- state$marginal
  step <- marginal_step(state, model, mm, NULL, current = list(loglik = mm$loglik, prob = state$prob),
                        with_prob = TRUE)
  state <- step$state
  mm$accepted_kept <- mm$accepted_kept + step$accepted
  mm$steps_kept <- mm$steps_kept + 1L
  if (step$accepted) {
    state$prob <- step$current$prob
    state$loglik <- step$current$loglik
    state$z <- NULL
  }
  mm$loglik <- step$current$loglik
  state$marginal <- mm
  state
}

# The chains' acceptance of the step, a row each (NULL if none built it).
marginal_acceptance_table <- function(chains) {
  rows <- lapply(chains, `[[`, "marginal_acceptance")
  if (all(vapply(rows, is.null, TRUE))) return(NULL)
  do.call(rbind, lapply(rows, function(r) if (is.null(r)) c(burnin = NA, kept = NA, taken = NA, alone = NA) else r))
}
