# The links of the ordinal traits of a multi-trait model.  Each ordinal
# trait has its link (R/links.R): normal (probit), logit or t.  The logit
# and t links are scale mixtures of normals, and in a model of several
# traits the residual vector of row i is
#   e_i ~ N(0, D_i^-1/2 R D_i^-1/2),  D_i = diag(lambda_i1, ..., lambda_iT),
# lambda_it the mixing weight of trait t (1 for a probit or Gaussian trait)
# drawn from its link's mixing distribution.  The scaled residuals s_it =
# sqrt(lambda_it) e_it are N(0, R) given the weights, so each trait's
# marginal residual is its link's distribution (R_tt = 1 for an ordinal
# trait) and the correlations are those of the normal core.  Given the
# weights every move of the normal core runs on the scaled residuals; the
# state's `lambda` is the n x T matrix of weights (NULL when no trait has
# any).

# Each trait's link from the call's `link` and `df`: one link for every
# ordinal trait, or a named vector (or list) naming some traits' links,
# the others probit; `df` one value for every t trait or named by trait.
# NULL for a Gaussian trait.
multi_trait_links <- function(link, df, traits, family) {
  ordinal <- traits[family == "ordinal"]
  if (is.null(link)) link <- "normal"
  if (is.list(link)) link <- unlist(link)
  if (!is.character(link) || !length(link) || anyNA(link)) {
    stop_arg("link", paste('"normal", "logit" or "t", or a named vector of them by ordinal trait',
                           '(`link = c(ease = "logit")`)'), link)
  }
  if (!length(ordinal) && !all(vapply(link, link_name, "") == "normal")) {
    stop(sprintf(paste("`link = %s` is the link of ordinal traits, and this model has none (its traits",
                       "are Gaussian or censored, with normal residuals): leave `link` out."),
                 paste(deparse(link), collapse = "")), call. = FALSE)
  }
  given <- if (is.null(names(link))) {
    if (length(link) != 1L) {
      stop(sprintf(paste("`link` has %d unnamed entries: give one link for every ordinal trait, or",
                         "name the traits (`link = c(%s = \"logit\")`)."), length(link),
                   name_in_code(ordinal[1L])), call. = FALSE)
    }
    stats::setNames(rep(link, length(ordinal)), ordinal)
  } else {
    bad <- setdiff(names(link), ordinal)
    if (length(bad) || any(names(link) == "") || anyDuplicated(names(link))) {
      what <- if (any(names(link) == "")) "an unnamed entry" else
        if (anyDuplicated(names(link))) sprintf("'%s' twice", names(link)[anyDuplicated(names(link))]) else
        sprintf("'%s', which is %s", bad[1L], if (bad[1L] %in% traits) "a Gaussian trait" else "no trait")
      stop(sprintf("`link` names the ordinal traits (%s); it has %s.",
                   paste0("'", ordinal, "'", collapse = ", "), what), call. = FALSE)
    }
    out <- stats::setNames(rep("normal", length(ordinal)), ordinal)
    out[names(link)] <- link
    out
  }
  given[] <- vapply(given, link_name, "")
  t_traits <- names(given)[given == "t"]
  df_of <- trait_df(df, t_traits)
  out <- stats::setNames(vector("list", length(traits)), traits)
  for (t in ordinal) out[[t]] <- make_link(given[[t]], df_of[[t]], 1)
  out
}

# The df of each t trait: `df` one value, or a named vector or list by t trait.
trait_df <- function(df, t_traits) {
  if (!length(t_traits)) return(list())
  if (is.null(df) || identical(df, "estimate") || is.null(names(df))) {
    if (!is.null(df) && length(df) != 1L) {
      stop(sprintf("`df` has %d unnamed values: give one df for every t trait, or name the traits (`df = c(%s = 4)`).",
                   length(df), name_in_code(t_traits[1L])), call. = FALSE)
    }
    v <- check_df(df)
    return(stats::setNames(rep(list(v), length(t_traits)), t_traits))
  }
  df <- as.list(df)
  bad <- setdiff(names(df), t_traits)
  if (length(bad)) {
    stop(sprintf("`df` names the traits under the t link (%s); it has '%s'.",
                 paste0("'", t_traits, "'", collapse = ", "), bad[1L]), call. = FALSE)
  }
  absent <- setdiff(t_traits, names(df))
  if (length(absent)) {
    stop(sprintf("`df` names some t traits but not '%s': give the df of every trait under the t link.",
                 absent[1L]), call. = FALSE)
  }
  lapply(df[t_traits], function(v) {
    tryCatch(check_df(v), error = function(e) {
      stop(sprintf("The df of a t trait: %s", conditionMessage(e)), call. = FALSE)
    })
  })
}

# The traits with mixing weights, and the names of the links' estimated
# parameters in the draws: trait `ease`'s df is `ease:df`.
mixing_traits <- function(model) {
  which(vapply(model$trait_links, function(l) !is.null(l$mixing), TRUE))
}

trait_link_parameter_names <- function(trait_links) {
  unlist(lapply(names(trait_links), function(t) {
    nm <- link_parameter_names(trait_links[[t]])
    if (length(nm)) paste0(t, ":", nm)
  }), use.names = FALSE)
}

trait_link_parameter_start <- function(trait_links) {
  start <- unlist(lapply(trait_links, function(l) l$parameters$start), use.names = FALSE)
  stats::setNames(as.double(start), trait_link_parameter_names(trait_links))
}

# Trait t's df: fixed, or the state's (a named vector of parameters).
trait_df_now <- function(model, t, link_par) {
  link <- model$trait_links[[t]]
  if (!is.null(link$df)) return(link$df)
  if (is.null(link$parameters)) return(NA_real_)
  link_par[[paste0(model$traits[t], ":df")]]
}

# The n x T matrix of weights a chain starts from (1 for a trait without).
mixing_start <- function(model) {
  L <- matrix(1, model$n, length(model$traits))
  for (t in mixing_traits(model)) L[, t] <- model$trait_links[[t]]$mixing$start(model$n)
  L
}

# The scaled residuals sqrt(D) (z - eta), D the rows' weights
# (residual_row_weights()).
scaled_residuals <- function(state) {
  E <- state$z - state$eta
  D <- residual_row_weights(state)
  if (is.null(D)) E else sqrt(D) * E
}

# The mixing weights of each trait t with a logit or t link given the
# residuals.  With the other traits' scaled residuals s_-t fixed, the
# residual e of trait t in a row has the conditional of R given them,
# sqrt(lambda) e | s_-t ~ N(c's_-t, v), so the weight's full conditional is
#   p(lambda) lambda^1/2 exp(-lambda e^2 / (2 v) + sqrt(lambda) e b),
#   b = c's_-t / v,
# not conjugate when the residuals are correlated.  Its first part is the
# single-trait conditional given the unit-scale residual e / sqrt(v)
# (gamma for the t link, the logistic mixing's exact draw for the logit
# link), which is the proposal of `steps` independence Metropolis-Hastings
# steps, each accepted with exp(e b (sqrt(lambda') - sqrt(lambda))), for all
# rows at once.
mt_move_weights <- function(state, model, steps = 3L) {
  if (is.null(state$lambda)) state$lambda <- mixing_start(model)
  cond <- residual_conditionals(state$R)
  for (t in mixing_traits(model)) {
    mixing <- model$trait_links[[t]]$mixing
    df <- trait_df_now(model, t, state$link_par)
    r <- weight_likelihood_terms(state, t, cond[[t]])
    state$lambda[, t] <- correlated_weights(state$lambda[, t], r$e, r$b, r$v, df, mixing, steps)
  }
  state
}

correlated_weights <- function(lambda, e, b, v, df, mixing, steps) {
  r <- e / sqrt(v)
  eb <- e * b
  for (k in seq_len(steps)) {
    proposal <- mixing$given(r, df)
    log_ratio <- eb * (sqrt(proposal) - sqrt(lambda))
    take <- log(stats::runif(length(lambda))) < log_ratio
    lambda[take] <- proposal[take]
  }
  lambda
}

# The df of each t trait with df = "estimate": first given its weights,
# which are gamma(df / 2, rate df / 2) a priori (slice sampling on log df);
# then with the weights moving along, each held at its quantile u_i under
# df, lambda_i = Q(u_i; df).  The u_i are uniform a priori, so given them
# and the residuals df has the density p(df) prod_i L_i(Q(u_i; df)), L_i
# the weight's likelihood of the weights' move (mt_move_weights()); its
# slice sampling on log df moves df by its spread given the residuals,
# which df given the weights, tied by n weights, does not.
mt_move_link_parameters <- function(state, model) {
  if (is.null(state$lambda)) state$lambda <- mixing_start(model)
  cond <- NULL
  for (t in mixing_traits(model)) {
    link <- model$trait_links[[t]]
    if (is.null(link$parameters)) next
    if (is.null(cond)) cond <- residual_conditionals(state$R)
    name <- paste0(model$traits[t], ":df")
    df <- draw_t_df_given_weights(state$link_par[[name]], state$lambda[, t], link$df_prior)
    r <- weight_likelihood_terms(state, t, cond[[t]])
    held <- draw_t_df_quantiles_held(df, state$lambda[, t], r$e, r$b, r$v, link$df_prior)
    state$link_par[[name]] <- held$df
    state$lambda[, t] <- held$lambda
  }
  state
}

# Of each row: trait t's residual e, b = c's_-t / v and v, the terms of the
# weight's likelihood lambda^1/2 exp(-lambda e^2 / (2 v) + sqrt(lambda) e b).
# A trait with scale effects has e on its link's scale, (z - eta) / s.
weight_likelihood_terms <- function(state, t, cond) {
  e <- state$z[, t] - state$eta[, t]
  if (!is.null(state$scale_sd)) e <- e / state$scale_sd[, t]
  D <- residual_row_weights(state)
  S <- sqrt(D[, -t, drop = FALSE]) * (state$z[, -t, drop = FALSE] - state$eta[, -t, drop = FALSE])
  list(e = e, b = as.vector(S %*% cond$coef) / cond$var, v = cond$var)
}

log_weight_likelihood <- function(lambda, e, b, v) {
  sum(0.5 * log(lambda) - lambda * e * e / (2 * v) + sqrt(lambda) * e * b)
}

# The quantile u of each weight under gamma(df / 2, rate df / 2), kept as
# the log-probability of the tail it is in (so that weights far in the
# upper tail keep their precision), and the weights at those quantiles
# under another df.
gamma_quantiles <- function(lambda, df) {
  upper <- lambda > df / (df - 2 / 3)
  lp <- double(length(lambda))
  lp[!upper] <- stats::pgamma(lambda[!upper], df / 2, rate = df / 2, log.p = TRUE)
  lp[upper] <- stats::pgamma(lambda[upper], df / 2, rate = df / 2, lower.tail = FALSE, log.p = TRUE)
  list(upper = upper, lp = lp)
}

gamma_at_quantiles <- function(u, df) {
  out <- double(length(u$lp))
  out[!u$upper] <- stats::qgamma(u$lp[!u$upper], df / 2, rate = df / 2, log.p = TRUE)
  out[u$upper] <- stats::qgamma(u$lp[u$upper], df / 2, rate = df / 2, lower.tail = FALSE, log.p = TRUE)
  out
}

draw_t_df_quantiles_held <- function(df, lambda, e, b, v, prior) {
  u <- gamma_quantiles(lambda, df)
  log_density <- function(log_df) {
    d <- exp(log_df)
    lp <- log_prior_t_df(d, prior)
    if (!is.finite(lp)) return(lp)
    l <- gamma_at_quantiles(u, d)
    if (!all(l > 0 & is.finite(l))) return(-Inf)
    lp + log_weight_likelihood(l, e, b, v)
  }
  df <- exp(slice_1d(log(df), log_density, width = 1))
  list(df = df, lambda = gamma_at_quantiles(u, df))
}

log_t_df_given_weights <- function(df, lambda, prior) {
  lp <- log_prior_t_df(df, prior)
  if (!is.finite(lp)) return(lp)
  n <- length(lambda)
  h <- df / 2
  lp + n * (h * log(h) - lgamma(h)) + (h - 1) * sum(log(lambda)) - h * sum(lambda)
}

draw_t_df_given_weights <- function(df, lambda, prior) {
  exp(slice_1d(log(df), function(x) log_t_df_given_weights(exp(x), lambda, prior), width = 1))
}

# Quadrature over a link's mixing distribution: its weights lambda_k at
# the quantiles u_k of mixing_rule(), with their quadrature weights
# (summing to 1), and the link's distribution function at `df`; NULL for a
# link without mixing.
mixing_nodes <- function(link, df, rule = mixing_rule()) {
  if (is.null(link) || is.null(link$mixing)) return(NULL)
  at_df <- if (is.null(link$parameters)) link else link$parameters$of_draws(matrix(df, dimnames = list(NULL, "df")))
  coarse <- mixing_rule(12L)
  list(lambda = link$mixing$prior_quantile(rule$u, df), weight = rule$weight, cdf = at_df$cdf,
       coarse = list(lambda = link$mixing$prior_quantile(coarse$u, df), weight = coarse$weight))
}

# The rule over the quantiles u in (0, 1): Gauss-Legendre in s with u =
# c^3, c = (1 - cos(pi s)) / 2, which puts nodes deep into both tails of
# the weights (the small weights make the tails of the residual).  With
# 32 points the mixtures of normals at the nodes give the logistic and t
# distribution functions (df from 1.2 to 1000) to about 2e-7 of the
# tail's probability for |x| <= 6, and 3e-5 out to |x| = 12.  The
# probability of two ordinal records, a product rule, takes 12 points
# (`coarse`), to about 5e-5 (the t link with df 4; 3e-3 in the far tails
# of df near 1).
mixing_rule <- function(m = 32L) {
  gl <- gauss_legendre(m)
  s <- gl$nodes
  c <- (1 - cos(pi * s)) / 2
  list(u = c^3, weight = gl$weights * 3 * c^2 * pi / 2 * sin(pi * s))
}

# The quadrature nodes of every trait's mixing distribution at the links'
# df (`link_par` the estimated ones), NULL where a trait has none (and NULL
# when no trait has any).  The nodes of a link without estimated
# parameters are computed once, into `model$mixing_nodes`.
trait_mixing_nodes <- function(model, link_par) {
  if (!length(mixing_traits(model))) return(NULL)
  lapply(seq_along(model$traits), function(t) {
    link <- model$trait_links[[t]]
    if (is.null(link$parameters) && !is.null(model$mixing_nodes)) return(model$mixing_nodes[[t]])
    mixing_nodes(link, trait_df_now(model, t, link_par))
  })
}

# The quantile function of the logistic residual's precision weight
# 1 / (4 psi^2), psi Kolmogorov-Smirnov distributed: lambda_p = 1 / (4 y^2)
# with K(y) = 1 - p, K the distribution function of psi.
logistic_weight_quantile <- function(p) {
  vapply(p, function(pk) {
    if (pk <= 0) return(0)
    if (pk >= 1) return(Inf)
    f <- function(ly) ks_cdf(exp(ly)) - (1 - pk)
    y <- stats::uniroot(f, c(-5, 3), tol = 1e-13)$root
    1 / (4 * exp(2 * y))
  }, 0)
}

# Distribution function of the Kolmogorov-Smirnov distribution, by the
# series that converges fast on each side of 1.
ks_cdf <- function(y) {
  if (y <= 0) return(0)
  if (y < 1) {
    k <- seq_len(20L)
    sqrt(2 * pi) / y * sum(exp(-(2 * k - 1)^2 * pi^2 / (8 * y * y)))
  } else {
    k <- seq_len(20L)
    1 - 2 * sum((-1)^(k - 1) * exp(-2 * k * k * y * y))
  }
}
