# Predictions: category probabilities, classes and the linear predictor
# for the fit's data or new data, over the posterior draws.  Summaries are
# formed over blocks of observations, so memory stays bounded by the size of
# one block of draws whatever the number of observations.

#' Predictions from a fitted threshold model
#'
#' Category probabilities, the most probable category or the linear
#' predictor for new data, over the posterior draws of all chains.
#'
#' Random effects: with `re_form = NULL` (the default) a known level enters
#' with its posterior draw, and a level not seen in the fit with a fresh draw
#' from `N(0, var(g))` at each posterior draw (so its uncertainty is carried
#' into the prediction); with `re_form = NA` random effects are left out
#' (predictions for a typical group, u = 0). Known levels need the draws of
#' the random effects, which the fit keeps when `save_ranef = TRUE` or when
#' they are small (see [ordinal_mcmc()]).
#'
#' With `summary = TRUE` the posterior means and intervals are formed over
#' blocks of observations, so memory does not grow with draws x
#' observations; `summary = FALSE` returns every draw and needs that memory.
#' Without `newdata`, a fit made with `na.action = na.exclude` gives rows of
#' NA for the observations it left out.
#'
#' `newdata` must hold every variable the fit's formulas read from its data
#' (location, `offset()` and `offset =`, nominal and scale covariates, and
#' the grouping factors and slope covariates of random terms unless
#' `re_form = NA`), each of the kind it was there (a numeric covariate as
#' numbers): none is taken from anywhere else. Constants of the formulas
#' (the degree `k` of `poly(x, k)`) keep the value they had when the model
#' was fitted. With nominal effects, the thresholds of a new row beyond the
#' fit's data can cross (a higher one below a lower one) at some draws:
#' there the model gives no probabilities, so those draws' probabilities,
#' classes and the summaries over them are NA, with a warning naming the
#' rows.
#'
#' @param object A fit from [ordinal_mcmc()].
#' @param newdata A data frame; the data of the fit when missing.
#' @param type `"prob"` (category probabilities), `"class"` (most probable
#'   category) or `"link"` (linear predictor).
#' @param summary When `TRUE`, posterior summaries: for `"class"` the most
#'   probable category under the posterior mean probabilities. When
#'   `FALSE`, every draw: an array of draws x observations x categories for
#'   `"prob"`, a matrix draws x observations of the most probable category
#'   at each draw for `"class"`, draws x observations for `"link"`.
#' @param re_form `NULL` to include random effects, `NA` to leave them out.
#' @param probs Lower and upper probability of the interval.
#' @param ... `re_formula` (brms's name) or `re.form` (lme4's) is taken for
#'   `re_form`; any other argument that is not `NULL` is refused (rather
#'   than left unread).
#' @return For `"prob"` with `summary = TRUE`, a matrix of posterior mean
#'   probabilities (observations x categories) with the attributes `lower`
#'   and `upper` (matrices of interval bounds); for `"class"`, a factor; for
#'   `"link"`, a matrix with columns `mean`, `lower`, `upper`.
#' @examples
#' set.seed(1)
#' fit <- ordinal_mcmc(rating ~ temp + contact, data = tasting,
#'                     iter = 200, burnin = 100, chains = 1, verbose = FALSE)
#' head(predict(fit, type = "prob"))
#' @seealso [ordinal_mcmc-methods] for `fitted()`, [posterior_predict()] for
#'   replicated categories.
#' @concept results
#' @export
predict.ordinal_mcmc <- function(object, newdata, type = c("prob", "class", "link"),
                                 summary = TRUE, re_form = NULL,
                                 probs = c(0.025, 0.975), ...) {
  type <- prediction_type(type, c("prob", "class", "link"), multi_trait = FALSE)
  include_re <- includes_random_effects(brms_re_formula(re_form, ...))
  probs <- check_probs(probs)
  if (!(is.logical(summary) && length(summary) == 1L && !is.na(summary))) {
    stop_arg("summary", "TRUE or FALSE", summary)
  }
  design <- prediction_design(object, newdata, include_re)
  m <- design_draws(object, design)
  n <- nrow(design$X)
  K <- length(object$levels)
  obs_names <- observation_names(design$X)

  if (!summary) {
    eta <- predictor_draws(object, design, m, seq_len(n))
    dimnames(eta) <- list(NULL, obs_names)
    if (type == "link") return(pad_draws(eta, design$omit))
    prob <- array(0, c(nrow(m), n, K), list(NULL, obs_names, object$levels))
    cuts <- draw_cuts(object, m, design, seq_len(n), eta)
    warn_crossed_thresholds(crossed_observations(cuts, obs_names))
    each_category(object, m, cuts, function(k, p) prob[, , k] <<- p)
    if (type == "prob") return(pad_draws(prob, design$omit))
    best <- apply(prob, c(1, 2), function(p) if (anyNA(p)) NA_integer_ else which.max(p))
    classes <- matrix(object$levels[best], nrow(best), dimnames = list(NULL, obs_names))
    return(pad_draws(classes, design$omit))
  }

  # observations per block: one block of draws x observations x categories
  # takes about 32 MB
  block <- max(1L, as.integer(2^22 %/% (nrow(m) * max(K, 2L))))
  if (type == "link") {
    out <- matrix(NA_real_, n, 3L, dimnames = list(obs_names, c("mean", "lower", "upper")))
  } else {
    out <- matrix(NA_real_, n, K, dimnames = list(obs_names, object$levels))
    lower <- upper <- out
  }
  crossed <- character(0)
  for (start in block_starts(n, block)) {
    rows <- start:min(n, start + block - 1L)
    eta <- predictor_draws(object, design, m, rows)
    if (type == "link") {
      out[rows, ] <- cbind(colMeans(eta), t(column_quantiles(eta, probs)))
      next
    }
    cuts <- draw_cuts(object, m, design, rows, eta)
    crossed <- c(crossed, crossed_observations(cuts, obs_names[rows]))
    each_category(object, m, cuts, function(k, p) {
      out[rows, k] <<- colMeans(p)
      if (type == "prob") {
        q <- column_quantiles(p, probs)
        lower[rows, k] <<- q[1L, ]
        upper[rows, k] <<- q[2L, ]
      }
    })
  }
  warn_crossed_thresholds(crossed)
  if (type == "class") {
    best <- max.col(out, ties.method = "first")
    best[!stats::complete.cases(out)] <- NA
    cls <- factor(object$levels[best], levels = object$levels)
    names(cls) <- obs_names
    return(pad_rows(cls, design$omit))
  }
  out <- pad_rows(out, design$omit)
  if (type == "prob") {
    attr(out, "lower") <- pad_rows(lower, design$omit)
    attr(out, "upper") <- pad_rows(upper, design$omit)
  }
  out
}

# match.arg() of predict()'s `type`, with a message saying which kind of
# fit takes which type.
prediction_type <- function(type, choices, multi_trait) {
  if (identical(type, choices)) return(choices[1L])
  if (!(is.character(type) && length(type) == 1L && !is.na(type) && type %in% choices)) {
    given <- if (is.character(type) && length(type) == 1L) sprintf('"%s"', type) else describe_value(type)
    stop(sprintf(paste("`type` %s is not a prediction of a %s fit: a single-trait fit takes",
                       "\"prob\" (category probabilities), \"class\" (most probable category) or",
                       "\"link\"; a multi-trait fit takes \"response\" (each ordinal trait's category",
                       "probabilities, each Gaussian trait's expected value) or \"link\"."),
                 given, if (multi_trait) "multi-trait" else "single-trait"), call. = FALSE)
  }
  type
}

#' @rdname ordinal_mcmc-methods
#' @export
fitted.ordinal_mcmc <- function(object, ...) {
  refuse_newdata("fitted()", "predict(fit, newdata = ...) gives the probabilities of new rows.", ...)
  p <- predict(object, type = "prob")
  attr(p, "lower") <- attr(p, "upper") <- NULL
  p
}

# Whether `re_form` asks for the random effects: NULL includes them, NA
# leaves them out (lme4's and brms's conventions).
includes_random_effects <- function(re_form, arg = "re_form") {
  if (is.null(re_form)) return(TRUE)
  if (length(re_form) == 1L && is.atomic(re_form) && is.na(re_form)) return(FALSE)
  stop_arg(arg, "NULL (include random effects) or NA (leave them out)", re_form)
}

# What prediction needs of the data: fixed design, offset, the position of
# each row's level in every random term (when random effects are included),
# and the rows na.exclude left out of the fit (own data only).
prediction_design <- function(object, newdata, include_re) {
  own_data <- missing(newdata) || is.null(newdata)
  if (own_data) {
    X <- object$X
    offset <- object$offset
    nominal <- object[["nominal"]]$X
    scale <- object[["scale"]]$X   # NULL for a fit without them
    omit <- attr(object$model, "na.action")
    if (!inherits(omit, "exclude")) omit <- NULL
  } else {
    if (!is.data.frame(newdata)) stop_arg("newdata", "a data frame", newdata)
    nd <- new_data_design(object, newdata)
    X <- nd$X
    offset <- nd$offset
    nominal <- nd$nominal
    scale <- nd$scale
    omit <- NULL
  }
  positions <- list()
  known <- FALSE
  if (include_re) {
    positions <- lapply(object$re, function(term) {
      if (own_data) return(term$index)
      check_random_term_variables(term, term$label, newdata)
      re_term_positions(term, newdata)
    })
    known <- any(vapply(positions, function(pos) any(pos > 0L, na.rm = TRUE), TRUE))
    if (known && is.null(object[["ranef"]])) {
      stop("Predictions with the random effects of levels seen in the fit need their draws, ",
           "which this fit did not keep (it was made by an earlier version of the package): ",
           "refit it, or predict with `re_form = NA`.", call. = FALSE)
    }
  }
  # the effects of seen levels are known at the draws that kept them only
  draws <- if (include_re && known) ranef_draw_rows(object) else seq_len(n_draws(object))
  values <- lapply(object$re, function(term) {
    if (!include_re) return(NULL)
    if (own_data) re_term_values(term) else re_term_values(term, newdata)
  })
  list(X = X, offset = offset, positions = positions, values = values, omit = omit,
       draws = draws, nominal = nominal, scale = scale, own = own_data)
}

# Stops unless `newdata` has the grouping variables of a random term and
# the covariate of its slope: neither is taken from anywhere else.
check_random_term_variables <- function(term, label, newdata) {
  absent <- setdiff(all.vars(term$expr), names(newdata))
  if (length(absent)) {
    stop_arg("newdata", sprintf("a data frame with the grouping factor '%s' (or use re_form = NA)",
                                label), given = sprintf("a data frame without '%s'", absent[1]))
  }
  if (!is.null(term$slope)) {
    absent <- setdiff(all.vars(term$design$terms), names(newdata))
    if (length(absent)) {
      stop_arg("newdata", sprintf("a data frame with the covariate '%s' of the random term '%s' (or use re_form = NA)",
                                  absent[1], label), given = sprintf("a data frame without '%s'", absent[1]))
    }
  }
  invisible()
}

n_draws <- function(object) coda::niter(object$draws) * coda::nchain(object$draws)

# The posterior draws (rows) a prediction of `design` uses.
design_draws <- function(object, design) {
  posterior_matrix(object)[design$draws, , drop = FALSE]
}

# The first rows of the blocks of `block` rows that cover n rows (none for
# n = 0).
block_starts <- function(n, block) if (n > 0L) seq(1L, n, by = block) else integer(0)

# Linear predictor (draws x rows) of the rows `rows` of the design.
predictor_draws <- function(object, design, m, rows) {
  X <- design$X[rows, , drop = FALSE]
  eta <- m[, object$beta_names, drop = FALSE] %*% t(X)
  if (!is.null(design$offset)) eta <- sweep(eta, 2L, design$offset[rows], `+`)
  nb <- length(design$positions)
  us <- vector("list", nb)
  in_set <- unlist(lapply(object$re_sets, `[[`, "blocks"))
  for (b in seq_len(nb)) {
    term <- object$re[[b]]
    pos <- design$positions[[b]][rows]
    u <- matrix(0, nrow(m), length(rows))
    known <- which(pos > 0L)
    if (length(known)) {
      cols <- term$first - 1L + pos[known]
      u[, known] <- do.call(rbind, lapply(object[["ranef"]], function(r) r[, cols, drop = FALSE]))
    }
    new <- which(pos == 0L)
    if (length(new) && !(b %in% in_set)) {
      u[, new] <- new_level_effects(length(new), m[, term$variance_name])
    }
    us[[b]] <- u
  }
  # levels not seen in the fit of a correlated set: their effects drawn
  # jointly from N(0, Sigma) of each draw
  for (set in object$re_sets) {
    if (!all(set$blocks <= nb)) next
    new <- sort(unique(unlist(lapply(set$blocks, function(b) {
      which(design$positions[[b]][rows] == 0L)
    }))))
    if (!length(new)) next
    joint <- new_level_draws(m, set, length(new))
    for (k in seq_along(set$blocks)) {
      b <- set$blocks[k]
      here <- design$positions[[b]][rows][new] == 0L
      us[[b]][, new[here]] <- joint[[k]][, here, drop = FALSE]
    }
  }
  for (b in seq_len(nb)) {
    u <- us[[b]]
    x <- design$values[[b]]
    if (!is.null(x)) u <- u * rep(x[rows], each = nrow(u))
    u[, is.na(design$positions[[b]][rows])] <- NA
    eta <- eta + u
  }
  eta
}

# Effects of `n` new levels of a correlated set for each draw (rows of m):
# one draws x n matrix per block.
new_level_draws <- function(m, set, n) {
  d <- length(set$blocks)
  out <- replicate(d, matrix(0, nrow(m), n), simplify = FALSE)
  vars <- sprintf("var(%s)", set$labels)
  lower <- which(lower.tri(diag(d)))
  for (i in seq_len(nrow(m))) {
    S <- diag(m[i, vars], d)
    S[lower] <- m[i, set$covariance_names]
    S[upper.tri(S)] <- t(S)[upper.tri(S)]
    e <- matrix(stats::rnorm(n * d), n, d) %*% chol(S)
    for (k in seq_len(d)) out[[k]][i, ] <- e[, k]
  }
  out
}

# Calls `f(k, p)` with the probabilities p (draws x rows) of each category
# k in turn, given the category bounds (draw_cuts()): each distribution
# function is evaluated once, as the upper bound of one category and the
# lower of the next.  NA where the thresholds cross.
each_category <- function(object, m, cuts, f) {
  K <- length(object$levels)
  cdf <- link_of_draws(object$link, m)$cdf
  below <- 0
  for (k in seq_len(K)) {
    upper <- if (k < K) cdf(cuts$at(k)) else 1
    p <- upper - below
    if (!is.null(cuts$crossed)) p[cuts$crossed] <- NA
    f(k, p)
    below <- upper
  }
  invisible()
}

# Quantiles (type 7, as stats::quantile) of every column of `x`, by partial
# sorting: a column with a missing value gives NA.
column_quantiles <- function(x, probs) {
  nd <- nrow(x)
  h <- (nd - 1) * probs + 1
  lo <- floor(h)
  hi <- ceiling(h)
  idx <- unique(c(lo, hi))
  vapply(seq_len(ncol(x)), function(j) {
    v <- x[, j]
    if (anyNA(v)) return(rep(NA_real_, length(probs)))
    s <- sort.int(v, partial = idx)
    s[lo] + (h - lo) * (s[hi] - s[lo])
  }, double(length(probs)))
}

# Rows (observations) of a summary padded with NA where na.exclude left an
# observation out.
pad_rows <- function(x, omit) {
  if (is.null(omit)) return(x)
  n <- NROW(x) + length(omit)
  keep <- setdiff(seq_len(n), omit)
  if (is.null(dim(x))) {
    out <- x[rep(NA_integer_, n)]
    out[keep] <- x
    names(out) <- NULL
    names(out)[keep] <- names(x)
    names(out)[omit] <- names(omit)
  } else {
    out <- x[rep(NA_integer_, n), , drop = FALSE]
    out[keep, ] <- x
    rownames(out)[keep] <- rownames(x)
    rownames(out)[omit] <- names(omit)
  }
  out
}

# The same for draws: observations are the second dimension.
pad_draws <- function(x, omit) {
  if (is.null(omit)) return(x)
  n <- dim(x)[2L] + length(omit)
  keep <- setdiff(seq_len(n), omit)
  obs <- character(n)
  obs[keep] <- dimnames(x)[[2L]]
  obs[omit] <- names(omit)
  if (length(dim(x)) == 2L) {
    out <- x[, rep(NA_integer_, n), drop = FALSE]
    out[, keep] <- x
    colnames(out) <- obs
  } else {
    out <- x[, rep(NA_integer_, n), , drop = FALSE]
    out[, keep, ] <- x
    dimnames(out)[[2L]] <- obs
  }
  out
}
