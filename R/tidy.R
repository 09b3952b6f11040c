# A tidy table of the fit for broom and broom.mixed users.  The generic
# comes from the generics package (a suggested package, which broom and
# broom.mixed re-export), so the method is registered when it is loaded.

#' Tidy summaries of a fitted threshold model
#'
#' `tidy()` gives the posterior summaries of the fit as a data frame in the
#' layout of broom.mixed: one row per parameter, with the columns `effect`
#' (`"fixed"` for the fixed effects, thresholds, nominal, scale and link
#' parameters; `"ran_pars"` for the variance components; `"ran_vals"` for
#' the random effects of each level), `component` (`"location"`,
#' `"threshold"`, `"nominal"`, `"scale"`, `"link"`; for random terms
#' `"location"`), `group` (the grouping factor of a random term), `level`
#' (for `"ran_vals"`), `term`, `estimate` (posterior mean), `std.error`
#' (posterior sd) and, with `conf.int = TRUE`, `conf.low` and `conf.high`
#' (central posterior interval of probability `conf.level`).
#'
#' With `scale = "sdcor"` (the default, as broom.mixed) the variance
#' components are given as standard deviations `sd__<column>` and
#' correlations `cor__<column>.<column>`, summarised draw by draw; with
#' `scale = "vcov"` as variances `var__<column>` and covariances
#' `cov__<column>.<column>`. The thresholds are named `k|k+1`, the first
#' (fixed at 0) left out.
#'
#' @param x A fit from [ordinal_mcmc()].
#' @param effects Which rows: any of `"fixed"`, `"ran_pars"`, `"ran_vals"`.
#' @param scale `"sdcor"` or `"vcov"`, for the variance components.
#' @param conf.int Whether to add the interval columns.
#' @param conf.level Probability of the central interval.
#' @param ... Unused.
#' @return A data frame (a tibble when the tibble package is installed).
#' @examples
#' set.seed(1)
#' fit <- ordinal_mcmc(rating ~ temp + contact + (1 | judge), data = tasting,
#'                     iter = 200, burnin = 100, chains = 1, verbose = FALSE)
#' if (requireNamespace("generics", quietly = TRUE)) generics::tidy(fit)
#' @concept Bayesian ecosystem
#' @exportS3Method generics::tidy
tidy.ordinal_mcmc <- function(x, effects = c("fixed", "ran_pars"), scale = c("sdcor", "vcov"),
                              conf.int = TRUE, conf.level = 0.95, ...) {
  effects <- match.arg(effects, c("fixed", "ran_pars", "ran_vals"), several.ok = TRUE)
  scale <- match.arg(scale)
  check_tidy_interval(conf.int, conf.level)
  m <- posterior_matrix(x)
  parts <- list()
  if ("fixed" %in% effects) {
    for (component in c("location", "threshold", "nominal", "scale", "link")) {
      cols <- switch(component, location = x$beta_names, threshold = x$threshold_names,
                     nominal = x$nominal_names, scale = x$scale_names, link = x$link_names)
      if (!length(cols)) next
      parts[[length(parts) + 1L]] <- tidy_rows(m[, cols, drop = FALSE], "fixed", component,
                                              NA_character_, NA_character_, cols)
    }
  }
  if ("ran_pars" %in% effects && length(x$re)) {
    parts[[length(parts) + 1L]] <- tidy_variance_rows(x, m, scale)
  }
  if ("ran_vals" %in% effects && length(x$re)) {
    parts[[length(parts) + 1L]] <- tidy_level_rows(x)
  }
  out <- if (length(parts)) bind_tidy(parts) else {
    tidy_rows(matrix(0, 1L, 0L), "fixed", character(0), character(0), character(0),
              character(0))
  }
  tidy_table(out, conf.int, conf.level)
}

check_tidy_interval <- function(conf.int, conf.level) {
  interval_prob(conf.level, "conf.level")
  if (!(is.logical(conf.int) && length(conf.int) == 1L && !is.na(conf.int))) {
    stop_arg("conf.int", "TRUE or FALSE", conf.int)
  }
  invisible()
}

# The tidy rows `out` with their intervals, as the table tidy() returns.
tidy_table <- function(out, conf.int, conf.level) {
  conf.level <- interval_prob(conf.level, "conf.level")
  probs <- c((1 - conf.level) / 2, (1 + conf.level) / 2)
  if (conf.int) {
    draws <- attr(out, "draws")
    q <- if (ncol(draws)) column_quantiles(draws, probs) else matrix(0, 2L, 0L)
    out$conf.low <- q[1L, ]
    out$conf.high <- q[2L, ]
  }
  attr(out, "draws") <- NULL
  rownames(out) <- NULL
  if (requireNamespace("tibble", quietly = TRUE)) out <- tibble::as_tibble(out)
  out
}

# Rows of the tidy table for the columns of `draws` (draws x parameters),
# which ride along as an attribute for the intervals.
tidy_rows <- function(draws, effect, component, group, level, term) {
  out <- data.frame(effect = rep(effect, length(term)), component = component,
                    group = group, level = level, term = term,
                    estimate = colMeans(draws),
                    std.error = if (nrow(draws) > 1L) apply(draws, 2, stats::sd) else NA_real_,
                    stringsAsFactors = FALSE)
  attr(out, "draws") <- unname(draws)
  out
}

# The variance components as sds and correlations, or variances and
# covariances, named after the columns of each term.
tidy_variance_rows <- function(x, m, scale) {
  sd_scale <- scale == "sdcor"
  rows <- lapply(x$re, function(term) {
    v <- m[, term$variance_name, drop = FALSE]
    tidy_rows(if (sd_scale) sqrt(v) else v, "ran_pars", "location", term$group, NA_character_,
              paste0(if (sd_scale) "sd__" else "var__", term$column))
  })
  correlations <- correlation_draws(x, m)
  for (set in x$re_sets) {
    blocks <- x$re[set$blocks]
    groups <- unique(vapply(blocks, `[[`, "", "group"))
    # within one factor the columns name the effects; across factors (a
    # direct-maternal pair) the terms' labels do
    names_of <- if (length(groups) == 1L) vapply(blocks, `[[`, "", "column") else set$labels
    pairs <- utils::combn(length(blocks), 2L)
    for (j in seq_len(ncol(pairs))) {
      cv <- set$covariance_names[j]
      d <- if (sd_scale) correlations[[cv]] else m[, cv]
      rows[[length(rows) + 1L]] <- tidy_rows(
        matrix(d, ncol = 1L), "ran_pars", "location", paste(groups, collapse = ","),
        NA_character_, paste0(if (sd_scale) "cor__" else "cov__",
                              names_of[pairs[1L, j]], ".", names_of[pairs[2L, j]]))
    }
  }
  bind_tidy(rows)
}

# The random effects of every level: posterior means and sds over all
# kept draws (the fit's running moments), intervals from the draws it kept.
tidy_level_rows <- function(x) {
  u <- if (!is.null(x[["ranef"]])) do.call(rbind, x[["ranef"]])
  rows <- lapply(x$re, function(term) {
    cols <- term$first:term$last
    draws <- if (is.null(u)) {
      matrix(NA_real_, 1L, length(cols))
    } else {
      u[, cols, drop = FALSE]
    }
    out <- tidy_rows(draws, "ran_vals", "location", term$group, term$levels,
                     rep(term$column, length(cols)))
    out$estimate <- x$ranef_summary[cols, "mean"]
    out$std.error <- x$ranef_summary[cols, "sd"]
    out
  })
  bind_tidy(rows)
}

# rbind() of tidy rows, their draws bound alongside.
bind_tidy <- function(rows) {
  out <- do.call(rbind, rows)
  attr(out, "draws") <- do.call(cbind, lapply(rows, attr, "draws"))
  out
}

#' @rdname tidy.ordinal_mcmc
#' @details For a multi-trait fit, each row has the trait it belongs to in a
#'   column `response` (as broom.mixed gives for multivariate models), and its
#'   `term` is named within the trait (`parity2`, the threshold `b|c`). The
#'   variance components of each trait's random terms are named as for one
#'   trait; a covariance between the terms of two traits (a correlated set)
#'   names both, `cor__ease:(Intercept).weight:(Intercept)`, with `response`
#'   NA. The residual sd of each Gaussian trait is `sd__Observation` of the
#'   group `"Residual"`, and the residual correlation of two traits
#'   `cor__ease.weight` (their covariances with `scale = "vcov"`; an ordinal
#'   trait's residual variance is 1).
#' @exportS3Method generics::tidy
tidy.ordinal_mcmc_mt <- function(x, effects = c("fixed", "ran_pars"), scale = c("sdcor", "vcov"),
                                 conf.int = TRUE, conf.level = 0.95, ...) {
  effects <- match.arg(effects, c("fixed", "ran_pars", "ran_vals"), several.ok = TRUE)
  scale <- match.arg(scale)
  check_tidy_interval(conf.int, conf.level)
  m <- posterior_matrix(x)
  traits <- x$traits
  # the trait of each row, in the column after `effect`
  with_response <- function(rows, response) {
    draws <- attr(rows, "draws")
    rows$response <- response
    rows <- rows[c("effect", "response", setdiff(names(rows), c("effect", "response")))]
    attr(rows, "draws") <- draws
    rows
  }
  parts <- list()
  if ("fixed" %in% effects) {
    for (i in seq_along(traits)) {
      t <- traits[i]
      own <- paste0(t, ":")
      for (component in c("location", "threshold", "nominal", "scale", "link")) {
        cols <- switch(component,
                       location = colnames(x$observations$X[[t]]),
                       threshold = x$threshold_names[startsWith(x$threshold_names, own)],
                       nominal = x$observations$trait_nominal[[i]]$names,
                       scale = x$observations$trait_scale[[i]]$names,
                       link = intersect(paste0(own, "df"), colnames(m)))
        if (!length(cols)) next
        # the terms as a single trait's fit names them (`x`, `2|3:parity2`,
        # `scale:herdB`, `df`)
        terms <- if (component == "scale") sub(own, "", cols, fixed = TRUE) else substring(cols, nchar(own) + 1L)
        rows <- tidy_rows(m[, cols, drop = FALSE], "fixed", component, NA_character_, NA_character_, terms)
        parts[[length(parts) + 1L]] <- with_response(rows, t)
      }
    }
  }
  if ("ran_pars" %in% effects) {
    parts <- c(parts, lapply(mt_tidy_variance_rows(x, m, scale), function(r) {
      with_response(r$rows, r$response)
    }))
  }
  if ("ran_vals" %in% effects && length(x$re)) {
    of <- rep(vapply(x$re, `[[`, 0L, "trait"), vapply(x$re, `[[`, 0L, "size"))
    parts[[length(parts) + 1L]] <- with_response(tidy_level_rows(x), traits[of])
  }
  out <- if (length(parts)) bind_tidy(parts) else {
    with_response(tidy_rows(matrix(0, 1L, 0L), "fixed", character(0), character(0),
                            character(0), character(0)), character(0))
  }
  tidy_table(out, conf.int, conf.level)
}

# The variance components of a multi-trait fit, each with the trait it
# belongs to (NA for a covariance of two traits): the random terms' sds (or
# variances), the correlations (covariances) of the correlated sets, the
# Gaussian traits' residual sds and the residual correlations.
mt_tidy_variance_rows <- function(x, m, scale) {
  sd_scale <- scale == "sdcor"
  traits <- x$traits
  out <- list()
  add <- function(draws, group, term, response) {
    out[[length(out) + 1L]] <<- list(
      rows = tidy_rows(matrix(draws, ncol = 1L), "ran_pars", "location", group, NA_character_, term),
      response = response)
  }
  sd_or_var <- function(v) if (sd_scale) sqrt(v) else v
  for (term in x$re) {
    add(sd_or_var(m[, term$variance_name]), term$group,
        paste0(if (sd_scale) "sd__" else "var__", term$column), traits[term$trait])
  }
  correlations <- correlation_draws(x, m)
  for (set in x$re_sets) {
    blocks <- x$re[set$blocks]
    groups <- unique(vapply(blocks, `[[`, "", "group"))
    of <- vapply(blocks, `[[`, 0L, "trait")
    # the trait with the column (or the term's label across factors) names
    # each block when the set spans traits
    names_of <- if (length(groups) > 1L) set$labels
                else if (length(unique(of)) > 1L) paste0(traits[of], ":", vapply(blocks, `[[`, "", "column"))
                else vapply(blocks, `[[`, "", "column")
    pairs <- utils::combn(length(blocks), 2L)
    for (j in seq_len(ncol(pairs))) {
      a <- pairs[1L, j]
      b <- pairs[2L, j]
      cv <- set$covariance_names[j]
      add(if (sd_scale) correlations[[cv]] else m[, cv], paste(groups, collapse = ","),
          paste0(if (sd_scale) "cor__" else "cov__", names_of[a], ".", names_of[b]),
          if (of[a] == of[b]) traits[of[a]] else NA_character_)
    }
  }
  res <- residual_names(traits)
  free <- traits[free_variance_traits(x$observations)]
  residual_var <- function(t) if (t %in% free) m[, res$var[match(t, traits)]] else rep(1, nrow(m))
  for (t in free) {
    add(sd_or_var(residual_var(t)), "Residual",
        if (sd_scale) "sd__Observation" else "var__Observation", t)
  }
  for (j in seq_len(ncol(res$pairs))) {
    a <- traits[res$pairs[1L, j]]
    b <- traits[res$pairs[2L, j]]
    cv <- m[, res$cov[j]]
    add(if (sd_scale) cv / sqrt(residual_var(a) * residual_var(b)) else cv, "Residual",
        paste0(if (sd_scale) "cor__" else "cov__", a, ".", b), NA_character_)
  }
  out
}
