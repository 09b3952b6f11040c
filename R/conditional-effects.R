# Conditional effects: the predicted category probabilities, the expected
# category or the latent mean along one covariate, the others held at
# reference values, over the posterior draws.  Drawn with ggplot2, a
# suggested package (only the plots need it).

#' Conditional effects of a fitted threshold model
#'
#' For each covariate in `effects`, predictions along its range (a grid of
#' `resolution` values for a numeric covariate, every level of a factor)
#' with every other covariate at its reference value: the mean of a numeric
#' covariate and the first level of a factor (or the values given in
#' `conditions`). A numeric covariate that the formula makes a factor
#' (`factor(x)`) is treated as that factor: shown at each of its values and
#' held at the first (its reference category). Random effects are left out (`u = 0`, a typical group),
#' as with `re_form = NA` in [predict.ordinal_mcmc()]. `type = "prob"` gives
#' every category's probability, `"mean"` the expected category number
#' (`sum_k k P(Y = k)`, categories numbered 1..K) and `"link"` the linear
#' predictor, each with its posterior mean and central interval.
#'
#' `plot()` draws them with ggplot2 (one plot per effect: lines and bands
#' along a numeric covariate, points and bars over the levels of a factor,
#' one colour per category); printing the object draws them too.
#'
#' @param x A fit from [ordinal_mcmc()]; for `plot()`, the result of
#'   `conditional_effects()`.
#' @param effects Names of the covariates (variables of the fit's fixed,
#'   nominal and scale formulas); all of them when `NULL`.
#' @param type `"prob"`, `"mean"` or `"link"`.
#' @param conditions A named list (or a one-row data frame) of values for
#'   the covariates held fixed, in place of their reference values.
#' @param resolution Number of values along a numeric covariate.
#' @param probs Lower and upper probability of the intervals.
#' @param data The data the fit was made from (for the covariates' ranges
#'   and reference values); by default the data the fit keeps, or the
#'   fit's model frame when that holds every covariate.
#' @param envir Not used: the data come from the fit, not from its call.
#' @param ask For `plot()`: whether to wait before each new plot (in an
#'   interactive session with several plots).
#' @param ... Unused.
#' @return `conditional_effects()`: an object of class
#'   `ordinal_conditional_effects`, a list with one data frame per effect
#'   (the grid's covariates, `category` for `type = "prob"`, `estimate`,
#'   `lower`, `upper`); `plot()`: a list of ggplots, invisibly.
#' @examples
#' set.seed(1)
#' fit <- ordinal_mcmc(rating ~ temp + contact + (1 | judge), data = tasting,
#'                     iter = 200, burnin = 100, chains = 1, verbose = FALSE)
#' ce <- conditional_effects(fit, "temp")
#' head(ce$temp)
#' if (requireNamespace("ggplot2", quietly = TRUE)) plot(ce)
#' @concept results
#' @export
conditional_effects <- function(x, ...) UseMethod("conditional_effects")

#' @rdname conditional_effects
#' @export
#' @rawNamespace S3method(brms::conditional_effects, ordinal_mcmc)
conditional_effects.ordinal_mcmc <- function(x, effects = NULL, type = c("prob", "mean", "link"),
                                             conditions = NULL, resolution = 100,
                                             probs = c(0.025, 0.975), data = NULL,
                                             envir = parent.frame(), ...) {
  type <- match.arg(type)
  resolution <- as_count(resolution, "resolution", min = 2)
  probs <- check_probs(probs)
  covariates <- covariate_names(x)
  if (!length(covariates)) {
    stop("This fit has no covariates whose effects could be shown: its fixed, nominal and scale formulas use no variables.",
         call. = FALSE)
  }
  if (is.null(effects)) effects <- covariates
  if (!is.character(effects) || !length(effects) || !all(effects %in% covariates)) {
    stop_arg("effects", sprintf("names among the fit's covariates (%s)",
                                paste(sprintf("'%s'", covariates), collapse = ", ")), effects)
  }
  data <- covariate_data(x, covariates, data, envir)
  discrete <- factor_coded_values(x, data[covariates])
  reference <- reference_values(data[covariates], conditions, discrete)
  out <- lapply(effect_grids(data, effects, reference, discrete, resolution),
                function(grid) conditional_summary(x, grid, type, probs))
  structure(out, type = type, probs = probs, levels = x$levels,
            class = "ordinal_conditional_effects")
}

# The grid of each effect: its values (along its range, or its levels),
# the other covariates at their reference values.
effect_grids <- function(data, effects, reference, discrete, resolution) {
  lapply(stats::setNames(effects, effects), function(v) {
    values <- if (!is.null(discrete[[v]])) discrete[[v]] else effect_values(data[[v]], resolution)
    grid <- reference[rep(1L, length(values)), , drop = FALSE]
    grid[[v]] <- values
    rownames(grid) <- NULL
    grid
  })
}

#' @rdname conditional_effects
#' @details For a multi-trait fit, the effects of each trait named in `resp`
#'   (every trait when `NULL`) on its own predictions, along the covariates of
#'   its formula (`effects`, where the trait has them): an ordinal trait's
#'   category probabilities, expected category or linear predictor (`type`
#'   `"prob"`, the default, `"mean"` or `"link"`, its liability's residual sd
#'   1), a Gaussian trait's expected value on the scale of its records
#'   (`"mean"`, the default, or `"link"`, the same). The covariates' ranges
#'   and reference values are taken over the rows with the trait's records.
#'   With one trait the result is that trait's, as for a fit of one trait;
#'   with several, a list of them by trait (class
#'   `ordinal_conditional_effects_mt`), which `plot()` draws trait by trait.
#' @param resp For a multi-trait fit: the traits whose effects are shown.
#' @export
conditional_effects.ordinal_mcmc_mt <- function(x, effects = NULL, type = NULL, conditions = NULL,
                                                resolution = 100, probs = c(0.025, 0.975),
                                                data = NULL, envir = parent.frame(), resp = NULL,
                                                ...) {
  traits <- mt_resp(x, resp, "conditional_effects()")
  resolution <- as_count(resolution, "resolution", min = 2)
  probs <- check_probs(probs)
  if (!is.null(type) && !(is.character(type) && length(type) == 1L &&
                          type %in% c("prob", "mean", "link"))) {
    stop_arg("type", "\"prob\", \"mean\" or \"link\" (or NULL, each trait's default)", type)
  }
  obs <- x$observations
  covariates <- lapply(stats::setNames(traits, traits), function(t) {
    i <- match(t, obs$traits)
    unique(c(all.vars(stats::delete.response(obs$terms[[t]])), all.vars(obs$offset_calls[[t]]),
             all.vars(obs$trait_nominal[[i]]$terms), all.vars(obs$trait_scale[[i]]$terms)))
  })
  if (is.null(effects)) {
    traits <- traits[lengths(covariates[traits]) > 0L]
    if (!length(traits)) {
      stop("The traits' formulas use no variables whose effects could be shown.", call. = FALSE)
    }
  } else {
    known <- unique(unlist(covariates))
    if (!is.character(effects) || !length(effects) || !all(effects %in% known)) {
      stop_arg("effects", sprintf("names among the covariates of the traits shown (%s)",
                                  paste(sprintf("'%s'", known), collapse = ", ")), effects)
    }
    traits <- traits[vapply(traits, function(t) any(effects %in% covariates[[t]]), TRUE)]
  }
  if (!is.null(conditions)) {
    held <- names(conditions)
    unknown <- setdiff(held, unlist(covariates[traits]))
    if (length(unknown)) {
      stop_arg("conditions", sprintf("values of covariates of the traits shown (%s)",
                                     paste(sprintf("'%s'", unique(unlist(covariates[traits]))),
                                           collapse = ", ")),
               given = sprintf("a value for '%s'", unknown[1L]))
    }
  }
  # the fit's rows of the data it was made from
  rows <- x$data_index
  if (is.null(data)) data <- x$args$data
  if (is.null(rows) || !is.data.frame(data) || nrow(data) < max(rows)) {
    stop("conditional_effects() needs the data the fit was made from (for its covariates' ranges), and the rows of it the fit has: pass that data as `data`, or refit with this version of the package.",
         call. = FALSE)
  }
  m <- posterior_matrix(x)
  out <- lapply(stats::setNames(traits, traits), function(t) {
    gaussian <- x$family[[t]] == "gaussian"
    kind <- if (is.null(type)) if (gaussian) "mean" else "prob" else type
    if (gaussian && kind == "prob") {
      stop(sprintf("The Gaussian trait '%s' has no category probabilities: its effects are on its expected value (type = \"mean\"); name the ordinal traits by `resp` for type = \"prob\".",
                   t), call. = FALSE)
    }
    vars <- covariates[[t]]
    own <- data[rows[!is.na(obs$y[[t]])], , drop = FALSE]
    absent <- setdiff(vars, names(own))
    if (length(absent)) {
      stop_arg("data", "a data frame with the fit's covariates",
               given = sprintf("a data frame without '%s'", absent[1L]))
    }
    discrete <- factor_coded_values(list(xlevels = obs$xlevels[[t]]), own[vars])
    held <- as.list(conditions)[intersect(names(conditions), vars)]
    reference <- reference_values(own[vars], if (length(held)) held, discrete)
    shown <- if (is.null(effects)) vars else intersect(effects, vars)
    draws <- function(grid, what) {
      eta <- mt_fixed_predictor(x, t, grid, m)
      if (what == "link" || gaussian) eta else {
        mt_trait_expectation(x, t, eta, m, trait_extra_designs(obs, grid))
      }
    }
    ce <- lapply(effect_grids(own, shown, reference, discrete, resolution), function(grid) {
      conditional_summary(x, grid, if (gaussian) "link" else kind, probs, x$levels[[t]], draws)
    })
    structure(ce, type = kind, probs = probs, levels = x$levels[[t]],
              ylab = if (gaussian) sprintf("expected %s", t),
              class = "ordinal_conditional_effects")
  })
  if (!is.null(resp) && length(resp) == 1L) return(out[[1L]])
  structure(out, class = "ordinal_conditional_effects_mt")
}

#' @rdname conditional_effects
#' @export
print.ordinal_conditional_effects_mt <- function(x, ...) {
  for (t in names(x)) {
    cat(sprintf("Trait '%s':\n", t))
    print(x[[t]], ...)
  }
  invisible(x)
}

#' @rdname conditional_effects
#' @export
plot.ordinal_conditional_effects_mt <- function(x, ask = TRUE, ...) {
  invisible(lapply(x, plot, ask = ask, ...))
}

# The variables of the fixed, nominal and scale formulas (not the
# response, nor the grouping factors of random terms).
covariate_names <- function(x) {
  fixed <- all.vars(stats::delete.response(x$terms))
  extra <- unlist(lapply(list(x[["nominal"]], x[["scale"]]), function(part) {
    if (!is.null(part$terms)) all.vars(part$terms)
  }))
  unique(c(fixed, extra))
}

# A data frame holding every covariate: `data`, the data the fit keeps, or
# the model frame when its columns are the variables themselves.
covariate_data <- function(x, covariates, data, envir) {
  if (is.null(data)) data <- x$args$data
  if (is.null(data) && all(covariates %in% names(x$model))) data <- x$model
  if (!is.data.frame(data)) {
    stop("conditional_effects() needs the data the fit was made from (for its covariates' ranges): pass it as `data`.",
         call. = FALSE)
  }
  absent <- setdiff(covariates, names(data))
  if (length(absent)) {
    stop_arg("data", "a data frame with the fit's covariates",
             given = sprintf("a data frame without '%s'", absent[1L]))
  }
  data
}

# The values of the covariates that the formulas turn into factors
# (`factor(x)` of a numeric x), in the order of the fit's levels: their
# grid is those values, not a range, and their reference value the first
# (the reference category), as for a factor.  A list by covariate.
factor_coded_values <- function(x, data) {
  xlev <- c(x$xlevels, x[["nominal"]]$xlevels, x[["scale"]]$xlevels)
  out <- list()
  for (label in names(xlev)) {
    e <- tryCatch(str2lang(label), error = function(e) NULL)
    if (!is.call(e) || length(all.vars(e)) != 1L) next
    v <- all.vars(e)
    if (!v %in% names(data) || is.factor(data[[v]]) || is.character(data[[v]])) next
    seen <- unique(data[[v]][!is.na(data[[v]])])
    at <- match(xlev[[label]], as.character(seen))
    # levels that are not the values themselves (cut(x, 3)): the covariate
    # stays numeric
    if (!anyNA(at)) out[[v]] <- seen[at]
  }
  out
}

# One row of reference values: a numeric covariate's mean, a factor's first
# level (its reference category), a logical's FALSE, the first value of a
# covariate the formula makes a factor (`discrete`, from
# factor_coded_values()), unless `conditions` gives a value.
reference_values <- function(data, conditions, discrete = list()) {
  ref <- lapply(stats::setNames(names(data), names(data)), function(name) {
    v <- data[[name]]
    if (!is.null(discrete[[name]])) return(discrete[[name]][1L])
    if (is.factor(v)) return(factor(levels(v)[1L], levels = levels(v)))
    if (is.character(v)) return(sort(unique(v))[1L])
    if (is.logical(v)) return(FALSE)
    mean(v, na.rm = TRUE)
  })
  if (!is.null(conditions)) {
    if (is.data.frame(conditions)) {
      if (nrow(conditions) != 1L) stop_arg("conditions", "a one-row data frame or a named list",
                                           conditions)
      conditions <- as.list(conditions)
    }
    if (!is.list(conditions) || is.null(names(conditions)) ||
        !all(names(conditions) %in% names(data)) || any(lengths(conditions) != 1L)) {
      stop_arg("conditions", sprintf("one value for each of some of the covariates (%s)",
                                     paste(sprintf("'%s'", names(data)), collapse = ", ")),
               conditions)
    }
    for (v in names(conditions)) {
      ref[[v]] <- if (is.factor(data[[v]])) factor(conditions[[v]], levels = levels(data[[v]]))
                  else conditions[[v]]
    }
  }
  as.data.frame(ref, optional = TRUE, stringsAsFactors = FALSE)
}

# The values an effect is shown at.
effect_values <- function(v, resolution) {
  if (is.factor(v)) return(factor(levels(v), levels = levels(v)))
  if (is.logical(v)) return(c(FALSE, TRUE))
  if (is.character(v)) return(sort(unique(v)))
  r <- range(v, na.rm = TRUE)
  seq(r[1L], r[2L], length.out = resolution)
}

# The grid with the posterior mean and interval of the quantity at each
# row (and category, for the probabilities).
# `draws(grid, kind)` gives the draws of the linear predictor (kind "link",
# draws x rows) or of the category probabilities ("prob", draws x rows x
# categories) at the rows of the grid, random effects left out.
conditional_summary <- function(x, grid, type, probs, levels = x$levels,
                                draws = function(grid, kind) {
                                  predict(x, newdata = grid, type = kind, summary = FALSE,
                                          re_form = NA)
                                }) {
  if (type == "link") {
    eta <- draws(grid, "link")
    q <- column_quantiles(eta, probs)
    return(cbind(grid, estimate = colMeans(eta), lower = q[1L, ], upper = q[2L, ]))
  }
  p <- draws(grid, "prob")
  K <- dim(p)[3L]
  if (type == "mean") {
    e <- p[, , 1L]
    e[] <- 0
    for (k in seq_len(K)) e <- e + k * p[, , k]
    e <- matrix(e, dim(p)[1L])
    q <- column_quantiles(e, probs)
    return(cbind(grid, estimate = colMeans(e), lower = q[1L, ], upper = q[2L, ]))
  }
  rows <- lapply(seq_len(K), function(k) {
    pk <- matrix(p[, , k], dim(p)[1L])
    q <- column_quantiles(pk, probs)
    cbind(grid, category = factor(levels[k], levels = levels),
          estimate = colMeans(pk), lower = q[1L, ], upper = q[2L, ])
  })
  do.call(rbind, rows)
}

#' @rdname conditional_effects
#' @export
print.ordinal_conditional_effects <- function(x, ...) {
  if (requireNamespace("ggplot2", quietly = TRUE)) {
    plot(x, ...)
  } else {
    cat(sprintf("Conditional effects (%s) of %s; install ggplot2 to draw them.\n",
                attr(x, "type"), paste(names(x), collapse = ", ")))
    for (v in names(x)) print(utils::head(x[[v]]))
  }
  invisible(x)
}

utils::globalVariables(c("estimate", "lower", "upper", "category", ".effect"))

#' @rdname conditional_effects
#' @export
plot.ordinal_conditional_effects <- function(x, ask = TRUE, ...) {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    stop("Plotting conditional effects needs the ggplot2 package: install.packages(\"ggplot2\").",
         call. = FALSE)
  }
  type <- attr(x, "type")
  ylab <- attr(x, "ylab")
  if (is.null(ylab)) ylab <- switch(type, prob = "probability", mean = "expected category",
                                    link = "linear predictor")
  plots <- lapply(names(x), function(v) {
    d <- x[[v]]
    d$.effect <- d[[v]]
    numeric <- is.numeric(d$.effect)
    g <- if (type == "prob") {
      ggplot2::ggplot(d, ggplot2::aes(x = .effect, y = estimate, ymin = lower, ymax = upper,
                                      colour = category, fill = category))
    } else {
      ggplot2::ggplot(d, ggplot2::aes(x = .effect, y = estimate, ymin = lower, ymax = upper))
    }
    g <- if (numeric) {
      g + ggplot2::geom_ribbon(alpha = 0.2, colour = NA) + ggplot2::geom_line()
    } else {
      dodge <- ggplot2::position_dodge(width = if (type == "prob") 0.5 else 0)
      g + ggplot2::geom_point(position = dodge) +
        ggplot2::geom_errorbar(width = 0.2, position = dodge)
    }
    g + ggplot2::labs(x = v, y = ylab)
  })
  names(plots) <- names(x)
  paging <- ask && length(plots) > 1L && grDevices::dev.interactive()
  if (paging) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  for (g in plots) print(g)
  invisible(plots)
}
