# The model description: everything that defines the posterior, built once
# from the formula and the data before any draw.
#
#   y, levels, K, n     response codes 1..K and category labels
#   X, p, terms         fixed design, its width, and its terms (with the
#                       predvars of the model frame, for safe prediction)
#   offset              fixed part of the linear predictor, or NULL
#   offset_call         the `offset` argument, re-evaluated on new data
#   re                  random-effect blocks (R/re-terms.R), q effects in all,
#                       with the precision matrices of `ainv` or `pedigree`
#   re_sets             the correlated sets among them
#   link                link object (R/links.R)
#   priors              beta_var (fixed effects; Inf is flat), the prior of
#                       the sds (R/priors.R), and the inverse-gamma shape
#                       and scale of every variance under that prior
#   frame               the model frame, its rows repeated by their counts
#                       when `weights` are given
#   nominal, scale      nominal (category-specific) and scale effects, or
#                       NULL (R/nominal-scale.R)


ordinal_model <- function(formula, data, link = normal_link(), priors = model_priors(),
                          ainv = NULL, subset, na.action, offset, weights,
                          pedigree = NULL, nominal = NULL, scale = NULL) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    stop_arg("formula", "a two-sided formula such as `y ~ x + (1 | g)`", formula)
  }
  if (is.character(link)) link <- make_link(link_name(link), df = 5, sigma2 = 1)
  env <- environment(formula)
  if (is.null(env)) env <- parent.frame()
  parts <- split_formula(formula)

  # one frame for the fixed terms and the variables of the grouping
  # expressions, so that missing values drop the same rows from both
  call <- match.call()
  mf <- call[c(1L, match(c("data", "subset", "na.action", "offset", "weights"),
                         names(call), 0L))]
  mf[[1L]] <- quote(stats::model.frame)
  full <- parts$fixed
  group_vars <- setdiff(re_term_variables(parts), all.vars(parts$fixed))
  # the nominal and scale formulas' variables as they write them (`log(x)`),
  # so that their terms get the frame's predvars as the fixed terms do
  extra_vars <- nominal_scale_variables(nominal, scale)
  extra_vars <- extra_vars[!vapply(extra_vars, function(v) {
    is.name(v) && as.character(v) %in% c(all.vars(parts$fixed), group_vars)
  }, TRUE)]
  added <- c(lapply(group_vars, as.name), extra_vars)
  if (length(added)) {
    full[[3]] <- Reduce(function(a, b) call("+", a, b), added, parts$fixed[[3]])
  }
  environment(full) <- env
  mf$formula <- full
  mf$drop.unused.levels <- FALSE
  if (is.null(mf$na.action) && default_na_omit()) mf$na.action <- omit_incomplete
  frame <- eval(mf, parent.frame())
  if (!is.null(call$weights)) {
    # the counts of every row that `subset` keeps, before `na.action` drops
    # any: a missing count is refused, not taken for a missing value
    wf <- mf[c(1L, match(c("data", "subset", "weights"), names(mf), 0L))]
    one <- ~ 1
    environment(one) <- env
    wf$formula <- one
    wf$na.action <- stats::na.pass
    counts <- stats::model.weights(eval(wf, parent.frame()))
    if (!is.null(counts)) {
      counts <- check_counts(counts)
      check_expansion_memory(counts, frame, parts$fixed)
      frame <- repeat_rows(frame, counts)
    }
  }
  # unused levels of covariates are dropped; those of the response are kept,
  # so that a category without observations is reported, not hidden
  for (j in seq_along(frame)[-1L]) {
    if (is.factor(frame[[j]])) frame[[j]] <- droplevels(frame[[j]])
  }

  response <- response_categories(stats::model.response(frame))
  fixed_terms <- fixed_terms_of(parts$fixed, frame)
  check_design_memory(fixed_terms, frame)
  attr(fixed_terms, "data_variables") <-
    formula_variables(c(all.vars(full), all.vars(fixed_terms), all.vars(call$offset)),
                      if (!missing(data)) data, env)
  X <- stats::model.matrix(fixed_terms, frame)
  # row names 1..n as text take more memory than the design itself (60 MB
  # against 40 at 10^6 rows and 5 columns); observation_names() makes them
  # when they are shown
  if (plain_row_names(frame)) rownames(X) <- NULL
  check_finite_design(X)
  check_full_rank(X)
  offset <- stats::model.offset(frame)
  if (!is.null(offset)) {
    expected <- sprintf("a finite numeric vector with one value per observation (%d)", nrow(X))
    if (!is.numeric(offset) || length(offset) != nrow(X)) stop_arg("offset", expected, offset)
    bad <- which(!is.finite(offset))
    if (length(bad)) {
      stop_arg("offset", expected, given = sprintf("%s at observation %d%s", format(offset[bad[1]]),
                                                   bad[1], if (length(bad) > 1L)
                                                     sprintf(" (and %d more)", length(bad) - 1L) else ""))
    }
    offset <- as.double(offset)
  }
  extra <- nominal_scale_parts(nominal, scale, frame, X,
                               attr(fixed_terms, "term.labels"), response$levels)
  re <- re_terms(parts, frame, env, ainv, pedigree)
  for (term in re) warn_prior_driven(term, nrow(X))
  if (ncol(X) == 0L && !length(re)) {
    stop_arg("formula", "a formula with fixed or random effects", given = "neither")
  }
  c(response, list(
    X = X, p = ncol(X), n = nrow(X), terms = fixed_terms,
    xlevels = stats::.getXlevels(fixed_terms, frame),
    contrasts = attr(X, "contrasts"),
    offset = offset, offset_call = call$offset,
    re = re, q = if (length(re)) re[[length(re)]]$last else 0L,
    re_sets = re_correlated_sets(re),
    nominal = extra$nominal, scale = extra$scale,
    thresholds = threshold_model(extra$nominal, extra$scale),
    link = link, priors = priors, formula = formula, frame = frame,
    # the random terms' sd prior is given in residual sds of the liabilities
    sd_prior_unit = link$sigma2,
    intercept = match("(Intercept)", colnames(X))
  ))
}

# na.omit() for a model frame, without its copy of a frame that has no
# missing values (na.omit() subsets the frame whatever it finds: a second
# copy of the data at 10^6 rows).  Used where na.omit is the session's
# na.action and the call names none.
omit_incomplete <- function(object, ...) {
  if (!anyNA(object, recursive = TRUE)) return(object)
  stats::na.omit(object, ...)
}

default_na_omit <- function() {
  option <- getOption("na.action")
  identical(option, "na.omit") || identical(option, stats::na.omit)
}

# Frequency weights: whole numbers, none negative, at least one positive,
# and a total that an integer index can reach.
check_counts <- function(w) {
  expected <- "whole-number counts of identical rows (one count per row, 0 or more, without missing values)"
  if (!is.numeric(w) || is.factor(w)) stop_arg("weights", expected, w)
  bad <- !is.finite(w) | w < 0 | w != round(w) | w > .Machine$integer.max
  if (any(bad)) {
    stop_arg("weights", expected,
             given = sprintf("%s at position %d", format(w[bad][1]), which(bad)[1]))
  }
  if (!any(w > 0)) stop_arg("weights", paste(expected, "with at least one count above 0"),
                            given = "only counts of 0")
  total <- sum(as.double(w))
  if (total > .Machine$integer.max) {
    stop_arg("weights", "counts that add up to at most 2^31 - 1 observations",
             given = sprintf("a total of %.0f", total))
  }
  as.integer(w)
}

# The memory of the observations that frequency weights expand to: each
# repeated row of the frame, its row of the fixed design and the chain's
# values per observation.  Checked before any row is repeated.
check_expansion_memory <- function(counts, frame, fixed) {
  rows <- sum(as.double(counts))
  extent <- tryCatch(design_extent(fixed_terms_of(fixed, frame), frame),
                     error = function(e) NULL)
  columns <- if (is.null(extent)) 0 else extent$columns
  per_row <- frame_row_bytes(frame[setdiff(names(frame), "(weights)")]) +
    8 * (columns + chain_values_per_observation)
  top <- which.max(counts)
  check_memory(rows * per_row,
               sprintf(paste("Expanding the frequency weights gives %s observations (from %s rows",
                             "of data), which with their design and the chain's values take"),
                       format_count(rows), format_count(length(counts))),
               sprintf(paste("The sampler works on the expanded observations, one by one: check",
                             "the weights (the largest is %s, at row %d), or fit fewer or",
                             "smaller counts."), format_count(counts[top]), top))
}

# The model frame with each row repeated as many times as its count (rows of
# count 0 vanish), so that the response, the designs, the offset and the
# grouping factors, all built from the frame, describe the same
# observations as a frame of the repeated rows would.  `counts` holds the
# count of every row that `subset` kept, the rows na.action dropped too: the
# dropped rows are renumbered among the repeated ones, so that na.exclude
# pads the fitted values of each repetition.  `[` keeps the frame's terms
# (with their predvars) and its na.action.
repeat_rows <- function(frame, counts) {
  omit <- attr(frame, "na.action")
  out <- frame[rep(seq_len(nrow(frame)), stats::model.weights(frame)), , drop = FALSE]
  out[["(weights)"]] <- NULL
  if (!is.null(omit)) {
    before <- cumsum(counts) - counts
    times <- counts[omit]
    attr(out, "na.action") <- structure(rep(before[omit], times) + sequence(times),
                                        names = make.unique(rep(names(omit), times)),
                                        class = class(omit))
  }
  out
}

# Response codes 1..K from an ordered factor, a factor or integer codes.
response_categories <- function(y) {
  if (is.null(y)) stop_arg("formula", "a formula with a response", given = "none")
  if (anyNA(y)) {
    stop("The response has missing values; remove those rows or use `na.action = na.omit` (or na.exclude).",
         call. = FALSE)
  }
  if (is.factor(y)) {
    lev <- levels(y)
    codes <- as.integer(y)
  } else if (is.numeric(y) && all(y == round(y))) {
    lev <- as.character(sort(unique(y)))
    codes <- match(y, sort(unique(y)))
  } else {
    stop_arg("response", "an ordered factor, a factor or integer codes", y)
  }
  # a category without observations (left empty by `subset`, or an unused
  # level) has no threshold the data inform: it is dropped, and said
  counts <- tabulate(codes, length(lev))
  if (any(counts == 0L)) {
    empty <- lev[counts == 0L]
    lev <- lev[counts > 0L]
    codes <- match(codes, which(counts > 0L))
    warning(sprintf("The response's categor%s %s %s no observation and %s dropped: the model has the categories %s.",
                    if (length(empty) > 1L) "ies" else "y", paste0("'", empty, "'", collapse = ", "),
                    if (length(empty) > 1L) "have" else "has", if (length(empty) > 1L) "are" else "is",
                    paste(lev, collapse = " < ")), call. = FALSE)
  }
  K <- length(lev)
  if (K < 2L) stop_arg("response", "at least 2 categories", given = sprintf("%d", K))
  list(y = codes, levels = lev, K = K)
}

# Terms of the fixed part, with the predvars of the frame's variables
# (poly() coefficients, scale() centres and so on), so that new data are
# transformed as the fit's data were.
fixed_terms_of <- function(fixed, frame) {
  tt <- stats::terms(fixed, data = frame)
  frame_terms <- attr(frame, "terms")
  labels <- function(vars) vapply(as.list(vars)[-1L], function(v) paste(deparse(v), collapse = ""), "")
  pos <- match(labels(attr(tt, "variables")), labels(attr(frame_terms, "variables")))
  predvars <- as.list(attr(frame_terms, "predvars"))[-1L][pos]
  attr(tt, "predvars") <- as.call(c(list(as.name("list")), predvars))
  classes <- attr(frame_terms, "dataClasses")
  if (!is.null(classes)) attr(tt, "dataClasses") <- classes[labels(attr(tt, "variables"))]
  tt
}

# Row names 1..n, compact or as integers (model.frame() expands the compact
# form of a data frame's automatic row names).
plain_row_names <- function(frame) {
  rn <- .row_names_info(frame, type = 0L)
  is.integer(rn) && (length(rn) == 2L && is.na(rn[1L]) || identical(rn, seq_len(nrow(frame))))
}

# Every entry of the fixed design finite: a missing value (kept by
# na.pass) or an infinite covariate has no likelihood.
check_finite_design <- function(X) {
  # the range of finite values is finite: no copy of the design for that
  if (!length(X) || is.finite(min(X)) && is.finite(max(X))) return(invisible())
  bad <- colnames(X)[colSums(!is.finite(X)) > 0L]
  if (!length(bad)) return(invisible())
  what <- if (anyNA(X[, bad])) "missing" else "infinite"
  stop(sprintf("The fixed-effects design has %s values in column(s) %s; every covariate must be finite (remove or impute those rows, or use `na.action = na.omit`).",
               what, paste0("'", bad, "'", collapse = ", ")), call. = FALSE)
}

check_full_rank <- function(X) {
  if (!ncol(X)) return(invisible())
  if (nrow(X) > rank_block_rows && full_rank_by_blocks(X)) return(invisible())
  qrx <- qr(X)
  if (qrx$rank < ncol(X)) {
    bad <- colnames(X)[qrx$pivot[(qrx$rank + 1L):ncol(X)]]
    # a covariate far from 0 relative to its spread is collinear with the
    # intercept only numerically: centring it restores the rank
    icpt <- match("(Intercept)", colnames(X))
    if (!is.na(icpt)) {
      centred <- X
      centred[, -icpt] <- scale(X[, -icpt, drop = FALSE], center = TRUE, scale = FALSE)
      if (qr(centred)$rank == ncol(X)) {
        spread <- apply(X[, -icpt, drop = FALSE], 2, stats::sd)
        far <- names(which(abs(colMeans(X[, -icpt, drop = FALSE])) > 1e3 * spread))
        stop(sprintf("The fixed-effects design is numerically rank deficient: column(s) %s lie far from 0 relative to their spread, so they cannot be told apart from the intercept in double precision; centre or scale them (for example `scale(x)` or `I(x - mean(x))`).",
                     paste0("'", if (length(far)) far else bad, "'", collapse = ", ")),
             call. = FALSE)
      }
    }
    stop(sprintf("The fixed-effects design is rank deficient: column(s) %s are linear combinations of the others; remove them from `formula`.",
                 paste0("'", bad, "'", collapse = ", ")), call. = FALSE)
  }
}

# A tall design's rank from its triangular factor, built from blocks of
# rows (the factor of the blocks' stacked factors is the design's), so that
# no copy of the whole design is made; a design this finds rank deficient
# goes through qr() of the whole, which says which columns.
rank_block_rows <- 100000L

full_rank_by_blocks <- function(X) {
  R <- NULL
  for (start in seq(1L, nrow(X), by = rank_block_rows)) {
    rows <- start:min(nrow(X), start + rank_block_rows - 1L)
    q <- qr(rbind(R, X[rows, , drop = FALSE]))
    # the factor with its columns back in the design's order
    R <- qr.R(q)[, order(q$pivot), drop = FALSE]
  }
  qr(R)$rank == ncol(X)
}

# What new data must give, recorded when the model is built: the class of
# every variable the formulas read from the data (or, without `data`, a
# vector of the workspace), and the value of every constant they read from
# the formula's environment (the degree of a poly(), a spline's df), so
# that predictions use the fit's constants and no variable of the model is
# ever taken from elsewhere than the new data.
formula_variables <- function(vars, data, env) {
  constants <- list()
  classes <- character()
  in_data <- if (is.matrix(data)) colnames(data) else if (!is.null(data)) names(data)
  # `.` stands for the data's other columns, which the terms name
  for (v in setdiff(unique(vars), ".")) {
    value <- if (v %in% in_data) data[[v]] else get0(v, envir = env)
    if (is.null(value)) next
    if (!(v %in% in_data) && !is.function(value) && length(value) == 1L) {
      constants[[v]] <- value
    } else if (!is.function(value)) {
      classes[[v]] <- stats::.MFclass(value)
    }
  }
  list(constants = constants, classes = classes)
}

# The record of formula_variables() for a model or fit.  A fit made before
# the record was kept gets one from its terms: a name that is a variable of
# the terms by itself is a variable of the data; one that only appears
# inside a call (`poly(x, k)`) is a constant when the formula's environment
# holds a single value of it.
newdata_record <- function(model, parts = list()) {
  env <- environment(model$formula)
  if (is.null(env)) env <- environment(model$terms)
  rec <- attr(model$terms, "data_variables")
  all_terms <- c(list(model$terms), lapply(parts, `[[`, "terms"))
  bare <- unique(unlist(lapply(all_terms, function(tt) {
    vars <- as.list(attr(tt, "variables"))[-1L]
    vapply(Filter(is.name, vars), as.character, "")
  })))
  # the model frame's classes of the bare variables, for those the record
  # lacks
  classes <- attr(model$terms, "dataClasses")
  classes <- classes[intersect(names(classes), bare)]
  if (is.null(rec)) {
    names_read <- unique(c(unlist(lapply(all_terms, all.vars)), all.vars(model$offset_call)))
    constants <- list()
    for (v in setdiff(names_read, bare)) {
      value <- get0(v, envir = env)
      if (!is.null(value) && !is.function(value) && length(value) == 1L) constants[[v]] <- value
    }
    rec <- list(constants = constants, classes = character())
  }
  rec$classes <- c(rec$classes, classes[setdiff(names(classes), names(rec$classes))])
  # new data are evaluated with the recorded constants over the formula's
  # environment (where its functions are found)
  rec$env <- if (length(rec$constants)) list2env(rec$constants, parent = env) else env
  rec
}

# Stops unless every variable in `vars` is a column of `newdata` (or a
# constant of the formulas).
check_newdata_variables <- function(vars, newdata, rec) {
  absent <- setdiff(vars, c(names(newdata), names(rec$constants)))
  if (length(absent)) {
    several <- length(absent) > 1L
    stop(sprintf("`newdata` lacks the model's variable%s %s: give %s of `newdata`.",
                 if (several) "s" else "", paste0("'", absent, "'", collapse = ", "),
                 if (several) "them as columns" else "it as a column"), call. = FALSE)
  }
  # a column of another kind than the fit's data would give another design
  # (a logical column, say, a column `xTRUE` in place of `x`)
  for (v in intersect(intersect(vars, names(rec$classes)), names(newdata))) {
    was <- rec$classes[[v]]
    now <- stats::.MFclass(newdata[[v]])
    if (was %in% c("numeric", "logical") && now != was && !startsWith(now, "nmatrix")) {
      stop(sprintf("`newdata`'s column '%s' is %s, but '%s' was %s in the fit's data: give it as %s.",
                   v, describe_class(newdata[[v]]), v, was,
                   if (was == "numeric") "numbers" else "TRUE/FALSE"), call. = FALSE)
    }
  }
  invisible()
}

describe_class <- function(x) {
  if (is.ordered(x)) "an ordered factor" else if (is.factor(x)) "a factor" else typeof(x)
}

# The fixed design, offset and random-effect positions of new data, built
# from the fit's terms.  Rows with a missing covariate or grouping level get
# NA in the design.  Every variable of the model, offsets included, must be
# a column of `newdata`: one found elsewhere (the calling environment, where
# model.frame() would look next) belongs to other rows.
new_data_design <- function(model, newdata) {
  tt <- stats::delete.response(model$terms)
  parts <- Filter(Negate(is.null), list(nominal = model[["nominal"]], scale = model[["scale"]]))
  rec <- newdata_record(model, parts)
  vars <- unique(c(all.vars(tt), unlist(lapply(parts, function(part) all.vars(part$terms)))))
  check_newdata_variables(vars, newdata, rec)
  xlevels <- c(model$xlevels, unlist(lapply(unname(parts), `[[`, "xlevels"), recursive = FALSE))
  xlevels <- xlevels[!duplicated(names(xlevels))]
  for (v in intersect(names(xlevels), names(newdata))) {
    seen <- xlevels[[v]]
    new <- setdiff(unique(as.character(newdata[[v]])), c(seen, NA))
    if (length(new)) {
      stop(sprintf("`newdata` has the level%s %s of '%s', which the fit did not see (its levels: %s).",
                   if (length(new) > 1L) "s" else "", paste0("'", utils::head(new, 5), "'", collapse = ", "),
                   v, paste(utils::head(seen, 10), collapse = ", ")), call. = FALSE)
    }
  }
  environment(tt) <- rec$env
  nf <- stats::model.frame(tt, newdata, xlev = model$xlevels, na.action = stats::na.pass)
  X <- stats::model.matrix(tt, nf, contrasts.arg = model$contrasts)
  offset <- stats::model.offset(nf)
  if (!is.null(model$offset_call)) {
    given <- paste(deparse(model$offset_call), collapse = " ")
    absent <- setdiff(all.vars(model$offset_call), c(names(newdata), names(rec$constants)))
    if (length(absent)) {
      stop(sprintf(paste0("The fit's `offset = %s` uses %s, which `newdata` lacks: the offset of ",
                          "new rows is taken from `newdata`, so give it there as column%s %s."),
                   given, paste0("'", absent, "'", collapse = ", "),
                   if (length(absent) > 1L) "s" else "", paste0("'", absent, "'", collapse = ", ")),
           call. = FALSE)
    }
    check_newdata_variables(all.vars(model$offset_call), newdata, rec)
    extra <- eval(model$offset_call, newdata, rec$env)
    if (!(is.numeric(extra) && length(extra) == nrow(newdata))) {
      stop(sprintf("The fit's `offset = %s` gives %s on `newdata`, not one number per row (%d).",
                   given, describe_value(extra), nrow(newdata)), call. = FALSE)
    }
    offset <- if (is.null(offset)) extra else offset + extra
  }
  list(X = X, offset = offset,
       nominal = if (!is.null(parts$nominal)) extra_new_design(parts$nominal, newdata, rec$env),
       scale = if (!is.null(parts$scale)) extra_new_design(parts$scale, newdata, rec$env))
}

# A term of independent effects, one per observation: confounded with the
# residual.
per_observation_term <- function(term, n) {
  term$size == n && n > 1L && identical(term$covariance$kind, "identity")
}

# A term with one level, or with one level per observation and no known
# covariance, has a variance that the data barely inform: with one level
# there is a single effect, and one effect per observation is confounded with
# the residual, whose variance the model fixes.  Its posterior is then
# mostly its prior.
warn_prior_driven <- function(term, n) {
  single <- term$size == 1L
  per_observation <- per_observation_term(term, n)
  if (!single && !per_observation) return(invisible())
  why <- if (single) "has a single level" else "has one level per observation, confounded with the residual"
  warning(sprintf("The grouping factor '%s' %s: the posterior of %s is driven by its prior.",
                  term$label, why, term$variance_name), call. = FALSE)
}
