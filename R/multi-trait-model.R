# The description of a multi-trait model: several responses of the same
# rows (individuals), each an ordinal trait (a threshold model on a
# liability of residual variance 1) or a Gaussian trait, with their own
# fixed and random terms, random terms correlated across traits through a
# shared id between the bars, and one residual covariance matrix.
#
#   traits, family     trait names and "ordinal" or "gaussian" for each
#   y                  per trait: category codes 1..K (ordinal) or the
#                      values divided by `y_scale` (Gaussian), NA where the
#                      record is missing
#   observed, missing  per trait: the rows with a record, and without
#   K, levels          per ordinal trait: its categories
#   y_scale            per trait: the sd of a Gaussian trait's records (1
#                      for an ordinal trait); the sampler works on
#                      y / y_scale, and the draws are scaled back
#   censoring          by the name of each censored Gaussian trait
#                      (`days | cens(status)`): its records' status codes
#                      (R/censored-trait.R)
#   X, beta_cols       per trait: fixed design and the positions of its
#                      effects in theta = (beta of every trait, u)
#   tau_cols           per ordinal trait: the positions of its thresholds
#                      (the first fixed at 0) in the state's `tau`
#   re, re_sets        all random blocks (each with its `trait`) and their
#                      correlated sets, as in a single-trait model
#   n, p, q            rows, fixed effects, random effects
#   K                  one more than the number of entries of `tau`, as the
#                      chain's record counts thresholds
#   offset             the known part of every trait's linear predictor
#                      (rows x traits, on the sampler's scale: a Gaussian
#                      trait's divided by `y_scale`), NULL when no trait has
#                      one; `offset_calls` the `offset =` entry of each
#                      trait (NULL for none), evaluated again on new data
#   trait_nominal,     per trait: its nominal effects (an ordinal trait's)
#   trait_scale        and its scale effects, each NULL or the part
#                      nominal_scale_parts() builds on all rows, the draws'
#                      names prefixed by the trait (R/trait-nominal-scale.R)
#   trait_links        per trait: an ordinal trait's link (normal, logit or
#                      t: R/multi-trait-links.R), NULL for a Gaussian trait
#   link               the pseudo-link the chain code reads: the residual
#                      components and the t traits' estimated df as the
#                      estimated parameters, the start of the weights when
#                      a trait has mixing weights, and each row's
#                      probability of its records for WAIC
#
# `subset` and `weights` are values, as ordinal_mcmc() evaluates them in
# the data: the rows of `data` taken (as model.frame() takes them), and the
# frequency weights of every row of `data`, whole-number counts: each row
# taken stands for as many rows as its count, and the model is built on
# the rows repeated so, after the transformations that depend on the data
# (`scale()`, `poly()`) have been computed from the rows as given.
# `offset` is a list by trait of expressions of the data (offset_list()).

multi_trait_model <- function(formulas, data, priors = model_priors(), ainv = NULL,
                              pedigree = NULL, family = NULL, env = parent.frame(),
                              subset = NULL, weights = NULL, offset = NULL,
                              link = "normal", df = 5, nominal = NULL, scale = NULL) {
  traits <- names(formulas)
  nt <- length(traits)
  extra <- trait_extra_formulas(nominal, scale, traits)
  if (!is.data.frame(data)) stop_arg("data", "a data frame", data)
  counts <- NULL
  if (!is.null(weights)) {
    if (length(weights) != nrow(data)) {
      stop_arg("weights", sprintf("one count per row of `data` (%d)", nrow(data)),
               given = sprintf("%d values", length(weights)))
    }
    counts <- weights
  }
  # the positions in `data` of the rows taken
  taken <- seq_len(nrow(data))
  if (!is.null(subset)) {
    chosen <- subset_rows(subset, data)
    taken <- chosen
    data <- data[chosen, , drop = FALSE]
    if (!is.null(counts)) counts <- counts[chosen]
    # an offset given as values has one per row of the data
    offset <- lapply(offset, function(e) if (is.language(e)) e else e[chosen])
  }
  if (!is.null(counts)) counts <- check_counts(counts)
  unknown <- setdiff(names(offset), traits)
  if (length(unknown)) {
    stop_arg("offset", sprintf("a list named by the traits (%s)", paste(traits, collapse = ", ")),
             given = sprintf("an entry '%s'", unknown[1]))
  }
  parts <- lapply(formulas, split_formula)
  groups <- unique(unlist(lapply(parts, `[[`, "groups")))
  check_precision_arguments(ainv, pedigree, list(groups = groups))
  # a pedigree's inverse relationship matrix is built once for every trait
  precisions <- ainv
  for (group in names(pedigree)) {
    # with the pedigree's own square root of it, for conjugate gradients
    precisions[[group]] <- pedigree_inverse(pedigree[[group]], sprintf("pedigree$%s", group),
                                            root = TRUE)
  }

  # rows with a missing covariate or grouping level are dropped (as
  # na.omit() drops them); a missing response is a missing record
  covariates <- unique(c(unlist(lapply(parts, function(pt) {
    c(all.vars(pt$fixed[[3]]), re_term_variables(pt))
  })), unlist(lapply(offset, all.vars)), unlist(lapply(c(extra$nominal, extra$scale), all.vars))))
  absent <- setdiff(covariates, names(data))
  absent <- absent[!vapply(absent, function(v) exists(v, envir = env), TRUE)]
  if (length(absent)) {
    stop(sprintf("`data` lacks the variable%s %s of the formulas.", if (length(absent) > 1L) "s" else "",
                 paste0("'", absent, "'", collapse = ", ")), call. = FALSE)
  }
  in_data <- intersect(covariates, names(data))
  keep <- stats::complete.cases(data[, in_data, drop = FALSE])
  responses <- lapply(formulas, function(f) eval(trait_response(f), data, env))
  for (t in traits) {
    if (length(responses[[t]]) != nrow(data)) {
      stop(sprintf("The response of trait '%s' has %d values for the %d rows of `data`.",
                   t, length(responses[[t]]), nrow(data)), call. = FALSE)
    }
  }
  censoring <- formula_censoring(formulas, responses, data, env)
  check_trait_records(responses, keep)
  any_record <- Reduce(`|`, lapply(responses, function(y) !is.na(y)))
  keep <- keep & any_record
  if (!is.null(counts)) keep <- keep & counts > 0L
  if (!any(keep)) stop("No row of `data` has its covariates and at least one record.", call. = FALSE)
  rows <- data[keep, , drop = FALSE]
  family <- trait_families(lapply(responses, `[`, keep), family, traits, censored = names(censoring))
  extra <- trait_extra_families(extra, family)
  # the kept rows, each repeated by its count
  expand <- if (!is.null(counts)) rep(seq_len(nrow(rows)), counts[keep])
  repeated <- function(x) {
    if (is.null(expand)) x else if (is.data.frame(x)) x[expand, , drop = FALSE] else x[expand]
  }
  censoring <- lapply(censoring, function(status) repeated(status[keep]))

  n <- if (is.null(expand)) nrow(rows) else length(expand)
  offsets <- NULL
  X <- list()
  frames <- list()
  terms <- list()
  xlevels <- list()
  contrasts <- list()
  re <- list()
  for (t in traits) {
    fixed <- parts[[t]]$fixed
    fixed[[2]] <- NULL
    frame <- mt_trait_frame(fixed, parts[[t]], rows, env,
                            nominal_scale_variables(extra$nominal[[t]], extra$scale[[t]]))
    tt <- fixed_terms_of(fixed, frame)
    attr(tt, "data_variables") <- formula_variables(c(all.vars(formulas[[t]]), all.vars(tt),
                                                      all.vars(offset[[t]])), data, env)
    off <- trait_offset(frame, offset[[t]], rows, env, t, keep)
    frame <- repeated(frame)
    if (!is.null(off)) {
      if (is.null(offsets)) offsets <- matrix(0, n, nt, dimnames = list(NULL, traits))
      offsets[, t] <- repeated(off)
    }
    check_design_memory(tt, frame)
    Xt <- stats::model.matrix(tt, frame)
    rownames(Xt) <- NULL
    check_finite_design(Xt)
    check_full_rank(Xt)
    if (ncol(Xt)) colnames(Xt) <- paste0(t, ":", colnames(Xt))
    X[[t]] <- Xt
    frames[[t]] <- frame
    terms[[t]] <- tt
    # list() keeps the entry of a trait without factors (NULL would drop it)
    xlevels[t] <- list(stats::.getXlevels(tt, frame))
    contrasts[t] <- list(attr(Xt, "contrasts"))
    own <- precisions[intersect(names(precisions), parts[[t]]$groups)]
    check_pedigree_covers(parts[[t]], frame, env, precisions[names(pedigree)])
    blocks <- re_terms(parts[[t]], frame, env, if (length(own)) own)
    for (term in blocks) {
      rest <- substring(term$label, nchar(term$group) + 1L)
      term$label <- paste0(term$group, ":", t, rest)
      term$variance_name <- sprintf("var(%s)", term$label)
      term$effect_names <- paste0(term$label, "[", term$levels, "]")
      term$trait <- match(t, traits)
      # a bar's own set (its columns) is the trait's; an id between the
      # bars correlates the terms of every trait that uses it
      if (!is.na(term$set) && startsWith(term$set, "(")) term$set <- paste0(t, ":", term$set)
      re <- c(re, list(term))
    }
  }
  end <- 0L
  for (b in seq_along(re)) {
    re[[b]]$first <- end + 1L
    re[[b]]$last <- end + re[[b]]$size
    end <- re[[b]]$last
  }
  re <- check_correlated_sets(align_correlated_sets(re))
  for (term in re) warn_prior_driven(term, n)

  p_t <- vapply(X, ncol, 0L)
  beta_cols <- lapply(seq_len(nt), function(k) {
    if (p_t[k]) sum(p_t[seq_len(k - 1L)]) + seq_len(p_t[k]) else integer(0)
  })
  names(beta_cols) <- traits

  y <- list()
  levels <- list()
  y_scale <- stats::setNames(rep(1, nt), traits)
  for (t in traits) {
    v <- repeated(responses[[t]][keep])
    obs <- !is.na(v)
    check_trait_values(v[obs], t, family[[t]])
    if (family[[t]] == "ordinal") {
      cats <- trait_categories(v[obs], t)
      codes <- rep(NA_integer_, n)
      codes[obs] <- cats$y
      y[[t]] <- codes
      levels[[t]] <- cats$levels
      check_trait_separation(X[[t]][obs, , drop = FALSE], cats, t, priors)
    } else {
      y_scale[[t]] <- if (is.null(censoring[[t]])) stats::sd(v[obs])
                      else censored_y_scale(v[obs], censoring[[t]][obs])
      y[[t]] <- as.double(v) / y_scale[[t]]
      if (!is.null(offsets)) offsets[, t] <- offsets[, t] / y_scale[[t]]
    }
  }
  ordinal <- which(family == "ordinal")
  K <- vapply(traits, function(t) if (family[[t]] == "ordinal") length(levels[[t]]) else NA_integer_, 0L)
  tau_cols <- list()
  end <- 0L
  for (t in traits[ordinal]) {
    tau_cols[[t]] <- end + seq_len(K[[t]] - 1L)
    end <- end + K[[t]] - 1L
  }
  intercept <- vapply(traits, function(t) {
    beta_cols[[t]][match(paste0(t, ":(Intercept)"), colnames(X[[t]]))]
  }, 0L)

  model <- list(
    traits = traits, family = family, ordinal = ordinal, gaussian = which(family == "gaussian"),
    y = y, observed = lapply(y, function(v) which(!is.na(v))),
    missing = lapply(y, function(v) which(is.na(v))), K_trait = K, levels = levels,
    y_scale = y_scale, censoring = censoring, X = X, beta_cols = beta_cols, tau_cols = tau_cols,
    p = sum(p_t), n = n, K = end + 1L,
    re = re, q = end_of(re), re_sets = re_correlated_sets(re),
    priors = priors, formula = formulas, terms = terms,
    # the sd prior's unit: an ordinal trait's residual sd, and a Gaussian
    # trait's records' sd (the scale the sampler works on)
    sd_prior_unit = 1,
    xlevels = xlevels, contrasts = contrasts, intercept = intercept,
    offset = offsets,
    offset_calls = lapply(stats::setNames(traits, traits), function(t) offset[[t]]),
    data_rows = if (is.null(counts)) nrow(data) else sum(counts))
  # each trait's observation model (R/trait-models.R)
  model$trait_models <- trait_models(family)
  # each ordinal trait's link (R/multi-trait-links.R), NULL for a Gaussian one
  model$trait_links <- multi_trait_links(link, df, traits, family)
  # each trait's nominal and scale effects (R/trait-nominal-scale.R), NULL for none
  extra_parts <- trait_extra_parts(extra, frames, terms, X, levels, traits)
  model$trait_nominal <- extra_parts$nominal
  model$trait_scale <- extra_parts$scale
  # the quadrature nodes of the links' mixing distributions at a fixed df
  model$mixing_nodes <- lapply(model$trait_links, function(l) if (is.null(l$parameters)) mixing_nodes(l, l$df))
  model$link <- multi_trait_link(model)
  # the row of `data` (as given, before `subset`) of each of the model's
  # rows, for the methods that go back to the data (refits of kfold(),
  # emmeans' grids, pp_check()'s groups)
  model$data_index <- repeated(taken[keep])
  structure(model, class = "multi_trait_model")
}

# The censoring status codes of each trait written `response | cens(status)`
# (censoring_codes()), by trait name, over the rows of `data`.
formula_censoring <- function(formulas, responses, data, env) {
  out <- list()
  for (t in names(formulas)) {
    cens <- censoring_term(formulas[[t]])
    if (is.null(cens)) next
    absent <- setdiff(all.vars(cens$status), names(data))
    absent <- absent[!vapply(absent, function(v) exists(v, envir = env), TRUE)]
    if (length(absent)) {
      stop(sprintf(paste("The censoring status `%s` of trait '%s' needs the variable%s %s, which `data`",
                         "lacks: give each record's status (\"none\", \"right\" or \"left\") as a column."),
                   paste(deparse(cens$status), collapse = ""), t, if (length(absent) > 1L) "s" else "",
                   paste0("'", absent, "'", collapse = ", ")), call. = FALSE)
    }
    out[[t]] <- censoring_codes(eval(cens$status, data, env), responses[[t]], t)
  }
  out
}

end_of <- function(re) if (length(re)) re[[length(re)]]$last else 0L

# A trait's frame: its covariates and grouping variables over the kept rows.
mt_trait_frame <- function(fixed, parts, rows, env, extra_vars = list()) {
  full <- fixed
  group_vars <- setdiff(re_term_variables(parts), all.vars(fixed))
  if (length(group_vars)) {
    full[[2]] <- Reduce(function(a, b) call("+", a, as.name(b)), group_vars, fixed[[2]])
  }
  # the variables of the trait's nominal and scale formulas (as expressions)
  if (length(extra_vars)) {
    full[[2]] <- Reduce(function(a, b) call("+", a, b), extra_vars, full[[2]])
  }
  environment(full) <- env
  frame <- stats::model.frame(full, rows, na.action = stats::na.pass, drop.unused.levels = TRUE)
  for (j in seq_along(frame)) if (is.factor(frame[[j]])) frame[[j]] <- droplevels(frame[[j]])
  frame
}

# The rows of `data` that `subset` takes, as model.frame() takes them: a
# logical vector (recycled, NA for not taken), row numbers (negative ones
# leaving rows out) or row names.
subset_rows <- function(subset, data) {
  rows <- stats::setNames(seq_len(nrow(data)), rownames(data))
  chosen <- tryCatch(rows[subset], error = function(e) NULL)
  expected <- "a logical vector, row numbers or row names of `data`"
  if (is.null(chosen) || !(is.logical(subset) || is.numeric(subset) || is.character(subset))) {
    stop_arg("subset", expected, subset)
  }
  if (is.character(subset) && anyNA(chosen)) {
    stop_arg("subset", expected, given = sprintf("'%s', which is no row name", subset[is.na(chosen)][1]))
  }
  unname(chosen[!is.na(chosen)])
}

# The `offset` argument of a multi-trait call as a list by trait of
# expressions of the data: `offset = list(weight = log(days))`, whose
# entries are evaluated in the data (and again in new data by predict()),
# or an expression whose value is such a list (of values, one per row).
offset_list <- function(expr, data, env, traits) {
  if (is.null(expr)) return(NULL)
  expected <- sprintf("a list of offsets named by trait, such as `offset = list(%s = log(x))`",
                      name_in_code(traits[length(traits)]))
  entries <- if (is.call(expr) && identical(expr[[1L]], as.name("list"))) {
    as.list(expr)[-1L]
  } else {
    value <- eval(expr, if (is.data.frame(data)) data, env)
    if (!is.list(value) || is.data.frame(value)) stop_arg("offset", expected, value)
    value
  }
  nm <- names(entries)
  if (!length(entries) || is.null(nm) || !all(nzchar(nm)) || anyDuplicated(nm)) {
    stop_arg("offset", expected, given = paste(deparse(expr), collapse = " "))
  }
  entries
}

# A trait's offset over the rows of its frame: its formula's `offset()`
# terms plus its entry of `offset =` evaluated in the rows; NULL for none.
trait_offset <- function(frame, expr, rows, env, trait, keep) {
  off <- stats::model.offset(frame)
  if (!is.null(expr)) {
    extra <- if (is.language(expr)) eval(expr, rows, env) else expr
    if (!is.numeric(extra) || length(extra) != if (is.language(expr)) nrow(rows) else length(keep)) {
      stop_arg("offset", sprintf("for trait '%s' one number per row of `data` (%d)", trait,
                                 length(keep)), extra)
    }
    if (!is.language(expr)) extra <- extra[keep]
    off <- if (is.null(off)) extra else off + extra
  }
  if (is.null(off)) return(NULL)
  bad <- which(!is.finite(off))
  if (length(bad)) {
    stop(sprintf("The offset of trait '%s' must be finite; got %s in %d row(s).", trait,
                 format(off[bad[1]]), length(bad)), call. = FALSE)
  }
  as.double(off)
}

# A name as R code would write it: `I(y - o)` in backquotes.
name_in_code <- function(x) if (identical(make.names(x), x)) x else sprintf("`%s`", x)

# Every trait has records, and records in rows that are kept (whose
# covariates and grouping levels are all observed).
check_trait_records <- function(responses, keep) {
  for (t in names(responses)) {
    seen <- !is.na(responses[[t]])
    if (!any(seen)) {
      stop(sprintf(paste("The trait '%s' has no observed values (all %d of its records are missing):",
                         "leave it out of the formulas, or check the variable."), t, length(seen)),
           call. = FALSE)
    }
    if (!any(seen & keep)) {
      stop(sprintf(paste("The trait '%s' has no record in the rows whose covariates and grouping levels",
                         "are all observed (each of its %d records is in a row with a missing one):",
                         "complete those rows, or leave the trait out."), t, sum(seen)), call. = FALSE)
    }
  }
}

# A trait's records as its family needs them: at least two different
# values (an ordinal trait's categories, a Gaussian trait's spread), whole
# codes for an ordinal trait, finite numbers for a Gaussian one.
check_trait_values <- function(v, trait, family) {
  distinct <- unique(if (is.factor(v)) as.character(v) else v)
  if (length(distinct) < 2L) {
    stop(sprintf(paste("The trait '%s' has the same value (%s) in %s: it can be neither an ordinal trait",
                       "(which needs at least 2 categories) nor a Gaussian one (whose records must differ).",
                       "Leave it out of the formulas, or check the variable."),
                 trait, format(distinct), if (length(v) > 1L) sprintf("all its %d records", length(v))
                 else "its only record"), call. = FALSE)
  }
  if (is.factor(v)) return(invisible())
  bad <- which(!is.finite(v) | (family == "ordinal" & v != round(v)))
  if (length(bad)) {
    expected <- if (family == "ordinal") {
      "whole-number codes (or an ordered factor) for an ordinal trait"
    } else "finite numbers for a Gaussian trait"
    stop(sprintf("The trait '%s' must have %s; got %s in %d record(s).", trait, expected,
                 format(v[bad[1]]), length(bad)), call. = FALSE)
  }
}

# An ordinal trait's categories, with the warnings of response_categories()
# naming the trait.
trait_categories <- function(v, trait) {
  withCallingHandlers(response_categories(v), warning = function(w) {
    warning(sprintf("Trait '%s': %s", trait, conditionMessage(w)), call. = FALSE)
    invokeRestart("muffleWarning")
  })
}

# The separation check of a single response on an ordinal trait's fixed
# design over its records: under the flat prior of the fixed effects a
# covariate that orders the trait's categories leaves its posterior
# improper.
check_trait_separation <- function(X, cats, trait, priors) {
  if (!ncol(X)) return(invisible())
  colnames(X) <- substring(colnames(X), nchar(trait) + 2L)
  tryCatch(check_separation(list(priors = priors, p = ncol(X), X = X, y = cats$y, K = cats$K)),
           error = function(e) {
             msg <- conditionMessage(e)
             stop(if (startsWith(msg, "Separation: ")) {
               paste0(sprintf("Separation in the ordinal trait '%s': ", trait), substring(msg, 13L))
             } else sprintf("The ordinal trait '%s': %s", trait, msg), call. = FALSE)
           })
}

# Every level of a grouping factor with a pedigree is an animal of the
# pedigree (whose inverse, in `precisions`, has a row per animal).
check_pedigree_covers <- function(parts, frame, env, precisions) {
  for (bar in parts$bars) {
    A <- precisions[[bar$group]]
    if (is.null(A)) next
    absent <- setdiff(levels(group_factor(bar$expr, frame, env)), rownames(A))
    if (length(absent)) {
      shown <- paste0("'", utils::head(absent, 5L), "'", collapse = ", ")
      stop(sprintf(paste("%d level%s of '%s' (%s%s) %s missing from `pedigree$%s`: add %s to the pedigree",
                         "(with unknown parents when %s none), or drop %s rows."),
                   length(absent), if (length(absent) > 1L) "s" else "", bar$group, shown,
                   if (length(absent) > 5L) ", ..." else "", if (length(absent) > 1L) "are" else "is",
                   bar$group, if (length(absent) > 1L) "those animals" else "that animal",
                   if (length(absent) > 1L) "they have" else "it has",
                   if (length(absent) > 1L) "their" else "its"), call. = FALSE)
    }
  }
}

# Each trait's family: `family` where given (a character vector or list,
# named by trait or in the traits' order), otherwise ordinal for a factor,
# an ordered factor or integer codes with at most `ordinal_code_max`
# distinct values, and Gaussian for other numbers.  A single response of
# whole numbers is ordinal whatever their number, so a trait of more
# whole-number values than that, taken as Gaussian here, is said.
ordinal_code_max <- 10L

trait_families <- function(responses, family, traits, censored = character(0)) {
  out <- stats::setNames(character(length(traits)), traits)
  for (t in traits) {
    y <- responses[[t]]
    if (t %in% censored) {
      if (is.factor(y) || !is.numeric(y)) refuse_censored_family(t, y)
      out[[t]] <- "gaussian"
      next
    }
    if (!is.factor(y) && !is.numeric(y)) {
      stop(sprintf(paste("The trait '%s' is %s: a trait must be an ordered factor or a factor (an ordinal",
                         "trait), or numeric (a Gaussian trait, or the whole-number codes of an ordinal one)."),
                   t, describe_value(y)), call. = FALSE)
    }
    v <- y[!is.na(y)]
    out[[t]] <- if (is.factor(y) || (all(v == round(v)) &&
                                    length(unique(v)) <= ordinal_code_max)) "ordinal" else "gaussian"
  }
  given <- if (!is.null(family)) {
    if (is.null(names(unlist(family)))) traits else names(unlist(family))
  }
  for (t in setdiff(traits[out == "gaussian"], c(given, censored))) {
    v <- responses[[t]][!is.na(responses[[t]])]
    if (all(v == round(v))) {
      message(sprintf(paste("The trait '%s' has %d different whole-number values (more than %d), so it is",
                            "fitted as a Gaussian trait. For an ordinal trait make it an ordered factor or give",
                            "`family = c(%s = \"ordinal\")`; `family = c(%s = \"gaussian\")` says it is Gaussian."),
                      t, length(unique(v)), ordinal_code_max, name_in_code(t), name_in_code(t)))
    }
  }
  if (is.null(family)) return(out)
  family <- unlist(family)
  if (!is.character(family)) stop_arg("family", 'a character vector of "ordinal" or "gaussian"', family)
  if (is.null(names(family))) {
    if (length(family) != length(traits)) {
      stop_arg("family", sprintf("one family per trait (%d), or named by trait", length(traits)), family)
    }
    names(family) <- traits
  }
  unknown <- setdiff(names(family), traits)
  if (length(unknown)) stop_arg("family", sprintf("named after the traits (%s)", paste(traits, collapse = ", ")),
                                given = sprintf("'%s'", unknown[1]))
  bad <- setdiff(family, c("ordinal", "gaussian"))
  if (length(bad)) stop_arg("family", '"ordinal" or "gaussian" for each trait', given = sprintf('"%s"', bad[1]))
  out[names(family)] <- family
  for (t in intersect(censored, traits[out == "ordinal"])) refuse_censored_family(t, "ordinal")
  for (t in traits[out == "gaussian"]) {
    if (is.factor(responses[[t]])) {
      stop(sprintf("The trait '%s' is a factor and cannot be Gaussian.", t), call. = FALSE)
    }
  }
  out
}

# A trait written `response | cens(status)` is a censored Gaussian trait:
# a factor response, or the family "ordinal" given for it, is refused.
refuse_censored_family <- function(t, y) {
  what <- if (identical(y, "ordinal")) "given the family \"ordinal\""
          else if (is.factor(y)) "a factor (an ordinal trait)" else describe_value(y)
  stop(sprintf(paste("The trait '%s' has cens(), which marks a censored Gaussian trait, but it is %s:",
                     "censoring is for numeric records (an ordinal trait's categories are intervals",
                     "already); drop cens() or give a numeric response."), t, what), call. = FALSE)
}

# The responses of a multi-trait call: a list of two-sided formulas, or
# one formula `cbind(y1, y2) ~ rhs` giving every trait the same terms;
# named by their responses.
multi_trait_formulas <- function(formula, single = FALSE) {
  if (has_censoring(formula) || (single && inherits(formula, "formula") && !is_multi_trait_formula(formula))) {
    formulas <- list(formula)
  } else if (inherits(formula, "formula")) {
    lhs <- formula[[2]]
    formulas <- lapply(as.list(lhs)[-1L], function(y) {
      f <- formula
      f[[2]] <- y
      f
    })
  } else {
    formulas <- formula
    ok <- vapply(formulas, function(f) inherits(f, "formula") && length(f) == 3L, TRUE)
    if (!all(ok)) {
      stop_arg("formula", "a list of two-sided formulas, one per trait", given = sprintf("entry %d", which(!ok)[1]))
    }
  }
  names(formulas) <- vapply(formulas, function(f) paste(deparse(trait_response(f)), collapse = ""), "")
  if (anyDuplicated(names(formulas))) {
    stop(sprintf("The trait '%s' has two formulas; give each response once.",
                 names(formulas)[anyDuplicated(names(formulas))]), call. = FALSE)
  }
  # a censored or Gaussian trait alone is the one-trait case of the
  # multi-trait model
  if (length(formulas) < 2L && !single && !any(vapply(formulas, has_censoring, TRUE))) {
    stop_arg("formula", "at least two responses for a multi-trait model (one Gaussian response takes family = \"gaussian\")",
             given = "one")
  }
  formulas
}

# Whether `family` asks for one Gaussian response (`family = "gaussian"`).
single_gaussian_family <- function(family) {
  f <- unlist(family)
  is.character(f) && length(f) == 1L && identical(unname(f), "gaussian")
}

# Whether a call's formula is fitted by the multi-trait model: several
# responses, or a censored trait (`days | cens(status) ~ x`), which the
# single-trait ordinal model has no place for.
is_multi_trait_formula <- function(formula) {
  if (is.list(formula) && !inherits(formula, "formula")) return(TRUE)
  if (has_censoring(formula)) return(TRUE)
  inherits(formula, "formula") && length(formula) == 3L && is.call(formula[[2]]) &&
    identical(formula[[2]][[1]], as.name("cbind"))
}

# The pairs of T traits, a 2-column-per-pair matrix (no columns for one trait).
trait_pairs <- function(nt) {
  if (nt < 2L) matrix(integer(0), 2L, 0L) else utils::combn(nt, 2L)
}
