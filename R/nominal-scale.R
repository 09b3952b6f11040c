# Nominal (category-specific) and scale effects, as ordinal::clm() names
# them.  With the nominal design N (no intercept column: the thresholds are
# its intercept) and the scale design S (no intercept either: the
# reference scale is the link's), observation i falls in category k when
#   T[i, k-1] < z_i <= T[i, k],  T[i, k] = tau_k + N_i gamma_k,
#   z_i ~ eta_i + exp(S_i delta) e_i,
# e_i the link's residual (times its mixing scale where the link has one).
# The thresholds of every observation of the data must increase along k.
#
# The model keeps `nominal` and `scale`, each NULL or a list of the design
# matrix (`X`), its terms (with the frame's predvars), levels and contrasts,
# and the draws' names; the chain state keeps gamma as a p_N x (K - 1)
# matrix (`state$nominal`), delta (`state$delta`) and the proposals of
# their Metropolis-Hastings steps (`state$ns_prop`).

# The design of a one-sided `nominal` or `scale` formula on the model
# frame, without its intercept.  `what` names the argument in messages.
extra_design <- function(formula, frame, what) {
  tt <- fixed_terms_of(formula, frame)
  X <- stats::model.matrix(tt, frame)
  contrasts <- attr(X, "contrasts")
  keep <- colnames(X) != "(Intercept)"
  X <- X[, keep, drop = FALSE]
  if (!ncol(X)) stop_arg(what, "a formula with at least one term", given = "only an intercept")
  if (plain_row_names(frame)) rownames(X) <- NULL
  check_finite_design(X)
  list(X = X, terms = tt, xlevels = stats::.getXlevels(tt, frame), contrasts = contrasts,
       columns = colnames(X))
}

# The nominal and scale parts of a model (NULL where not asked for), checked
# for what identifies them: a nominal effect already moves every threshold
# by an amount of its own, so it cannot also be a location effect (clm's
# rule), and neither design may repeat a column of the model.
nominal_scale_parts <- function(nominal, scale, frame, X, location_labels, levels) {
  K <- length(levels)
  out <- list(nominal = NULL, scale = NULL)
  if (!is.null(nominal)) {
    part <- extra_design(nominal, frame, "nominal")
    both <- intersect(attr(part$terms, "term.labels"), location_labels)
    joint <- cbind(X, part$X)
    if (length(both) || qr(joint)$rank < ncol(joint)) {
      stop(sprintf(paste("The nominal effects of %s cannot be told apart from the location effects",
                         "of `formula` (or from each other): a nominal term moves each threshold by",
                         "an amount of its own, which includes a shift of all of them, so it must",
                         "not also be a location term; remove %s from `formula`."),
                   paste0("'", if (length(both)) both else part$columns, "'", collapse = ", "),
                   if (length(both)) "it" else "the location terms it repeats"), call. = FALSE)
    }
    thr <- threshold_names(levels)
    part$names <- paste(rep(thr, times = ncol(part$X)), rep(part$columns, each = K - 1L),
                        sep = ":")
    part$Xt <- t(part$X)
    out$nominal <- part
  }
  if (!is.null(scale)) {
    part <- extra_design(scale, frame, "scale")
    joint <- cbind(1, part$X)
    if (qr(joint)$rank < ncol(joint)) {
      stop(sprintf(paste("The scale design's columns %s are constant or linear combinations of",
                         "each other: the reference scale is the link's, so a scale term must vary",
                         "over the observations and not repeat another."),
                   paste0("'", part$columns, "'", collapse = ", ")), call. = FALSE)
    }
    part$names <- paste0("scale:", part$columns)
    out$scale <- part
  }
  out
}

check_extra_formula <- function(formula, what) {
  if (!inherits(formula, "formula") || length(formula) != 2L) {
    stop_arg(what, sprintf("a one-sided formula such as `%s = ~ x`", what), formula)
  }
  if (length(find_bars(formula[[2]]))) {
    stop_arg(what, "a formula of fixed terms (random terms go in `formula`)",
             given = paste(deparse(formula), collapse = " "))
  }
}

# The variables of the nominal and scale formulas as expressions (`x`,
# `log(z)`), for the model frame.
nominal_scale_variables <- function(nominal, scale) {
  vars <- list()
  given <- list(nominal = nominal, scale = scale)
  for (what in names(given)) {
    f <- given[[what]]
    if (is.null(f)) next
    check_extra_formula(f, what)
    vars <- c(vars, as.list(attr(stats::terms(f), "variables"))[-1L])
  }
  vars[!duplicated(vapply(vars, function(v) paste(deparse(v), collapse = ""), ""))]
}

with_scale_effects <- function(state, model, delta) {
  state$delta <- delta
  state$scale_sd <- scale_factor(model, delta)
  state
}

has_nominal <- function(model) !is.null(model[["nominal"]])
has_scale <- function(model) !is.null(model[["scale"]])

# Number of threshold-side parameters a draw keeps: the free thresholds (and
# the fixed first), the nominal effects and the scale effects (of every
# trait of a multi-trait model: trait_extra_names()).
threshold_parameter_count <- function(model) {
  model$K - 1L + length(model[["nominal"]]$names) + length(model[["scale"]]$names) +
    length(trait_extra_names(model))
}

# The state's threshold-side parameters in the order the record keeps them
# (a multi-trait state keeps gamma and delta by trait).
threshold_parameters <- function(state) {
  g <- state$nominal
  if (is.list(g)) {
    return(c(state$tau, unlist(lapply(g, function(m) if (!is.null(m)) t(m))), unlist(state$delta)))
  }
  c(state$tau, if (!is.null(g)) t(g), state$delta)
}

# exp(S delta): each observation's scale relative to the link's (NULL
# without scale effects).  The state keeps it as `scale_sd`, renewed
# whenever delta changes (with_scale_effects()).
scale_factor <- function(model, delta) {
  if (!has_scale(model)) return(NULL)
  exp(as.vector(model$scale$X %*% delta))
}

# Precision weight of every residual: the link's (mixing weights included)
# over the squared scale factor.
residual_precision <- function(model, state) {
  model$thresholds$scale$precision(model$link$residual_weights(state$lambda), state)
}

# Whether the residual weights stay the same over the iterations (so that
# the location equations' cross-product is formed once).
constant_residual_weights <- function(model) {
  is.null(model$link$mixing) && model$thresholds$scale$constant
}

# The link's standard deviation of the liabilities: one value under the
# common kernel, one per observation under a mixing link.
link_liability_sd <- function(model, state) {
  link <- model$link
  if (link$kernel == "common") sqrt(link$sigma2) else link$liability_sd(state$lambda)
}

# Standard deviation of every liability (mixing and scale effects
# included), one per observation.
liability_sd_by_observation <- function(model, state) {
  model$thresholds$scale$sd(link_liability_sd(model, state), state, model$n)
}

# The residuals the mixing weights and the t link's df are drawn from: the
# liabilities' departures from the linear predictor on the link's scale,
# as list(z, eta) (the residual is z - eta): the state's own without scale
# effects, the scaled residuals against 0 with them.
mixing_residuals <- function(state, model) model$thresholds$scale$residuals(state, model)

# Thresholds of every observation under tau and gamma, (K - 1) x n: a
# column per observation, as the liability draw reads them.
threshold_columns <- function(model, tau, nominal) {
  # tau recycles down every column
  crossprod(nominal, model$nominal$Xt) + tau
}

# The bounds of each observation's category less its linear predictor,
# cut_lo - eta and cut_hi - eta, on the liabilities' own scale.
observed_cuts <- function(state, model) model$thresholds$bounds$cuts(state, model)

# The same on the scale of the link's residual, (cut - eta) / exp(S delta),
# for the WAIC's probabilities marginal over the mixing weights.
observed_cut_distances <- function(state, model) {
  cuts <- observed_cuts(state, model)
  s <- state$scale_sd
  if (is.null(s)) return(cuts)
  list(lo = cuts$lo / s, hi = cuts$hi / s)
}

# The initial nominal and scale effects (0) and their proposals.
nominal_scale_start <- function(model) {
  list(nominal = if (has_nominal(model)) matrix(0, ncol(model$nominal$X), model$K - 1L),
       delta = if (has_scale(model)) double(ncol(model$scale$X)),
       scale_sd = if (has_scale(model)) rep(1, model$n),
       ns_prop = if (has_nominal(model) || has_scale(model)) nominal_scale_proposals(model))
}

# ---- Metropolis-Hastings steps with the liabilities integrated out ----
#
# Given the linear predictor and the mixing weights, the likelihood of the
# thresholds, nominal and scale effects is the product of the observed
# categories' probabilities; the steps below draw from it with the
# liabilities integrated out, so they run just before the liability draw.
# Each block moves by a symmetric normal random walk, so a proposal is
# accepted with the ratio of posterior densities alone, and one outside the
# support (thresholds that cross on some row of the data) is refused:
# every proposal has its reverse with the same density.
#
# Block k (1..K-1) of a nominal model moves threshold k of every
# observation, T[, k] -> T[, k] + d + N dgamma_k: d moves tau_k (k >= 2) or,
# for k = 1, the intercept (tau_1 = 0 stays fixed) together with tau_2..:
# beta_0 - d, tau_j - d, eta - d, which leaves T[, j] - eta for j >= 2 as
# it is.  Only the observations of categories k and k + 1 see the move.
# The scale block moves delta, which every observation sees.
#
# The proposal of each block adapts over the burn-in and is frozen
# afterwards (proposal_adapt()).

proposal_window <- 25L
proposal_target <- 0.3

nominal_scale_proposals <- function(model) {
  spread <- model$link$spread
  counts <- tabulate(model$y, model$K)
  col_sd <- function(X) {
    s <- apply(X, 2, stats::sd)
    s[!(s > 0)] <- 1
    s
  }
  blocks <- list()
  if (has_nominal(model)) {
    nsd <- col_sd(model$nominal$X)
    for (k in seq_len(model$K - 1L)) {
      free <- k >= 2L || !is.na(model$intercept)
      base <- sqrt(spread / max(1, counts[k] + counts[k + 1L]))
      blocks[[paste0("nominal", k)]] <- proposal_start(c(if (free) base, base / nsd))
    }
  }
  if (has_scale(model)) {
    blocks$scale <- proposal_start(0.5 / sqrt(model$n) / col_sd(model$scale$X))
  }
  blocks
}

proposal_start <- function(sd) {
  d <- length(sd)
  list(chol = diag(sd, d), log_size = 0, count = 0L, mean = double(d), m2 = matrix(0, d, d),
       refresh = 25L * d, window = 0L, window_accepted = 0L, windows = 0L, accepted_burnin = 0L,
       steps_burnin = 0L, accepted_kept = 0L, steps_kept = 0L)
}

proposal_step <- function(prop) {
  exp(prop$log_size) * as.vector(stats::rnorm(nrow(prop$chol)) %*% prop$chol)
}

# The proposal after a step that ended at `value` (accepted or not).  Over
# the burn-in its size follows the acceptance of windows of 25 steps, and
# its shape is renewed from the covariance of the draws of the latest run
# of `prop$refresh` steps, each run twice as long as the one before (so
# that the first, far from the posterior, leave no trace), the size kept.
proposal_adapt <- function(prop, accepted, value, iteration, until) {
  if (iteration > until) {
    prop$accepted_kept <- prop$accepted_kept + accepted
    prop$steps_kept <- prop$steps_kept + 1L
    return(prop)
  }
  prop$accepted_burnin <- prop$accepted_burnin + accepted
  prop$steps_burnin <- prop$steps_burnin + 1L
  prop$count <- prop$count + 1L
  delta <- value - prop$mean
  prop$mean <- prop$mean + delta / prop$count
  prop$m2 <- prop$m2 + tcrossprod(delta, value - prop$mean)
  prop$window <- prop$window + 1L
  prop$window_accepted <- prop$window_accepted + accepted
  if (prop$window == proposal_window) {
    prop$windows <- prop$windows + 1L
    prop$log_size <- prop$log_size +
      3 * (prop$window_accepted / prop$window - proposal_target) / sqrt(prop$windows)
    prop$window <- 0L
    prop$window_accepted <- 0L
  }
  d <- length(value)
  if (prop$count >= prop$refresh) {
    S <- prop$m2 / (prop$count - 1L)
    R <- tryCatch(chol(S + diag(1e-10 * max(diag(S)), d)), error = function(e) NULL)
    if (!is.null(R) && all(is.finite(R)) && all(diag(R) > 0)) {
      # the new shape at the old size (the same determinant)
      prop$log_size <- prop$log_size + (sum(log(diag(prop$chol))) - sum(log(diag(R)))) / d
      prop$chol <- R
    }
    prop$count <- 0L
    prop$mean <- double(d)
    prop$m2 <- matrix(0, d, d)
    prop$refresh <- 2L * prop$refresh
  }
  prop
}

# Block k of the nominal thresholds (see above), `nominal_steps` steps in
# a row.  Only bound k of the block's observations moves: each observation's
# other bound and its side of 0 (where its probability is measured, as
# symmetric_interval_prob() does) stay, so a step evaluates one
# distribution function per observation.
nominal_steps <- 3L

# What block k reads, built once: its observations (categories k and
# k + 1), their nominal design, which of them lie above the block's bound,
# and the rows on which the order of the thresholds is checked.  Thresholds
# linear in the covariates cross somewhere on the data only if they cross
# on a vertex of the data's convex hull: for one covariate its extremes, for
# several the distinct rows.
nominal_blocks <- function(model) {
  N <- model$nominal$X
  distinct <- if (ncol(N) == 1L) matrix(range(N), 2L, dimnames = list(NULL, colnames(N))) else unique(N)
  lapply(seq_len(model$K - 1L), function(k) {
    rows <- which(model$y == k | model$y == k + 1L)
    list(rows = rows, N = N[rows, , drop = FALSE], upper = model$y[rows] == k + 1L,
         distinct = distinct)
  })
}

# `sd`: liability_sd_by_observation(), which the blocks do not change.
nominal_block_steps <- function(state, model, k, sd, steps = nominal_steps) {
  K <- model$K
  icpt <- model$intercept
  free <- k >= 2L || !is.na(icpt)
  blk <- model$sampler$nominal_blocks[[k]]
  beta_prec <- model$sampler$beta_prec
  gamma <- state$nominal
  tau <- state$tau
  # thresholds k - 1, k, k + 1 of the distinct rows (-Inf and Inf past the
  # ends), for the order of the thresholds
  distinct_at <- function(j) {
    if (j < 1L) return(-Inf)
    if (j > K - 1L) return(Inf)
    tau[j] + as.vector(blk$distinct %*% gamma[, j])
  }
  below <- distinct_at(k - 1L)
  above <- distinct_at(k + 1L)
  current <- distinct_at(k)
  # the block's observations: the moving bound's distance from eta, and the
  # fixed bound's
  s <- sd[blk$rows]
  e <- state$eta[blk$rows]
  at <- function(j) if (j < 1L) -Inf else if (j > K - 1L) Inf else tau[j] + as.vector(blk$N %*% gamma[, j])
  moving <- (at(k) - e) / s
  fixed <- (at(k - 1L) - e) / s
  fixed[blk$upper] <- ((at(k + 1L) - e) / s)[blk$upper]
  # P = F(hi) - F(lo); above 0 measured as F(-lo) - F(-hi)
  lower_of <- blk$upper              # observations of category k + 1: moving is lo
  lo <- moving
  lo[!lower_of] <- fixed[!lower_of]
  side <- 1 - 2 * (lo > 0)           # -1 where the interval is measured above 0
  f_fixed <- stats::pnorm(side * fixed)
  # category k: F(mv) - F(fixed); category k + 1: F(fixed) - F(mv); the
  # upper form swaps the two
  sign <- side * (1 - 2 * lower_of)
  prob_of <- function(mv) sign * (stats::pnorm(side * mv) - f_fixed)
  log_p <- sum(log(prob_of(moving)))
  prop <- state$ns_prop[[k]]
  b0 <- if (free && k == 1L) state$theta[icpt] else NA_real_
  shift_total <- 0
  for (j in seq_len(steps)) {
    step <- proposal_step(prop)
    d_tau <- if (free) step[1L] else 0
    d_gamma <- if (free) step[-1L] else step
    moved <- current + d_tau + as.vector(blk$distinct %*% d_gamma)
    accepted <- FALSE
    if (all(moved > below) && all(moved < above)) {
      moving_new <- moving + (d_tau + as.vector(blk$N %*% d_gamma)) / s
      p_new <- prob_of(moving_new)
      log_p_new <- sum(log(p_new))
      log_ratio <- log_p_new - log_p
      if (beta_prec > 0) {
        g <- gamma[, k]
        log_ratio <- log_ratio - 0.5 * beta_prec * (sum((g + d_gamma)^2) - sum(g^2))
        if (!is.na(b0)) log_ratio <- log_ratio - 0.5 * beta_prec * ((b0 - d_tau)^2 - b0^2)
      }
      accepted <- is.finite(log_ratio) && log(stats::runif(1)) < log_ratio
      if (accepted) {
        gamma[, k] <- gamma[, k] + d_gamma
        if (k >= 2L) tau[k] <- tau[k] + d_tau else if (free) {
          b0 <- b0 - d_tau
          shift_total <- shift_total + d_tau
        }
        current <- moved
        moving <- moving_new
        log_p <- log_p_new
      }
    }
    value <- c(if (free) (if (k == 1L) -b0 else tau[k]), gamma[, k])
    prop <- proposal_adapt(prop, accepted, value, state$iteration, state$adapt$until)
  }
  state$ns_prop[[k]] <- prop
  state$nominal <- gamma
  if (k == 1L && free && shift_total != 0) {
    # the intercept's moves carry the higher thresholds and eta with them
    state$theta[icpt] <- b0
    state$eta <- state$eta - shift_total
    tau[-1L] <- tau[-1L] - shift_total
  }
  state$tau <- tau
  state
}

move_nominal_thresholds <- function(state, model) {
  sd <- liability_sd_by_observation(model, state)
  for (k in seq_len(model$K - 1L)) state <- nominal_block_steps(state, model, k, sd)
  state
}

# The scale effects (see above), in `scale_steps` steps: the likelihood
# needs the category bounds, which the steps do not move, once.
scale_steps <- 3L

move_scale_effects <- function(state, model) {
  b <- length(state$ns_prop)
  cuts <- observed_cuts(state, model)
  base <- link_liability_sd(model, state)
  # each interval measured on its side of 0 (symmetric_interval_prob()),
  # which a positive scale does not change: P = F(a / s) - F(b / s)
  upper <- cuts$lo > 0
  a <- cuts$hi
  a[upper] <- -cuts$lo[upper]
  lo <- cuts$lo
  lo[upper] <- -cuts$hi[upper]
  log_lik <- function(factor) {
    s <- base * factor
    sum(log(stats::pnorm(a / s) - stats::pnorm(lo / s)))
  }
  walk <- scale_effect_steps(state$delta, function(d) scale_factor(model, d), log_lik, state$ns_prop[[b]],
                             model$sampler$beta_prec, state$iteration, state$adapt$until)
  state$ns_prop[[b]] <- walk$prop
  state$delta <- walk$delta
  state$scale_sd <- walk$factor
  state
}

# `steps` random-walk Metropolis-Hastings steps of scale effects delta
# from the log-likelihood `log_lik` of the rows' scale factors
# (`factor_of(delta)`), under the fixed effects' normal prior of precision
# `beta_prec` (flat for 0), the proposal `prop` adapting over the burn-in
# (until iteration `until`): the new delta, its factors and the proposal.
scale_effect_steps <- function(delta, factor_of, log_lik, prop, beta_prec, iteration, until,
                               steps = scale_steps) {
  factor <- factor_of(delta)
  current <- log_lik(factor)
  for (j in seq_len(steps)) {
    delta_new <- delta + proposal_step(prop)
    factor_new <- factor_of(delta_new)
    proposed <- log_lik(factor_new)
    log_ratio <- proposed - current
    if (beta_prec > 0) log_ratio <- log_ratio - 0.5 * beta_prec * (sum(delta_new^2) - sum(delta^2))
    accepted <- is.finite(log_ratio) && log(stats::runif(1)) < log_ratio
    if (accepted) {
      delta <- delta_new
      factor <- factor_new
      current <- proposed
    }
    prop <- proposal_adapt(prop, accepted, delta, iteration, until)
  }
  list(delta = delta, factor = factor, prop = prop)
}

# Acceptance rates of the nominal and scale blocks (burn-in, kept), one
# column per block, for the fit's printout (a multi-trait state's blocks
# by trait, one after the other).
nominal_scale_acceptance <- function(state) {
  props <- state$ns_prop
  if (is.null(props)) return(NULL)
  if (is.list(state$nominal) || is.list(state$delta)) props <- unlist(props, recursive = FALSE)
  vapply(props, acceptance_rates, c(burnin = 0, kept = 0))
}

# ---- the methods' view of a fit's draws ----

# The design of a nominal or scale part on new data, built from its terms
# as the fit built it; rows with a missing covariate get NA.
# `env`: where the terms' names other than the columns of `newdata` are
# found (newdata_record()).
extra_new_design <- function(part, newdata, env = environment(part$terms)) {
  tt <- part$terms
  environment(tt) <- env
  nf <- stats::model.frame(tt, newdata, xlev = part$xlevels, na.action = stats::na.pass)
  X <- stats::model.matrix(tt, nf, contrasts.arg = part$contrasts)
  X[, part$columns, drop = FALSE]
}

# The category bounds of the rows `rows` of a prediction design at the
# draws `m`, less the linear predictor `eta` (draws x rows) and on the
# scale of the link's residual: `at(k)` for bound k = 0..K (k = 0 and K the
# open ends), draws x rows; `scale`, exp(S delta) (draws x rows), or NULL
# without scale effects; `crossed`, for new data of a model with nominal
# effects, which draws (rows) give a row (column) thresholds out of order
# (NULL otherwise: on the fit's own data the sampler keeps them in order).
draw_cuts <- function(object, m, design, rows, eta) {
  K <- length(object$levels)
  tau <- cbind(0, m[, object$threshold_names, drop = FALSE])
  nominal <- object[["nominal"]]
  thr <- threshold_names(object$levels)
  N <- if (!is.null(nominal)) design$nominal[rows, , drop = FALSE]
  scale <- if (!is.null(object[["scale"]])) {
    exp(m[, object$scale_names, drop = FALSE] %*% t(design$scale[rows, , drop = FALSE]))
  }
  at <- function(k) {
    if (k == 0L) return(matrix(-Inf, nrow(eta), ncol(eta)))
    if (k == K) return(matrix(Inf, nrow(eta), ncol(eta)))
    d <- tau[, k] - eta
    if (!is.null(N)) {
      d <- d + m[, paste(thr[k], nominal$columns, sep = ":"), drop = FALSE] %*% t(N)
    }
    if (is.null(scale)) d else d / scale
  }
  crossed <- NULL
  if (!is.null(N) && K > 2L && !isTRUE(design$own)) {
    threshold <- function(k) {
      tau[, k] + m[, paste(thr[k], nominal$columns, sep = ":"), drop = FALSE] %*% t(N)
    }
    crossed <- matrix(FALSE, nrow(m), length(rows))
    below <- threshold(1L)
    for (k in seq_len(K - 2L) + 1L) {
      above <- threshold(k)
      crossed[which(above < below)] <- TRUE
      below <- above
    }
  }
  list(at = at, scale = scale, crossed = crossed)
}

# The observations (labels `obs`) of a block whose thresholds cross at some
# draw, from draw_cuts()'s `crossed`.
crossed_observations <- function(cuts, obs) {
  if (is.null(cuts$crossed)) return(character(0))
  obs[colSums(cuts$crossed) > 0]
}

# The warning for new rows at which the thresholds cross: beyond the data
# the nominal effects can put a higher threshold below a lower one, and the
# model then gives no distribution over the categories; those draws' values
# are NA.
warn_crossed_thresholds <- function(obs) {
  if (!length(obs)) return(invisible())
  warning(sprintf(paste("The thresholds cross at %s %s%s of `newdata` at some draws: the nominal effects,",
                        "extrapolated there beyond the fit's data, put a higher threshold below a",
                        "lower one, so the model gives no probabilities there; those draws (and",
                        "the summaries over them) are NA."),
                  if (length(obs) > 1L) "the rows" else "the row",
                  paste0(utils::head(obs, 10), collapse = ", "),
                  if (length(obs) > 10L) sprintf(" (and %d more)", length(obs) - 10L) else ""),
          call. = FALSE)
}

# The bounds of each row's own category (draws x rows, codes `y` of the
# rows), from the bounds draw_cuts() gives of every category: each bound
# formed once, as the upper of one category and the lower of the next.
observed_bounds <- function(cuts, y, K) {
  below <- cuts$at(0L)
  lo <- hi <- below
  for (k in seq_len(K)) {
    above <- cuts$at(k)
    here <- which(y == k)
    if (length(here)) {
      lo[, here] <- below[, here]
      hi[, here] <- above[, here]
    }
    below <- above
  }
  list(lo = lo, hi = hi)
}
