# Nominal and scale effects of the traits of a multi-trait model.  Each
# trait has parts of its own (nominal_scale_parts(), on the model's rows):
# an ordinal trait's nominal effects move its thresholds row by row,
#   T_it,k = tau_t,k + N_it gamma_t,k,
# and the scale effects of any trait multiply its residual by
#   s_it = exp(S_it delta_t).
# Row i's residuals are then N(0, S_i D_i^-1/2 R D_i^-1/2 S_i), S_i =
# diag(s_i), D_i the row's mixing weights: the scales join the weights in
# the rows' residual weights D_i S_i^-2 (residual_row_weights()), so R
# stays the covariance of the scaled residuals, an ordinal trait's
# residual sd is its link's times s_it, and a Gaussian trait's residual
# variance R_tt s_it^2 (heterogeneous residual variances).
#
# The chain state keeps, by trait (NULL for a trait without), gamma as a
# p_N x (K - 1) matrix (`nominal`), delta (`delta`) and the proposals of
# their steps (`ns_prop`); `scale_sd` is the n x T matrix of the s_it (1
# for a trait without scale effects), NULL when no trait has them.

# The `nominal` and `scale` formulas by trait: one formula applies to
# every trait (the nominal one, once the families are known, to every
# ordinal trait), a list named by traits to those it names.
trait_extra_formulas <- function(nominal, scale, traits) {
  listed <- paste(traits, collapse = ", ")
  by_trait <- function(given, what) {
    out <- stats::setNames(vector("list", length(traits)), traits)
    if (is.null(given)) return(list(formulas = out, all = FALSE))
    if (inherits(given, "formula")) {
      check_extra_formula(given, what)
      for (t in traits) out[t] <- list(given)
      return(list(formulas = out, all = TRUE))
    }
    if (!is.list(given) || is.null(names(given)) || any(!nzchar(names(given))) ||
        anyDuplicated(names(given))) {
      stop_arg(what, sprintf("a one-sided formula for every trait, or a list of them named by the traits (%s)",
                             listed), given)
    }
    unknown <- setdiff(names(given), traits)
    if (length(unknown)) {
      stop_arg(what, sprintf("a list named by the traits (%s)", listed),
               given = sprintf("an entry '%s'", unknown[1L]))
    }
    for (t in names(given)) {
      if (is.null(given[[t]])) next
      check_extra_formula(given[[t]], sprintf("%s$%s", what, t))
      out[t] <- list(given[[t]])
    }
    list(formulas = out, all = FALSE)
  }
  nominal <- by_trait(nominal, "nominal")
  scale <- by_trait(scale, "scale")
  list(nominal = nominal$formulas, scale = scale$formulas, nominal_all = nominal$all)
}

# The nominal formulas of the ordinal traits only: a formula given for
# every trait leaves the Gaussian ones out, one given by name for a
# Gaussian trait is refused (its scale effects are what varies its
# distribution by group).
trait_extra_families <- function(extra, family) {
  gaussian <- names(family)[family != "ordinal"]
  if (extra$nominal_all && all(family != "ordinal")) {
    stop("`nominal` moves the thresholds of ordinal traits, and the model has none.", call. = FALSE)
  }
  for (t in gaussian) {
    if (is.null(extra$nominal[[t]])) next
    if (!extra$nominal_all) {
      stop(sprintf(paste("`nominal` names the Gaussian trait '%s', which has no thresholds; give nominal",
                         "effects for ordinal traits, and a Gaussian trait's residual sd by group with",
                         "`scale = list(%s = ~ ...)`."), t, name_in_code(t)), call. = FALSE)
    }
    extra$nominal[t] <- list(NULL)
  }
  extra
}

# Each trait's nominal and scale parts on its frame (the model's rows), the
# draws' names prefixed by the trait: `ease:2|3:parity2`, `scale:weight:herdB`.
trait_extra_parts <- function(extra, frames, terms, X, levels, traits) {
  parts <- lapply(traits, function(t) {
    if (is.null(extra$nominal[[t]]) && is.null(extra$scale[[t]])) return(list(nominal = NULL, scale = NULL))
    p <- nominal_scale_parts(extra$nominal[[t]], extra$scale[[t]], frames[[t]], X[[t]],
                             attr(terms[[t]], "term.labels"), levels[[t]])
    if (!is.null(p$nominal)) p$nominal$names <- paste0(t, ":", p$nominal$names)
    if (!is.null(p$scale)) p$scale$names <- paste0("scale:", t, ":", p$scale$columns)
    p
  })
  list(nominal = stats::setNames(lapply(parts, `[[`, "nominal"), traits),
       scale = stats::setNames(lapply(parts, `[[`, "scale"), traits))
}

has_trait_extra <- function(model) {
  !all(vapply(c(model$trait_nominal, model$trait_scale), is.null, TRUE))
}

has_trait_scale <- function(model) !all(vapply(model$trait_scale, is.null, TRUE))

# The names of the draws of every trait's nominal effects, then every
# trait's scale effects: the order the record keeps them in after the
# thresholds (threshold_parameters()).
trait_extra_names <- function(model) {
  as.character(c(unlist(lapply(model$trait_nominal, `[[`, "names")),
                 unlist(lapply(model$trait_scale, `[[`, "names"))))
}

# The threshold model the chain code asks of a multi-trait model: what a
# snapshot's nominal and scale effects must look like, and the scale
# factors formed again from delta when a state is restored.  `common` when
# no trait has either.
multi_trait_thresholds <- function(model) {
  fits_by_trait <- function(values, parts, size) {
    if (all(vapply(parts, is.null, TRUE))) return(is.null(values))
    is.list(values) && length(values) == length(parts) &&
      all(vapply(seq_along(parts), function(t) {
        if (is.null(parts[[t]])) is.null(values[[t]]) else size(values[[t]], t)
      }, TRUE))
  }
  list(bounds = list(kind = "traits", fits = function(state, model) {
         fits_by_trait(state$nominal, model$trait_nominal, function(g, t) {
           is.double(g) && identical(dim(g), c(ncol(model$trait_nominal[[t]]$X), model$K_trait[[t]] - 1L))
         })
       }),
       scale = list(kind = "traits", fits = function(state, model) {
         fits_by_trait(state$delta, model$trait_scale, function(d, t) {
           is.double(d) && length(d) == ncol(model$trait_scale[[t]]$X)
         })
       }, restore = function(state, model) {
         state$scale_sd <- trait_scale_factors(model$trait_scale, state$delta, model$n)
         state
       }),
       common = !has_trait_extra(model))
}

# The n x T scale factors s_it = exp(S_it delta_t) of the parts `scale`
# (their designs over n rows) at `delta` (by trait); NULL where no trait
# has scale effects.
trait_scale_factors <- function(scale, delta, n) {
  if (all(vapply(scale, is.null, TRUE))) return(NULL)
  s <- matrix(1, n, length(scale))
  for (t in which(!vapply(scale, is.null, TRUE))) s[, t] <- exp(as.vector(scale[[t]]$X %*% delta[[t]]))
  s
}

# A trait's single-trait view of its nominal and scale effects (the
# observed rows of its designs), which the single-trait threshold moves
# read; `view` the trait's view of prepare_multi_trait().
trait_extra_view <- function(view, model, t) {
  obs <- model$observed[[t]]
  nom <- model$trait_nominal[[t]]
  sc <- model$trait_scale[[t]]
  view$thresholds <- threshold_model(nom, sc)
  if (!is.null(nom)) {
    view$nominal <- list(X = nom$X[obs, , drop = FALSE])
    view$nominal$Xt <- t(view$nominal$X)
    # the view's theta is the trait's intercept alone
    view$intercept <- if (!is.na(model$intercept[[t]])) 1L else NA_integer_
    view$sampler$nominal_blocks <- nominal_blocks(view)
    view$sampler$beta_prec <- beta_precision(model$priors)
  }
  if (!is.null(sc)) view$scale <- list(X = sc$X[obs, , drop = FALSE])
  view
}

# The nominal and scale effects a chain starts from (0) and their proposals.
trait_extra_start <- function(model, burnin) {
  if (!has_trait_extra(model)) return(list())
  nt <- length(model$traits)
  props <- lapply(seq_len(nt), function(t) {
    nom <- model$trait_nominal[[t]]
    sc <- model$trait_scale[[t]]
    if (is.null(nom) && is.null(sc)) return(NULL)
    obs <- model$observed[[t]]
    view <- model$views[[t]]
    if (is.null(view)) view <- list(y = integer(0), K = 1L, intercept = NA_integer_)
    view$n <- length(obs)
    view$link <- list(spread = 1)
    view$nominal <- if (!is.null(nom)) list(X = nom$X[obs, , drop = FALSE])
    view$scale <- if (!is.null(sc)) list(X = sc$X[obs, , drop = FALSE])
    prop <- nominal_scale_proposals(view)
    # the trait's scale step adapts its proposal over the burn-in
    if (!is.null(prop$scale)) prop$scale$until <- burnin
    prop
  })
  delta <- lapply(model$trait_scale, function(sc) if (!is.null(sc)) double(ncol(sc$X)))
  list(nominal = lapply(seq_len(nt), function(t) {
         nom <- model$trait_nominal[[t]]
         if (!is.null(nom)) matrix(0, ncol(nom$X), model$K_trait[[t]] - 1L)
       }),
       delta = delta, scale_sd = trait_scale_factors(model$trait_scale, delta, model$n),
       ns_prop = props)
}

# Each row's thresholds tau_k + N_i gamma_k, (K - 1) x rows, `N` the rows'
# nominal design.
row_thresholds <- function(tau_t, gamma, N) crossprod(gamma, t(N)) + tau_t

# The rows' bounds (lo, hi] of their categories of ordinal trait t on the
# liability scale, under the trait's thresholds `tau_t` and nominal
# effects `gamma` (NULL for none); `N` the nominal design of the rows.
trait_category_bounds <- function(y, tau_t, gamma = NULL, N = NULL) {
  if (is.null(gamma)) {
    cut <- c(-Inf, tau_t, Inf)
    return(list(lo = cut[y], hi = cut[y + 1L]))
  }
  rows <- seq_along(y)
  cut <- rbind(-Inf, row_thresholds(tau_t, gamma, N), Inf)
  list(lo = cut[cbind(y, rows)], hi = cut[cbind(y + 1L, rows)])
}

# The scale effects delta_t of trait t, with the trait's liabilities (its
# ordinal and censored records' and its missing records') integrated out:
# given the other traits' scaled residuals, the trait's residual in row i
# is s_i (c_i + sigma_i e), e ~ N(0, 1), c_i = c'eps_-t / sqrt(lambda_i),
# sigma_i^2 = v / lambda_i (residual_conditionals()), so an interval record
# has the probability Phi(hi' / s_i - c') - Phi(lo' / s_i - c'), the
# bounds less eta over sigma_i and c' = c_i / sigma_i, and a Gaussian
# record the density of its residual.  The other traits' residuals do not
# depend on delta_t.  Symmetric random-walk steps (the proposal adapting
# over the burn-in), so it runs just before the trait's liabilities are
# drawn again.
trait_scale_step <- function(state, model, t, cond, steps = scale_steps) {
  rows <- model$observed[[t]]
  X <- model$trait_scale[[t]]$X[rows, , drop = FALSE]
  lam <- if (!is.null(state$lambda)) state$lambda[rows, t] else 1
  sigma <- sqrt(cond$var / lam)
  shift <- double(length(rows))
  if (length(model$traits) > 1L) {
    D <- residual_row_weights(state)[rows, -t, drop = FALSE]
    E <- sqrt(D) * (state$z[rows, -t, drop = FALSE] - state$eta[rows, -t, drop = FALSE])
    shift <- as.vector(E %*% cond$coef) / sqrt(cond$var)
  }
  eta <- state$eta[rows, t]
  lo <- hi <- model$y[[t]][rows]
  tm <- model$trait_models[[t]]
  interval <- tm$record_kinds(model, t)[rows] == 2L
  if (any(interval)) {
    b <- tm$interval_bounds(model, t, rows[interval], state$tau, state$nominal[[t]])
    lo[interval] <- b$lo
    hi[interval] <- b$hi
  }
  lo <- (lo - eta) / sigma
  hi <- (hi - eta) / sigma
  point <- !interval
  log_lik <- function(s) {
    a <- hi[interval] / s[interval] - shift[interval]
    b <- lo[interval] / s[interval] - shift[interval]
    # each interval measured on its side of 0
    above <- b > 0
    p <- ifelse(above, stats::pnorm(-b) - stats::pnorm(-a), stats::pnorm(a) - stats::pnorm(b))
    r <- lo[point] / s[point] - shift[point]
    sum(log(p)) - sum(log(s[point])) - sum(r * r) / 2
  }
  prop <- state$ns_prop[[t]]$scale
  walk <- scale_effect_steps(state$delta[[t]], function(d) exp(as.vector(X %*% d)), log_lik, prop,
                             beta_precision(model$priors), state$iteration, prop$until, steps)
  state$ns_prop[[t]]$scale <- walk$prop
  state$delta[[t]] <- walk$delta
  state$scale_sd[, t] <- exp(as.vector(model$trait_scale[[t]]$X %*% walk$delta))
  state
}

# What the rows' probabilities need of the traits' nominal and scale
# effects: gamma by trait, the nominal designs of the rows (`N`, by trait)
# and the n x T scale factors; NULL without either.
row_extra <- function(model, nominal, scale_sd, N = lapply(model$trait_nominal, `[[`, "X")) {
  if (is.null(nominal) && is.null(scale_sd)) return(NULL)
  list(nominal = nominal, N = N, scale_sd = scale_sd)
}

# The records of the rows on the scale of their scaled residuals: each
# trait with scale effects has its linear predictor, records and bounds
# divided by s_it, and an ordinal trait with nominal or scale effects the
# thresholds of each row (`row_cuts`, (K + 1) x n with -Inf and Inf), so
# that the rows' residuals have R for covariance (given the mixing
# weights).  `log_jacobian` is each row's sum of log s_it over its
# uncensored Gaussian records, whose densities the division changes.
standardized_records <- function(model, eta, tau, extra) {
  n <- model$n
  log_jacobian <- double(n)
  model$row_cuts <- vector("list", length(model$traits))
  for (t in seq_along(model$traits)) {
    gamma <- extra$nominal[[t]]
    s <- if (!is.null(extra$scale_sd)) extra$scale_sd[, t]
    if (!is.null(s) && all(s == 1)) s <- NULL
    if (is.null(gamma) && is.null(s)) next
    if (model$family[[t]] == "ordinal") {
      tau_t <- tau[model$tau_cols[[model$traits[t]]]]
      inner <- if (is.null(gamma)) matrix(tau_t, length(tau_t), n) else row_thresholds(tau_t, gamma, extra$N[[t]])
      cut <- rbind(-Inf, inner, Inf)
      if (!is.null(s)) cut <- cut / rep(s, each = nrow(cut))
      model$row_cuts[[t]] <- cut
    } else {
      model$y[[t]] <- model$y[[t]] / s
      codes <- trait_censoring(model, t)
      point <- !is.na(model$y[[t]]) & (if (is.null(codes)) TRUE else is.na(codes) | codes == 0L)
      log_jacobian[point] <- log_jacobian[point] + log(s[point])
    }
    if (!is.null(s)) eta[, t] <- eta[, t] / s
  }
  list(model = model, eta = eta, log_jacobian = log_jacobian)
}

# ---- the methods' view of a fit's traits ----

# The nominal and scale designs of every trait for rows of a method: the
# fit's own (NULL `newdata`) or those of `newdata`, by trait (NULL for a
# trait without).
trait_extra_designs <- function(obs, newdata = NULL) {
  design_of <- function(part) {
    if (is.null(part)) return(NULL)
    if (is.null(newdata)) part$X else extra_new_design(part, newdata)
  }
  list(nominal = lapply(obs$trait_nominal, design_of), scale = lapply(obs$trait_scale, design_of))
}

# Trait t of a multi-trait fit as a single-trait fit's threshold side, for
# draw_cuts(): its levels, its threshold, nominal and scale draws under
# the names of a single-trait fit (`columns`, the fit's names by the
# view's), and its nominal and scale parts.
trait_threshold_view <- function(fit, t) {
  trait <- fit$traits[t]
  obs <- fit$observations
  free <- fit$threshold_names[startsWith(fit$threshold_names, paste0(trait, ":"))]
  nom <- obs$trait_nominal[[t]]
  sc <- obs$trait_scale[[t]]
  view <- list(levels = fit$levels[[trait]], nominal = nom, scale = sc,
               threshold_names = substring(free, nchar(trait) + 2L),
               nominal_names = if (!is.null(nom)) substring(nom$names, nchar(trait) + 2L),
               scale_names = if (!is.null(sc)) paste0("scale:", sc$columns))
  view$columns <- stats::setNames(c(free, nom$names, sc$names),
                                  c(view$threshold_names, view$nominal_names, view$scale_names))
  view
}

# Ordinal trait t's category bounds at the draws `m` (rows of
# posterior_matrix()) for rows with designs `designs`
# (trait_extra_designs()), less the linear predictor `eta` (draws x rows),
# on the scale of the link's residual: draw_cuts() of the trait's view,
# the draws at which a row's thresholds cross marked.
trait_draw_cuts <- function(fit, t, m, designs, eta) {
  view <- trait_threshold_view(fit, t)
  mt <- m[, view$columns, drop = FALSE]
  colnames(mt) <- names(view$columns)
  design <- list(nominal = designs$nominal[[t]], scale = designs$scale[[t]], own = FALSE)
  draw_cuts(view, mt, design, seq_len(ncol(eta)), eta)
}

# Trait t's scale factors exp(S delta) at the draws `m` (draws x rows),
# NULL for a trait without scale effects.
trait_draw_scales <- function(fit, t, m, designs) {
  sc <- fit$observations$trait_scale[[t]]
  if (is.null(sc)) return(NULL)
  exp(m[, sc$names, drop = FALSE] %*% t(designs$scale[[t]]))
}

# The rows' nominal and scale effects at one draw (a named row of the
# draws), as record_probabilities() takes them (row_extra()); NULL for a
# fit without.  `designs`: mt_design()'s, with the number of rows `n`.
draw_row_extra <- function(fit, draw, designs) {
  obs <- fit$observations
  if (!has_trait_extra(obs)) return(NULL)
  m <- matrix(unlist(draw), 1L, dimnames = list(NULL, names(draw)))
  nominal <- lapply(seq_along(obs$traits), function(t) {
    nom <- obs$trait_nominal[[t]]
    if (is.null(nom)) return(NULL)
    K <- obs$K_trait[[t]]
    t(matrix(m[, nom$names], K - 1L, length(nom$columns)))
  })
  scale_sd <- NULL
  if (has_trait_scale(obs)) {
    scale_sd <- matrix(1, designs$n, length(obs$traits))
    for (t in which(!vapply(obs$trait_scale, is.null, TRUE))) {
      scale_sd[, t] <- as.vector(trait_draw_scales(fit, t, m, designs))
    }
  }
  row_extra(obs, nominal, scale_sd, designs$nominal)
}

trait_has_extra <- function(obs, t) !is.null(obs$trait_nominal[[t]]) || !is.null(obs$trait_scale[[t]])
