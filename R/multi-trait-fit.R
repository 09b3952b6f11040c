# Multi-trait fits: ordinal_mcmc() with several responses, the fitted
# object and the methods that differ from a single-trait fit's.

# `rows` holds the values of `subset` and `weights` (fit_arguments()),
# `offset` the expression of the call's `offset`, `trait_link` the links
# and df as given.
fit_multi_trait <- function(formula, data, family, settings, priors, ainv, pedigree, call, env,
                            rows = list(), offset = NULL, trait_link = list(), extra = list()) {
  formulas <- multi_trait_formulas(formula, single = single_gaussian_family(family))
  offset <- offset_list(offset, data, env, names(formulas))
  model <- prepare_multi_trait(multi_trait_model(formulas, data, priors = priors, ainv = ainv,
                                                 pedigree = pedigree, family = family, env = env,
                                                 subset = rows$subset, weights = rows$weights,
                                                 offset = offset,
                                                 link = trait_link$link, df = trait_link$df,
                                                 nominal = extra$nominal, scale = extra$scale),
                               solver = settings$solver, tolerance = settings$solver_tolerance)
  note_unused_trait_df(model, isTRUE(trait_link$df_given))
  # each trait's link by name, and the df of the t traits, where some
  # ordinal trait is not probit
  links <- vapply(model$trait_links[model$ordinal], `[[`, "", "name")
  if (any(links != "normal")) {
    settings$link <- links
    settings$df <- lapply(model$trait_links[model$ordinal][links == "t"],
                          function(l) if (is.null(l$parameters)) l$df else "estimate")
  }
  sample_fit(model, settings, call, assemble_multi_trait_fit, width = multi_trait_draws_width(model))
}

# The numbers of one kept draw of a multi-trait fit, as
# assemble_multi_trait_fit() lays them out: every trait's effects, the
# ordinal traits' free thresholds, the variances and covariances, the
# residual (co)variances and the log-likelihood.
multi_trait_draws_width <- function(model) {
  n_cov <- sum(vapply(model$re_sets, function(set) length(set$covariance_names), 0L))
  sum(vapply(model$X, ncol, 0L)) + length(unlist(lapply(model$tau_cols, `[`, -1L))) +
    length(trait_extra_names(model)) + length(model$re) + n_cov + length(model$link$parameters$names) + 1
}

# The record of chain `i` on the sampler's scale, from the fit's draws (the
# inverse of the scaling and the column layout of
# assemble_multi_trait_fit()), for extend().
multi_trait_record <- function(fit, i, final) {
  m <- unclass(fit$draws[[i]])
  attr(m, "mcpar") <- NULL
  sc <- fit$scales
  unscale <- function(cols, by) {
    x <- m[, cols, drop = FALSE]
    if (length(by)) x / rep(by, each = nrow(x)) else x
  }
  extra <- c(as.character(fit$nominal_names), as.character(fit$scale_names))
  tau <- matrix(0, nrow(m), sc$n_tau + length(extra))
  tau[, sc$free_tau] <- m[, fit$threshold_names]
  tau[, sc$n_tau + seq_along(extra)] <- m[, extra]
  saved_record(kept = nrow(m), beta = unscale(fit$beta_names, sc$beta),
               ranef = if (!is.null(fit$ranef)) {
                 r <- unname(fit$ranef[[i]])
                 r / rep(sc$effects, each = nrow(r))
               },
               tau = tau, varcomp = unscale(fit$vc_names, sc$varcomp),
               link_par = unscale(fit$link_names, sc$residual),
               loglik = as.vector(unclass(fit$loglik[[i]])),
               ranef_moments = final$ranef_moments, waic = final$waic,
               ranef_thin = ranef_thin_of(fit))
}

# A `df` given where no ordinal trait has the t link: said, as for one response.
note_unused_trait_df <- function(model, df_given) {
  if (!df_given || any(vapply(model$trait_links, function(l) identical(l$name, "t"), TRUE))) {
    return(invisible())
  }
  warning(paste("`df` is the t link's degrees of freedom and no ordinal trait has the t link, so it is",
                "ignored; give `link = \"t\"` (or `link = c(trait = \"t\")`), or leave `df` out."),
          call. = FALSE)
}

# What a multi-trait call cannot take (yet): said, never ignored.
check_multi_trait_call <- function(given) {
  if (any(given)) {
    stop(sprintf("A multi-trait model does not take %s; give them for a single response, or leave them out.",
                 paste0("`", names(given)[given], "`", collapse = ", ")), call. = FALSE)
  }
}

# The fit of a multi-trait model, with the draws on the scale of the data:
# a Gaussian trait's effects, sds and covariances scaled back by its
# records' sd.
assemble_multi_trait_fit <- function(model, chains, call, s) {
  traits <- model$traits
  scale <- model$y_scale
  beta_scale <- unlist(lapply(seq_along(traits), function(t) rep(scale[[t]], length(model$beta_cols[[t]]))))
  block_scale <- vapply(model$re, function(term) scale[[term$trait]], 0)
  effect_scale <- rep(block_scale, vapply(model$re, `[[`, 0L, "size"))
  set_scale <- unlist(lapply(model$re_sets, function(set) {
    sc <- block_scale[set$blocks]
    pairs <- utils::combn(length(set$blocks), 2L)
    sc[pairs[1L, ]] * sc[pairs[2L, ]]
  }))
  vc_scale <- c(block_scale^2, set_scale)
  pairs <- trait_pairs(length(traits))
  residual_scale <- c(scale[free_variance_traits(model)]^2, scale[pairs[1L, ]] * scale[pairs[2L, ]],
                      rep(1, length(trait_link_parameter_names(model$trait_links))))
  free_tau <- unlist(lapply(model$tau_cols, `[`, -1L))
  beta_names <- unlist(lapply(model$X, colnames), use.names = FALSE)
  # character(0) when every trait is Gaussian (unlist() of nothing is NULL)
  threshold_names <- as.character(unlist(lapply(traits[model$ordinal], function(t) {
    # none for a binary trait (paste0() would make "t:" of none)
    free <- threshold_names(model$levels[[t]])[-1L]
    if (length(free)) paste0(t, ":", free)
  }), use.names = FALSE))
  vc_names <- c(vapply(model$re, `[[`, "", "variance_name"),
                unlist(lapply(model$re_sets, `[[`, "covariance_names")))
  link_names <- model$link$parameters$names
  # the traits' nominal and scale effects, after the thresholds in the record
  extra_names <- trait_extra_names(model)
  extra_cols <- model$K - 1L + seq_along(extra_names)
  re_names <- unlist(lapply(model$re, `[[`, "effect_names"))
  start <- s$burnin + s$thin
  scale_columns <- function(m, sc) if (length(sc)) m * rep(sc, each = nrow(m)) else m
  ranef <- if (model$q && !is.null(chains[[1]]$ranef)) {
    lapply(chains, function(ch) {
      re <- scale_columns(ch$ranef, effect_scale)
      colnames(re) <- re_names
      re
    })
  }
  one_chain <- function(i) {
    ch <- chains[[i]]
    cols <- cbind(scale_columns(ch$beta, beta_scale), ch$tau[, free_tau, drop = FALSE],
                  ch$tau[, extra_cols, drop = FALSE],
                  scale_columns(ch$varcomp, vc_scale), scale_columns(ch$link_par, residual_scale))
    colnames(cols) <- c(beta_names, threshold_names, extra_names, vc_names, link_names)
    if (s$save_ranef && length(re_names)) cols <- cbind(cols, ranef[[i]])
    coda::mcmc(cols, start = start, thin = s$thin)
  }
  draws <- coda::mcmc.list(lapply(seq_along(chains), one_chain))
  ranef_summary <- if (model$q) {
    moments <- moments_combine(lapply(chains, `[[`, "ranef_moments"))
    out <- cbind(mean = moments$mean * effect_scale,
                 sd = if (moments$m > 1) sqrt(moments$m2 / (moments$m - 1)) * effect_scale else NA_real_)
    rownames(out) <- re_names
    out
  }
  loglik <- coda::mcmc.list(lapply(chains, function(ch) {
    coda::mcmc(matrix(ch$loglik, ncol = 1L, dimnames = list(NULL, "loglik")),
               start = start, thin = s$thin)
  }))
  ordinal_traits <- traits[model$ordinal]
  acceptance <- lapply(chains, function(ch) {
    a <- matrix(ch$acceptance, ncol = 2L, byrow = TRUE, dimnames = list(ordinal_traits, c("burnin", "kept")))
    a[model$K_trait[ordinal_traits] <= 2L, ] <- NA
    a
  })
  structure(list(
    call = call, formula = model$formula, traits = traits, family = model$family,
    levels = model$levels, y_scale = scale,
    draws = draws, ranef = ranef, ranef_thin = if (model$q) chains[[1]]$ranef_thin,
    ranef_summary = ranef_summary, loglik = loglik, acceptance = acceptance,
    waic = waic_combine(lapply(chains, `[[`, "waic")),
    scales = list(beta = beta_scale, effects = effect_scale, varcomp = vc_scale,
                  residual = residual_scale, free_tau = free_tau, n_tau = model$K - 1L),
    re = model$re, re_sets = model$re_sets, nobs = model$n, data_index = model$data_index,
    observations = multi_trait_observations(model),
    records = vapply(model$observed, length, 0L), rows_dropped = model$data_rows - model$n,
    settings = s[setdiff(names(s), "cl")],
    solver = iterative_solver_record(model, chains, s),
    beta_names = beta_names, threshold_names = threshold_names, vc_names = vc_names,
    link_names = link_names,
    nominal_names = as.character(unlist(lapply(model$trait_nominal, `[[`, "names"))),
    scale_names = as.character(unlist(lapply(model$trait_scale, `[[`, "names"))),
    trait_columns = lapply(stats::setNames(seq_along(traits), traits), function(t) {
      c(colnames(model$X[[t]]), threshold_names[startsWith(threshold_names, paste0(traits[t], ":"))],
        model$trait_nominal[[t]]$names, model$trait_scale[[t]]$names)
    })
  ), class = c("ordinal_mcmc_mt", "ordinal_mcmc"))
}

#' @export
print.ordinal_mcmc_mt <- function(x, digits = 3, ...) {
  cat(if (length(x$traits) > 1L) "Bayesian multi-trait threshold model\n" else "Bayesian model of one trait\n")
  for (t in x$traits) {
    f <- x$formula[[t]]
    link <- x$observations$trait_links[[t]]
    kind <- if (!is.null(link) && link$name != "normal") paste0(x$family[[t]], ", ", link_label(link)) else x$family[[t]]
    cat(sprintf("Trait '%s' (%s, %d records): %s\n", t, kind, x$records[[t]],
                paste(deparse(f), collapse = " ")))
    if (x$family[[t]] == "ordinal") cat("  ", category_line(x$levels[[t]]), sep = "")
  }
  cat(sprintf("%d rows, %d chain(s) of %d kept draws\n", x$nobs, coda::nchain(x$draws),
              coda::niter(x$draws)))
  if (!is.null(x$solver)) {
    cat(sprintf("Effects of %s drawn by conjugate gradients to a relative residual of %g (%.0f steps per draw)\n",
                paste(x$solver$terms, collapse = ", "), x$solver$tolerance,
                x$solver$steps_per_solve))
  }
  m <- colMeans(posterior_matrix(x))
  for (t in x$traits) {
    cat(sprintf("\nTrait '%s': effects%s (posterior means)\n", t,
                if (x$family[[t]] == "ordinal") " and thresholds" else ""))
    print(m[x$trait_columns[[t]]], digits = digits)
  }
  vc <- VarCorr(x)
  for (g in names(vc)) {
    cat(sprintf("\nCovariance matrix '%s' (variances and covariances; correlations below the diagonal):\n", g))
    print(vc[[g]]$shown, digits = digits)
  }
  invisible(x)
}

#' @export
summary.ordinal_mcmc_mt <- function(object, prob = 0.95, ...) {
  out <- NextMethod()
  out$traits <- object$traits
  out$trait_columns <- object$trait_columns
  out$family <- object$family
  class(out) <- c("summary.ordinal_mcmc_mt", class(out))
  out
}

#' @export
print.summary.ordinal_mcmc_mt <- function(x, digits = 3, ...) {
  print_call_line(x$call)
  for (t in x$traits) {
    cat(sprintf("\nTrait '%s' (%s):\n", t, x$family[[t]]))
    print(x$coefficients[x$trait_columns[[t]], , drop = FALSE], digits = digits)
  }
  rows <- c(x$groups$variances, x$groups$link)
  cat("\nVariance components, with the residual ones:\n")
  print(x$coefficients[rows, , drop = FALSE], digits = digits)
  if (!is.null(x$prior)) cat("Prior of each sd:", prior_label(x$prior), "\n")
  print_waic_line(x$waic)
  invisible(x)
}

# The covariance matrices of a multi-trait fit from the draws: each
# correlated set's (the genetic one of an animal model) and the residual
# one, with their posterior means and their correlations' draws.
mt_covariance_draws <- function(x, m) {
  out <- list()
  for (set in x$re_sets) {
    var_cols <- sprintf("var(%s)", set$labels)
    out[[set$id]] <- list(labels = set$labels, var = var_cols, cov = set$covariance_names)
  }
  res <- residual_names(x$traits)
  out$residual <- list(labels = paste0("residual:", x$traits),
                       var = replace(res$var, unit_variance_traits(x$observations), NA_character_),
                       cov = res$cov)
  lapply(out, function(g) {
    d <- length(g$labels)
    n <- nrow(m)
    V <- array(NA_real_, c(n, d, d), dimnames = list(NULL, g$labels, g$labels))
    for (k in seq_len(d)) V[, k, k] <- if (is.na(g$var[k])) 1 else m[, g$var[k]]
    pairs <- trait_pairs(d)
    for (j in seq_len(ncol(pairs))) {
      V[, pairs[1L, j], pairs[2L, j]] <- V[, pairs[2L, j], pairs[1L, j]] <- m[, g$cov[j]]
    }
    g$draws <- V
    g
  })
}

#' @export
VarCorr.ordinal_mcmc_mt <- function(x, sigma = 1, probs = c(0.025, 0.975), ...) {
  probs <- check_probs(probs)
  m <- posterior_matrix(x)
  lapply(mt_covariance_draws(x, m), function(g) {
    V <- g$draws
    d <- dim(V)[2L]
    sds <- sqrt(apply(V, 1L, diag))
    if (d == 1L) sds <- matrix(sds, 1L)
    cor_draws <- V
    for (k in seq_len(d)) for (l in seq_len(d)) cor_draws[, k, l] <- V[, k, l] / (sds[k, ] * sds[l, ])
    mean_cov <- apply(V, c(2L, 3L), mean)
    mean_cor <- apply(cor_draws, c(2L, 3L), mean)
    shown <- mean_cov
    shown[lower.tri(shown)] <- mean_cor[lower.tri(mean_cor)]
    pairs <- trait_pairs(d)
    cors <- vapply(seq_len(ncol(pairs)), function(j) cor_draws[, pairs[1L, j], pairs[2L, j]], double(dim(V)[1L]))
    if (!is.matrix(cors)) cors <- matrix(cors, ncol = ncol(pairs))
    colnames(cors) <- sprintf("cor(%s,%s)", g$labels[pairs[1L, ]], g$labels[pairs[2L, ]])
    list(covariance = mean_cov, correlation = mean_cor, shown = shown,
         correlations = draw_summary(cors, probs))
  })
}

# Heritability of each trait of a multi-trait animal model: the variance
# of the term's block of that trait over the sum of the trait's random
# intercepts' variances and its residual variance.
mt_variance_ratio <- function(fit, term, multiplier, probs, draws) {
  m <- posterior_matrix(fit)
  blocks <- Filter(function(b) b$group == term && is.null(b$slope), fit$re)
  if (!length(blocks)) {
    groups <- unique(vapply(fit$re, `[[`, "", "group"))
    stop_arg("term", sprintf("one of %s", paste0("'", groups, "'", collapse = ", ")), term)
  }
  out <- lapply(blocks, function(b) {
    t <- fit$traits[b$trait]
    own <- Filter(function(o) o$trait == b$trait && is.null(o$slope), fit$re)
    total <- rowSums(m[, vapply(own, `[[`, "", "variance_name"), drop = FALSE])
    residual <- if (fit$family[[t]] == "ordinal") {
      mt_trait_residual_variance(fit, b$trait, m)
    } else m[, sprintf("var(residual:%s)", t)]
    multiplier * m[, b$variance_name] / (total + residual)
  })
  names(out) <- vapply(blocks, `[[`, "", "variance_name")
  ratio <- do.call(cbind, out)
  if (isTRUE(draws)) return(ratio)
  draw_summary(ratio, probs)
}

# The latent-scale residual variance of ordinal trait t under its link (1
# for the probit, pi^2 / 3 for the logit, df / (df - 2) for the t link at
# each draw's df): as residual_variance() of a single-trait fit.
mt_trait_residual_variance <- function(fit, t, m) {
  link <- mt_trait_link_of_draws(fit, t, m)
  if (is.null(link)) return(1)
  residual_variance(list(link = link), NULL)
}

# Ordinal trait t's link (by number) at the draws `m` (a t link's
# estimated df taken at each draw, link_of_draws()); NULL for the probit
# of a fit that keeps no links.
mt_trait_link_of_draws <- function(fit, t, m) {
  link <- fit$observations$trait_links[[t]]
  if (is.null(link) || is.null(link$parameters)) return(link)
  df <- m[, paste0(fit$traits[t], ":df"), drop = FALSE]
  colnames(df) <- "df"
  link_of_draws(link, df)
}
