# Observation-level methods of multi-trait fits: the log-likelihood of each
# row's records (log_lik(), loo(), waic()), the traits' expected values
# and category probabilities (fitted(), predict()) and replicated records
# (posterior_predict()).  Every draw is evaluated from the fit's draws on
# the scale of the data.

# What the methods need of the model, kept in the fit: the records on the
# scale of the data (so `y_scale` is 1 here), the designs and the layout
# of the thresholds.
multi_trait_observations <- function(model) {
  y <- model$y
  for (t in model$gaussian) y[[t]] <- y[[t]] * model$y_scale[[t]]
  list(traits = model$traits, family = model$family, ordinal = model$ordinal,
       gaussian = model$gaussian, y = y, y_scale = stats::setNames(rep(1, length(model$traits)), model$traits),
       n = model$n, X = model$X, beta_cols = model$beta_cols, tau_cols = model$tau_cols,
       K_trait = model$K_trait, terms = model$terms, xlevels = model$xlevels,
       contrasts = model$contrasts)
}

# The draws (rows of posterior_matrix()) a method of `design` uses: those
# that kept the random effects' draws when the design has random effects
# (not with re_form = NA), every draw otherwise.
mt_draw_rows <- function(fit, design) {
  if (length(design$positions)) ranef_draw_rows(fit) else seq_len(n_draws(fit))
}

# The residual covariance matrix of one draw (a named row of the draws).
mt_residual_matrix <- function(fit, draw) {
  traits <- fit$traits
  nt <- length(traits)
  R <- diag(nt)
  for (t in seq_len(nt)) {
    if (fit$family[[t]] == "gaussian") R[t, t] <- draw[[sprintf("var(residual:%s)", traits[t])]]
  }
  pairs <- utils::combn(nt, 2L)
  for (j in seq_len(ncol(pairs))) {
    a <- pairs[1L, j]
    b <- pairs[2L, j]
    R[a, b] <- R[b, a] <- draw[[sprintf("cov(residual:%s,residual:%s)", traits[a], traits[b])]]
  }
  R
}

# Every ordinal trait's thresholds of one draw, the first of each at 0, in
# the layout of the sampler's `tau`.
mt_thresholds <- function(fit, draw) {
  obs <- fit$observations
  tau <- double(sum(obs$K_trait[obs$ordinal] - 1L))
  for (t in obs$traits[obs$ordinal]) {
    free <- fit$threshold_names[startsWith(fit$threshold_names, paste0(t, ":"))]
    tau[obs$tau_cols[[t]]] <- c(0, draw[free])
  }
  tau
}

# The linear predictor (rows x traits) of one draw (traits_predictor()),
# `design` from mt_design(); `u` the draw of the random effects (NULL
# without).
mt_predictor <- function(fit, design, beta, u) {
  traits_predictor(design, fit$observations$beta_cols, fit$re, beta, u)
}

# The designs of the fit's rows, or of `newdata`; with `re_form = NA` the
# random effects are left out.  A level of `newdata` that the fit did not
# see is refused: its effects are not known.
mt_design <- function(fit, newdata = NULL, re_form = NULL) {
  obs <- fit$observations
  include_re <- !(length(re_form) == 1L && is.na(re_form))
  if (is.null(newdata)) {
    positions <- if (include_re) lapply(fit$re, `[[`, "index") else list()
    values <- if (include_re) lapply(fit$re, `[[`, "x") else list()
    return(list(n = obs$n, X = obs$X, positions = positions, values = values))
  }
  if (!is.data.frame(newdata)) stop_arg("newdata", "a data frame", newdata)
  X <- lapply(seq_along(obs$traits), function(t) {
    view <- list(terms = obs$terms[[t]], formula = fit$formula[[t]], xlevels = obs$xlevels[[t]],
                 contrasts = obs$contrasts[[t]], offset_call = NULL)
    new_data_design(view, newdata)$X
  })
  positions <- list()
  values <- list()
  if (include_re) {
    for (b in seq_along(fit$re)) {
      term <- fit$re[[b]]
      check_random_term_variables(term, term$group, newdata)
      pos <- re_term_positions(term, newdata)
      if (any(pos == 0L, na.rm = TRUE)) {
        stop(sprintf("`newdata` has levels of '%s' that the fit did not see; a multi-trait fit predicts seen levels only (or all rows with re_form = NA).",
                     term$group), call. = FALSE)
      }
      positions[[b]] <- pos
      values[b] <- list(re_term_values(term, newdata))
    }
  }
  list(n = nrow(newdata), X = X, positions = positions, values = values)
}

# Applies f(eta, R, tau, k) to every draw that a method uses, k the draw's
# position among them.
mt_each_draw <- function(fit, design, f) {
  m <- posterior_matrix(fit)
  rows <- mt_draw_rows(fit, design)
  u <- if (length(design$positions)) do.call(rbind, fit$ranef)
  for (k in seq_along(rows)) {
    draw <- m[rows[k], ]
    eta <- mt_predictor(fit, design, draw[fit$beta_names], if (!is.null(u)) u[k, ])
    f(eta, mt_residual_matrix(fit, draw), mt_thresholds(fit, draw), k)
  }
  rows
}

# With `newdata`, the log-probability of each new row's records (its
# responses, NA where missing; NA for a row without any), from the same
# draws and random effects of seen levels as predict().
#' @export
log_lik.ordinal_mcmc_mt <- function(object, newdata = NULL, re_form = NULL, ...) {
  design <- mt_design(object, newdata, brms_re_formula(re_form, ...))
  obs <- object$observations
  if (!is.null(newdata)) obs <- mt_newdata_records(object, obs, newdata)
  rows <- mt_draw_rows(object, design)
  out <- matrix(NA_real_, length(rows), design$n)
  mt_each_draw(object, design, function(eta, R, tau, k) {
    out[k, ] <<- log(record_probabilities(obs, eta, R, tau))
  })
  if (!is.null(newdata)) out[, !Reduce(`|`, lapply(obs$y, function(v) !is.na(v)))] <- NA
  out
}

# The fit's observations with the records of `newdata` in place of its own:
# each trait's category codes or values, NA where missing.
mt_newdata_records <- function(fit, obs, newdata) {
  for (t in seq_along(obs$traits)) {
    trait <- obs$traits[t]
    response <- fit$formula[[t]][[2L]]
    absent <- setdiff(all.vars(response), names(newdata))
    if (length(absent)) {
      stop(sprintf(paste("log_lik() of `newdata` needs each row's records: `newdata` lacks the",
                         "response '%s'; give it as a column (NA where a record is missing)."),
                   trait), call. = FALSE)
    }
    v <- eval(response, newdata, environment(fit$formula[[t]]))
    if (obs$family[[t]] == "ordinal") {
      obs$y[[t]] <- category_codes_of(v, fit$levels[[trait]], sprintf("The trait '%s'", trait))
    } else {
      if (!is.numeric(v)) {
        stop(sprintf("The Gaussian trait '%s' of `newdata` must be numeric; got %s.", trait,
                     describe_value(v)), call. = FALSE)
      }
      obs$y[[t]] <- as.double(v)
    }
  }
  obs$n <- nrow(newdata)
  obs
}

#' @exportS3Method loo::loo
loo.ordinal_mcmc_mt <- function(x, ...) {
  refuse_newdata("loo()", "for new rows, give log_lik(fit, newdata = ...) to loo::elpd().", ...)
  ll <- log_lik(x)
  chains <- draw_chains(x)[mt_draw_rows(x, mt_design(x))]
  loo::loo(ll, r_eff = loo::relative_eff(exp(ll), chain_id = chains), ...)
}

# Posterior means per trait: an ordinal trait's category probabilities
# (rows x categories, its liability marginally N(eta, 1)), a Gaussian
# trait's expected value; with type = "link" each trait's linear predictor.
#' @export
predict.ordinal_mcmc_mt <- function(object, newdata = NULL, re_form = NULL,
                                    type = c("response", "link"), ...) {
  type <- prediction_type(type, c("response", "link"), multi_trait = TRUE)
  design <- mt_design(object, newdata, brms_re_formula(re_form, ...))
  obs <- object$observations
  sums <- lapply(seq_along(obs$traits), function(t) {
    if (type == "response" && obs$family[[t]] == "ordinal") matrix(0, design$n, obs$K_trait[[t]])
    else double(design$n)
  })
  rows <- mt_each_draw(object, design, function(eta, R, tau, k) {
    for (t in seq_along(obs$traits)) {
      if (type == "response" && obs$family[[t]] == "ordinal") {
        cut <- c(-Inf, tau[obs$tau_cols[[obs$traits[t]]]], Inf)
        cdf <- stats::pnorm(outer(-eta[, t], cut, `+`))
        sums[[t]] <<- sums[[t]] + (cdf[, -1L, drop = FALSE] - cdf[, -ncol(cdf), drop = FALSE])
      } else {
        sums[[t]] <<- sums[[t]] + eta[, t]
      }
    }
  })
  out <- lapply(seq_along(sums), function(t) {
    v <- sums[[t]] / length(rows)
    if (is.matrix(v)) colnames(v) <- object$levels[[obs$traits[t]]]
    v
  })
  stats::setNames(out, obs$traits)
}

#' @export
fitted.ordinal_mcmc_mt <- function(object, ...) {
  refuse_newdata("fitted()", "predict(fit, newdata = ...) gives the predictions of new rows.", ...)
  predict(object)
}

# Replicated records of every trait, one draw per row of the result: the
# liabilities and Gaussian values drawn jointly from N(eta, R), the
# liabilities cut at the thresholds into categories.  A list by trait of
# draws x rows matrices (category labels as a factor's codes for ordinal
# traits, with the levels as an attribute).
#' @export
posterior_predict.ordinal_mcmc_mt <- function(object, newdata = NULL, re_form = NULL, ...) {
  design <- mt_design(object, newdata, brms_re_formula(re_form, ...))
  obs <- object$observations
  nt <- length(obs$traits)
  rows <- mt_draw_rows(object, design)
  out <- lapply(seq_len(nt), function(t) matrix(NA_real_, length(rows), design$n))
  mt_each_draw(object, design, function(eta, R, tau, k) {
    z <- eta + matrix(stats::rnorm(design$n * nt), design$n) %*% chol(R)
    for (t in seq_len(nt)) {
      out[[t]][k, ] <<- if (obs$family[[t]] == "ordinal") {
        findInterval(z[, t], c(tau[obs$tau_cols[[obs$traits[t]]]], Inf), left.open = TRUE) + 1
      } else {
        z[, t]
      }
    }
  })
  for (t in obs$ordinal) {
    storage.mode(out[[t]]) <- "integer"
    attr(out[[t]], "levels") <- object$levels[[obs$traits[t]]]
  }
  stats::setNames(out, obs$traits)
}

# Each trait's latent-scale residuals, posterior means over the draws: a
# Gaussian record less its expected value, an ordinal record's residual of
# its liability (marginally N(eta, 1)) truncated to its category; NA for a
# missing record.  A list by trait.
#' @export
residuals.ordinal_mcmc_mt <- function(object, ...) {
  refuse_newdata("residuals()", "the residuals of new rows need their records: see log_lik(fit, newdata = ...).", ...)
  design <- mt_design(object)
  obs <- object$observations
  sums <- lapply(obs$traits, function(t) double(design$n))
  link <- normal_link(1)
  rows <- mt_each_draw(object, design, function(eta, R, tau, k) {
    for (t in seq_along(obs$traits)) {
      y <- obs$y[[t]]
      sums[[t]] <<- sums[[t]] + if (obs$family[[t]] == "gaussian") {
        y - eta[, t]
      } else {
        cut <- c(-Inf, tau[obs$tau_cols[[obs$traits[t]]]], Inf)
        link$truncated_mean(cut[y] - eta[, t], cut[y + 1L] - eta[, t])
      }
    }
  })
  stats::setNames(lapply(sums, function(v) v / length(rows)), obs$traits)
}

# `nsim` replicated data sets of every trait from posterior_predict(): a
# list by trait of data frames sim_1, sim_2, ... (ordered factors for an
# ordinal trait), each set from one posterior draw.
#' @export
simulate.ordinal_mcmc_mt <- function(object, nsim = 1, seed = NULL, ...) {
  refuse_newdata("simulate()", "posterior_predict(fit, newdata = ...) draws records of new rows.", ...)
  nsim <- as_count(nsim, "nsim", min = 1)
  if (!is.null(seed)) set.seed(seed)
  draws <- posterior_predict(object)
  pick <- sample.int(nrow(draws[[1L]]), nsim, replace = nsim > nrow(draws[[1L]]))
  lapply(stats::setNames(names(draws), names(draws)), function(t) {
    lev <- attr(draws[[t]], "levels")
    out <- lapply(pick, function(i) {
      v <- draws[[t]][i, ]
      if (is.null(lev)) v else factor(lev[v], levels = lev, ordered = TRUE)
    })
    names(out) <- paste0("sim_", seq_len(nsim))
    as.data.frame(out)
  })
}
