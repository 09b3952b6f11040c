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
       gaussian = model$gaussian, y = y, censoring = model$censoring,
       y_scale = stats::setNames(rep(1, length(model$traits)), model$traits),
       n = model$n, X = model$X, beta_cols = model$beta_cols, tau_cols = model$tau_cols,
       K_trait = model$K_trait, terms = model$terms, xlevels = model$xlevels,
       contrasts = model$contrasts, quadrature = model$quadrature,
       offset = if (!is.null(model[["offset"]])) model[["offset"]] * rep(model$y_scale, each = model$n),
       offset_calls = model$offset_calls, trait_links = model$trait_links,
       trait_nominal = model$trait_nominal, trait_scale = model$trait_scale,
       trait_models = model$trait_models,
       mixing_nodes = model$mixing_nodes)
}

# Each trait's link at one draw (the t traits' estimated df from the draw),
# NULL for a Gaussian trait; and the quadrature nodes of their mixing
# distributions (trait_mixing_nodes()).
mt_draw_links <- function(fit, draw) {
  m <- matrix(unlist(draw), 1L, dimnames = list(NULL, names(draw)))
  lapply(seq_along(fit$traits), function(t) mt_trait_link_of_draws(fit, t, m))
}

mt_draw_mixing <- function(fit, draw) {
  obs <- fit$observations
  if (is.null(obs$trait_links)) return(NULL)
  trait_mixing_nodes(obs, draw[fit$link_names])
}

# The draws (rows of posterior_matrix()) a method of `design` uses: those
# that kept the random effects' draws when the design has random effects
# (not with re_form = NA), every draw otherwise.
mt_draw_rows <- function(fit, design) {
  if (length(design$positions)) ranef_draw_rows(fit) else seq_len(n_draws(fit))
}

# The residual covariance matrix of one draw (a named row of the draws).
mt_residual_matrix <- function(fit, draw) {
  res <- residual_names(fit$traits)
  R <- diag(length(fit$traits))
  free <- free_variance_traits(fit$observations)
  diag(R)[free] <- unlist(draw[res$var[free]])
  R[t(res$pairs)] <- R[t(res$pairs[2:1, , drop = FALSE])] <- unlist(draw[res$cov])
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
# random effects are left out.  Each trait's offset (its `offset()` terms
# and its entry of `offset =`) is the fit's for its rows and is read from
# `newdata` for new ones.  A level of `newdata` that the fit did not see
# gets effects drawn at every draw (mt_new_levels()): its position points
# past the fit's effects, at the draws that mt_each_draw() appends to them.
# `relatives` holds the `pedigree` and `ainv` lists of the method's call;
# `refuse_new`, the name of a method that takes seen levels only (log_lik(),
# which draws nothing).
mt_design <- function(fit, newdata = NULL, re_form = NULL, relatives = list(), refuse_new = NULL) {
  obs <- fit$observations
  include_re <- !(length(re_form) == 1L && is.na(re_form))
  if (is.null(newdata)) {
    positions <- if (include_re) lapply(fit$re, `[[`, "index") else list()
    values <- if (include_re) lapply(fit$re, `[[`, "x") else list()
    return(list(n = obs$n, X = obs$X, positions = positions, values = values, offset = obs[["offset"]],
                extra = c(trait_extra_designs(obs), n = obs$n)))
  }
  if (!is.data.frame(newdata)) stop_arg("newdata", "a data frame", newdata)
  built <- lapply(seq_along(obs$traits), function(t) {
    view <- list(terms = obs$terms[[t]], formula = fit$formula[[t]], xlevels = obs$xlevels[[t]],
                 contrasts = obs$contrasts[[t]], offset_call = obs$offset_calls[[t]])
    new_data_design(view, newdata)
  })
  X <- lapply(built, `[[`, "X")
  offsets <- lapply(built, function(b) if (!is.null(b$offset)) as.double(b$offset) else double(nrow(newdata)))
  offset <- if (any(!vapply(built, function(b) is.null(b$offset), TRUE))) do.call(cbind, offsets)
  positions <- list()
  values <- list()
  new_levels <- list()
  if (include_re) {
    named <- list()
    for (b in seq_along(fit$re)) {
      term <- fit$re[[b]]
      check_random_term_variables(term, term$group, newdata)
      positions[[b]] <- re_term_positions(term, newdata)
      if (!is.null(refuse_new) && any(positions[[b]] == 0L, na.rm = TRUE)) {
        stop(sprintf(paste("`newdata` has levels of '%s' that the fit did not see; %s of a multi-trait fit",
                           "takes seen levels only, since new levels' effects would be drawn at random",
                           "(predict(), posterior_epred() and posterior_predict() draw them), or all rows",
                           "with re_form = NA."), term$group, refuse_new), call. = FALSE)
      }
      named[[b]] <- as.character(group_factor(term$expr, newdata, term$env))
      values[b] <- list(re_term_values(term, newdata))
    }
    new_levels <- mt_new_levels(fit, positions, named, relatives)
    positions <- new_levels$positions
    new_levels <- new_levels$units
  }
  list(n = nrow(newdata), X = X, positions = positions, values = values, offset = offset,
       new_levels = new_levels, extra = c(trait_extra_designs(obs, newdata), n = nrow(newdata)))
}

# The `pedigree` and `ainv` of a method's call: for each grouping factor
# with a known relationship, the relationships of the new levels with the
# levels of the fit, as a pedigree (data frame of animal, sire, dam) or an
# inverse relationship matrix over the fit's levels and the new ones.
mt_relatives <- function(fit, pedigree, ainv) {
  groups <- unique(vapply(fit$re, `[[`, "", "group"))
  check_term_list(ainv, "ainv", list(groups = groups),
                  "a named list of precision matrices, one per grouping factor", "ainv = list(animal = A)")
  check_term_list(pedigree, "pedigree", list(groups = groups),
                  "a named list of pedigrees (data frames of animal, sire, dam), one per grouping factor",
                  "pedigree = list(animal = ped)")
  out <- ainv
  for (group in names(pedigree)) {
    out[[group]] <- pedigree_inverse(pedigree[[group]], sprintf("pedigree$%s", group))
  }
  out
}

# The new levels of `newdata` (not among the fit's levels), by unit of
# blocks whose effects are drawn together: each correlated set (its
# blocks share their levels; the effects of a new level are drawn from the
# set's covariance matrix, so correlated across traits), and each block
# with its own variance.  Each unit holds its blocks, the names of its new
# levels, the variance and covariance columns of the draws, `start` (the
# place of its effects after the fit's q: block k's new levels at start +
# (k - 1) n_new + 1, ...), and the conditional of the new levels' effects
# given the fit's levels' (new_level_conditional()).  The positions of the
# new rows are set to point at those places.
mt_new_levels <- function(fit, positions, named, relatives) {
  in_set <- unlist(lapply(fit$re_sets, `[[`, "blocks"))
  units <- c(lapply(fit$re_sets, function(set) list(blocks = set$blocks, cov = set$covariance_names)),
             lapply(setdiff(seq_along(fit$re), in_set), function(b) list(blocks = b, cov = character(0))))
  q <- sum(vapply(fit$re, `[[`, 0L, "size"))
  start <- 0L
  out <- list()
  for (unit in units) {
    fresh <- unique(unlist(lapply(unit$blocks, function(b) named[[b]][which(positions[[b]] == 0L)])))
    if (!length(fresh)) next
    first <- fit$re[[unit$blocks[1L]]]
    unit$names <- fresh
    unit$var <- vapply(fit$re[unit$blocks], `[[`, "", "variance_name")
    unit$start <- start
    unit$conditional <- new_level_conditional(first$levels, fresh, relatives[[first$group]], first$group)
    for (k in seq_along(unit$blocks)) {
      b <- unit$blocks[k]
      term <- fit$re[[b]]
      new <- which(positions[[b]] == 0L)
      positions[[b]][new] <- q - term$first + 1L + start + (k - 1L) * length(fresh) +
        match(named[[b]][new], fresh)
    }
    start <- start + length(unit$blocks) * length(fresh)
    out <- c(out, list(unit))
  }
  list(positions = positions, units = out)
}

# The effects of new levels given the fit's levels' effects u_old, per
# trait of a unit: mean H u_old and covariance S (x) Sigma, with H and S
# from the precision P of the joint relationship of the fit's levels and
# the others (the conditional of a Gaussian given part of it: H = -P_xx^-1
# P_xo and S = P_xx^-1 over the levels x that are not the fit's, read at
# the new ones); for a pedigree, a new animal with both parents in the fit
# has mean (u_sire + u_dam) / 2 and its Mendelian sampling variance, half
# of Sigma's when the parents are not inbred.  Without a relationship, or
# for a new level that it lacks, the level is unrelated: mean 0 and
# covariance Sigma.  Returns H (new x old, NULL for all unrelated) and `root`,
# the upper Cholesky factor of S.
new_level_conditional <- function(old, fresh, P, group) {
  if (is.null(P)) return(list(H = NULL, root = diag(length(fresh))))
  ids <- rownames(P)
  if (is.null(ids)) {
    stop(sprintf("The relationship of '%s' given for new levels needs the levels as its row names.", group),
         call. = FALSE)
  }
  absent <- setdiff(old, ids)
  if (length(absent)) {
    stop(sprintf(paste("The relationship of '%s' given for new levels must hold every level of the fit",
                       "(and the new ones); it lacks %d of them ('%s', ...)."),
                 group, length(absent), absent[1L]), call. = FALSE)
  }
  x <- setdiff(ids, old)
  related <- fresh[fresh %in% x]
  H <- Matrix::Matrix(0, length(fresh), length(old), sparse = TRUE)
  S <- diag(length(fresh))
  if (length(related)) {
    Pxx <- as.matrix(P[x, x, drop = FALSE])
    Sx <- solve(Pxx)
    Hx <- -Sx %*% as.matrix(P[x, old, drop = FALSE])
    at <- match(related, fresh)
    H[at, ] <- Hx[match(related, x), , drop = FALSE]
    S[at, at] <- Sx[match(related, x), match(related, x)]
  }
  list(H = H, root = chol(S))
}

# The draws of the new levels' effects of one draw: for every unit, Z ~
# N(0, I) of (new levels x blocks), H U_old + root' Z chol(Sigma), U_old
# the fit's levels' effects (columns by block), laid out as mt_new_levels()
# places them.
mt_new_effects <- function(fit, units, draw, u) {
  unlist(lapply(units, function(unit) {
    d <- length(unit$blocks)
    S <- diag(draw[unit$var], d)
    if (d > 1L) {
      pairs <- utils::combn(d, 2L)
      S[t(pairs)] <- S[t(pairs[2:1, , drop = FALSE])] <- draw[unit$cov]
    }
    z <- matrix(stats::rnorm(length(unit$names) * d), length(unit$names), d)
    e <- crossprod(unit$conditional$root, z) %*% chol(S)
    if (!is.null(unit$conditional$H)) {
      old <- vapply(fit$re[unit$blocks], function(term) u[term$first:term$last], double(fit$re[[unit$blocks[1L]]]$size))
      e <- e + as.matrix(unit$conditional$H %*% matrix(old, ncol = d))
    }
    as.vector(e)
  }))
}

# Applies f(eta, R, tau, k) to every draw that a method uses, k the draw's
# position among them; an f of five arguments gets the draw's itself too
# (its links: mt_draw_links(), mt_draw_mixing()).
mt_each_draw <- function(fit, design, f) {
  m <- posterior_matrix(fit)
  rows <- mt_draw_rows(fit, design)
  u <- if (length(design$positions)) do.call(rbind, fit$ranef)
  for (k in seq_along(rows)) {
    draw <- m[rows[k], ]
    uk <- if (!is.null(u)) u[k, ]
    if (length(design$new_levels)) uk <- c(uk, mt_new_effects(fit, design$new_levels, draw, uk))
    eta <- mt_predictor(fit, design, draw[fit$beta_names], uk)
    if (length(formals(f)) >= 5L) {
      f(eta, mt_residual_matrix(fit, draw), mt_thresholds(fit, draw), k, draw)
    } else {
      f(eta, mt_residual_matrix(fit, draw), mt_thresholds(fit, draw), k)
    }
  }
  rows
}

# With `newdata`, the log-probability of each new row's records (its
# responses, NA where missing; NA for a row without any), from the same
# draws and random effects of seen levels as predict().
#' @export
log_lik.ordinal_mcmc_mt <- function(object, newdata = NULL, re_form = NULL, ...) {
  design <- mt_design(object, newdata, brms_re_formula(re_form, ...), refuse_new = "log_lik()")
  obs <- object$observations
  if (!is.null(newdata)) obs <- mt_newdata_records(object, obs, newdata)
  rows <- mt_draw_rows(object, design)
  out <- matrix(NA_real_, length(rows), design$n)
  mt_each_draw(object, design, function(eta, R, tau, k, draw) {
    out[k, ] <<- log(record_probabilities(obs, eta, R, tau, mt_draw_mixing(object, draw),
                                          draw_row_extra(object, draw, design$extra)))
  })
  if (!is.null(newdata)) out[, !Reduce(`|`, lapply(obs$y, function(v) !is.na(v)))] <- NA
  out
}

# The fit's observations with the records of `newdata` in place of its own:
# each trait's category codes or values, NA where missing, and a censored
# trait's status codes.
mt_newdata_records <- function(fit, obs, newdata) {
  for (t in seq_along(obs$traits)) {
    trait <- obs$traits[t]
    response <- trait_response(fit$formula[[t]])
    cens <- censoring_term(fit$formula[[t]])
    absent <- setdiff(all.vars(response), names(newdata))
    if (length(absent)) {
      stop(sprintf(paste("log_lik() of `newdata` needs each row's records: `newdata` lacks the",
                         "response '%s'; give it as a column (NA where a record is missing)."),
                   trait), call. = FALSE)
    }
    if (!is.null(cens) && length(setdiff(all.vars(cens$status), names(newdata)))) {
      stop(sprintf(paste("log_lik() of `newdata` needs the censoring status `%s` of trait '%s';",
                         "give it as a column (\"none\", \"right\" or \"left\")."),
                   paste(deparse(cens$status), collapse = ""), trait), call. = FALSE)
    }
    v <- eval(response, newdata, environment(fit$formula[[t]]))
    status <- if (!is.null(cens)) eval(cens$status, newdata, environment(fit$formula[[t]]))
    records <- trait_models_of(obs)[[t]]$newdata_records(fit, t, v, status)
    obs$y[[t]] <- records$y
    if (!is.null(records$censoring)) obs$censoring[[trait]] <- records$censoring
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
                                    type = c("response", "link"), pedigree = NULL, ainv = NULL, ...) {
  type <- prediction_type(type, c("response", "link"), multi_trait = TRUE)
  design <- mt_design(object, newdata, brms_re_formula(re_form, ...), mt_relatives(object, pedigree, ainv))
  obs <- object$observations
  sums <- lapply(seq_along(obs$traits), function(t) {
    if (type == "response" && !is.na(obs$K_trait[[t]])) matrix(0, design$n, obs$K_trait[[t]])
    else double(design$n)
  })
  rows <- mt_each_draw(object, design, function(eta, R, tau, k, draw) {
    m <- matrix(unlist(draw), 1L, dimnames = list(NULL, names(draw)))
    for (t in seq_along(obs$traits)) {
      sums[[t]] <<- sums[[t]] + if (type == "response") {
        e <- mt_trait_expectation(object, obs$traits[t], matrix(eta[, t], 1L), m, design$extra)
        if (length(dim(e)) == 3L) matrix(e, dim(e)[2L], dim(e)[3L]) else as.vector(e)
      } else {
        eta[, t]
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
posterior_predict.ordinal_mcmc_mt <- function(object, newdata = NULL, re_form = NULL, pedigree = NULL,
                                              ainv = NULL, ...) {
  design <- mt_design(object, newdata, brms_re_formula(re_form, ...), mt_relatives(object, pedigree, ainv))
  obs <- object$observations
  nt <- length(obs$traits)
  tm <- trait_models_of(obs)
  rows <- mt_draw_rows(object, design)
  out <- lapply(seq_len(nt), function(t) matrix(NA_real_, length(rows), design$n))
  mt_each_draw(object, design, function(eta, R, tau, k, draw) {
    e <- matrix(stats::rnorm(design$n * nt), design$n) %*% chol(R)
    # a trait with mixing weights: its residual is the scaled one over
    # sqrt(lambda), lambda drawn from the link's mixing distribution
    links <- mt_draw_links(object, draw)
    for (t in seq_len(nt)) {
      mixing <- links[[t]]$mixing
      if (!is.null(mixing)) e[, t] <- e[, t] / sqrt(mixing$prior_draw(design$n, links[[t]]$df))
    }
    m <- matrix(unlist(draw), 1L, dimnames = list(NULL, names(draw)))
    for (t in seq_len(nt)) {
      out[[t]][k, ] <<- tm[[t]]$replicate(object, t, eta[, t], e[, t], tau, m, design$extra)
    }
  })
  out <- lapply(seq_len(nt), function(t) tm[[t]]$replicates_as(object, t, out[[t]]))
  stats::setNames(out, obs$traits)
}

# Each trait's latent-scale residuals, posterior means over the draws: a
# Gaussian record less its expected value, an ordinal record's residual of
# its liability (marginally N(eta, 1)) truncated to its category, and a
# censored record's likewise (marginally N(eta, R_tt)) truncated to its
# interval; NA for a missing record.  A list by trait.
#' @export
residuals.ordinal_mcmc_mt <- function(object, ...) {
  refuse_newdata("residuals()", "the residuals of new rows need their records: see log_lik(fit, newdata = ...).", ...)
  design <- mt_design(object)
  obs <- object$observations
  sums <- lapply(obs$traits, function(t) double(design$n))
  tm <- trait_models_of(obs)
  rows <- mt_each_draw(object, design, function(eta, R, tau, k, draw) {
    links <- mt_draw_links(object, draw)
    m <- matrix(unlist(draw), 1L, dimnames = list(NULL, names(draw)))
    for (t in seq_along(obs$traits)) {
      link <- if (is.null(links[[t]])) normal_link(1) else links[[t]]
      sums[[t]] <<- sums[[t]] + tm[[t]]$latent_residual(object, t, obs$y[[t]], eta[, t], R, tau, link, m,
                                                        design$extra)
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
