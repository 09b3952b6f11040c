# Random-effect terms.  Each bar of a formula, `(1 | g)`, `(1 + x | g)`,
# `(x || g)` or `(1 |id| g)`, becomes one block per column of its left-hand
# side: the grouping expression, the levels of the grouping factor, the
# column's covariate (none for an intercept), the position of its effects
# among all random effects, and its covariance structure.  The blocks of one
# `|` bar with several columns, and those of all bars sharing an `id`, are
# correlated: `re_correlated_sets()` groups them.  `re_term_matrix()` builds
# a block's design from any frame, so the fit and predict() build it the
# same way.

find_bars <- function(term) {
  if (is.name(term) || !is.language(term)) return(NULL)
  if (identical(term[[1]], as.name("("))) return(find_bars(term[[2]]))
  if (is_bar(term)) return(list(term))
  if (length(term) == 2) return(find_bars(term[[2]]))
  c(find_bars(term[[2]]), find_bars(term[[3]]))
}

drop_bars <- function(term) {
  if (is.name(term) || !is.language(term)) return(term)
  if (identical(term[[1]], as.name("(")) && is_bar(term[[2]])) {
    return(NULL)
  }
  if (length(term) == 2) {
    inner <- drop_bars(term[[2]])
    if (is.null(inner)) return(NULL)
    term[[2]] <- inner
    return(term)
  }
  lhs <- drop_bars(term[[2]])
  rhs <- drop_bars(term[[3]])
  if (is.null(lhs)) return(rhs)
  if (is.null(rhs)) return(lhs)
  term[[2]] <- lhs
  term[[3]] <- rhs
  term
}

# Nested grouping a/b/c as the terms a, a:b, a:b:c (as lme4 does).
expand_nesting <- function(expr) {
  if (is.call(expr) && identical(expr[[1]], as.name("/"))) {
    outer <- expand_nesting(expr[[2]])
    inner <- expr[[3]]
    last <- outer[[length(outer)]]
    return(c(outer, list(call(":", last, inner))))
  }
  list(expr)
}

is_bar <- function(term) {
  is.call(term) && (identical(term[[1]], as.name("|")) || identical(term[[1]], as.name("||")))
}

# One bar: its grouping expressions (a/b gives a and a:b), its left-hand
# side, whether its columns are correlated, and the id that correlates it
# with other bars (`(1 |id| g)`, parsed by R as `(1 | id) | g`).
parse_bar <- function(b) {
  lhs <- b[[2]]
  double <- identical(b[[1]], as.name("||"))
  id <- NA_character_
  if (!double && is.call(lhs) && identical(lhs[[1]], as.name("|"))) {
    if (!is.name(lhs[[3]])) {
      stop(sprintf("`formula`: the id between the bars of `(%s)` must be a name, as in `(1 |p| g)`.",
                   paste(deparse(b), collapse = "")), call. = FALSE)
    }
    id <- as.character(lhs[[3]])
    lhs <- lhs[[2]]
  }
  list(lhs = lhs, correlated = !double, id = id, groups = expand_nesting(b[[3]]),
       text = paste(deparse(b), collapse = ""))
}

# The fixed-effects formula and the bars, one entry per grouping expression.
split_formula <- function(formula) {
  bars <- list()
  for (b in find_bars(formula[[3]])) {
    bar <- parse_bar(b)
    for (g in bar$groups) {
      one <- bar
      one$groups <- NULL
      one$expr <- g
      one$group <- paste(deparse(g), collapse = "")
      bars <- c(bars, list(one))
    }
  }
  rhs <- drop_bars(formula[[3]])
  if (is.null(rhs)) rhs <- 1
  fixed <- formula
  fixed[[3]] <- rhs
  list(fixed = fixed, bars = bars,
       group_exprs = lapply(bars, `[[`, "expr"),
       groups = vapply(bars, `[[`, "", "group"))
}

# The columns of a bar's left-hand side in a frame, as model.matrix() forms
# them (`x` implies an intercept, `0 + x` drops it).
bar_design <- function(bar, frame, env) {
  f <- call("~", bar$lhs)
  f <- eval(f)
  environment(f) <- env
  tt <- stats::terms(f)
  mf <- stats::model.frame(tt, frame, na.action = stats::na.pass)
  xlev <- stats::.getXlevels(tt, mf)
  X <- stats::model.matrix(tt, mf)
  if (ncol(X) == 0L) {
    stop(sprintf("`formula`: the random term `(%s)` has no columns; give it an intercept or a covariate.",
                 bar$text), call. = FALSE)
  }
  list(terms = tt, xlevels = xlev, contrasts = attr(X, "contrasts"), X = X)
}

# Values of a block's covariate in a frame: NULL for an intercept.
re_term_values <- function(term, frame) {
  if (is.null(term$slope)) return(NULL)
  if (missing(frame)) return(term$x)
  d <- term$design
  mf <- stats::model.frame(d$terms, frame, xlev = d$xlevels, na.action = stats::na.pass)
  X <- stats::model.matrix(d$terms, mf, contrasts.arg = d$contrasts)
  as.vector(X[, term$slope])
}

# The grouping factor of a term in a frame.  An interaction a:b is formed
# from the levels of a and b (whatever their type), NA where either is NA.
group_factor <- function(expr, frame, env = parent.frame()) {
  if (is.call(expr) && identical(expr[[1]], as.name(":"))) {
    a <- as.character(group_factor(expr[[2]], frame, env))
    b <- as.character(group_factor(expr[[3]], frame, env))
    ab <- paste(a, b, sep = ":")
    ab[is.na(a) | is.na(b)] <- NA
    return(factor(ab))
  }
  factor(eval(expr, frame, env))
}

# One block from its grouping expression and column; `ainv` is the
# precision matrix for the grouping factor (the user's, or one built from a
# pedigree, `source` saying which), or NULL.  With a precision matrix the
# block's levels are the matrix's: levels without records (animals of a
# pedigree known only as relatives) keep their effects, which the data reach
# through their relatives.  A bar of a single intercept keeps the grouping
# factor's name as its label; the blocks of a bar with slopes are labelled
# `g:(Intercept)`, `g:x`.
re_term <- function(label, expr, frame, env, ainv, group = label, slope = NULL,
                    design = NULL, source = "ainv") {
  g <- group_factor(expr, frame, env)
  if (anyNA(g)) {
    stop(sprintf("The grouping factor '%s' has missing values; remove those rows or give `na.action`.",
                 group), call. = FALSE)
  }
  if (!is.null(ainv)) {
    A <- if (source == "pedigree") {
      check_precision(ainv, group, g, arg = sprintf("pedigree$%s", group),
                      what = "a pedigree", definite = TRUE)
    } else {
      check_precision(ainv, group, g)
    }
    lev <- rownames(A)
    covariance <- known_precision_covariance(A)
    # a pedigree's square root of A, for the conjugate-gradient draws
    if (identical(covariance$kind, "known precision")) covariance$root <- attr(ainv, "root")
  } else {
    lev <- levels(g)
    covariance <- identity_covariance(length(lev))
  }
  x <- NULL
  if (!is.null(slope)) {
    x <- as.vector(design$X[, slope])
    if (any(!is.finite(x))) {
      stop(sprintf("The covariate '%s' of the random term of '%s' has missing or non-finite values.",
                   slope, group), call. = FALSE)
    }
  }
  # the term keeps how its columns are formed, not the columns (an
  # intercept's column of ones with the frame's row names is 70 MB at 10^6
  # rows)
  design$X <- NULL
  index <- match(as.character(g), lev)
  structure(list(label = label, group = group, expr = expr, env = env, levels = lev,
                 index = index, size = length(lev), observed = sort(unique(index)),
                 slope = slope, x = x, design = design,
                 covariance = covariance,
                 variance_name = sprintf("var(%s)", label),
                 effect_names = paste0(label, "[", lev, "]")),
            class = "ordinal_re_term")
}

# A named list, one entry per grouping factor of the formula (for `ainv`
# and `pedigree`).
check_term_list <- function(x, arg, parts, expected, example) {
  if (is.null(x)) return(invisible())
  if (!is.list(x) || is.data.frame(x) || is.null(names(x)) || any(names(x) == "")) {
    stop(sprintf("`%s` must be %s, such as `%s`; got %s.", arg, expected, example,
                 describe_value(x)), call. = FALSE)
  }
  unknown <- setdiff(names(x), parts$groups)
  if (length(unknown)) {
    stop_arg(arg, sprintf("named after grouping factors of the formula (%s)",
                          paste(unique(parts$groups), collapse = ", ")),
             given = sprintf("an entry for '%s', which is not a grouping factor of the formula", unknown[1]))
  }
}

# Slopes of a bar that the data cannot tell apart from the bar's other
# columns: a covariate constant everywhere, or within every group (its
# slope is then another intercept per group), or a linear combination of
# the bar's other columns.  Their variances are then left to the prior,
# which is said before sampling, as for a factor of one level.
warn_unidentified_slopes <- function(X, g, group) {
  # missing or non-finite values are refused with their own message later
  if (ncol(X) < 2L || anyNA(g) || any(!is.finite(X))) return(invisible())
  slopes <- setdiff(colnames(X), "(Intercept)")
  scale <- pmax(apply(abs(X), 2, max), 1)
  for (col in slopes) {
    x <- X[, col]
    tol <- 1e-10 * scale[[col]]
    why <- if (max(x) - min(x) <= tol) {
      "is constant"
    } else {
      spread <- vapply(split(x, g, drop = TRUE), function(v) max(v) - min(v), 0)
      if (all(spread <= tol)) sprintf("is constant within every level of '%s'", group)
    }
    if (!is.null(why)) {
      warning(sprintf("The covariate '%s' of a random slope over '%s' %s, so its slope cannot be told apart from the intercept of each level: the posterior of var(%s:%s) is driven by its prior. Leave the slope out, or check the covariate.",
                      col, group, why, group, col), call. = FALSE)
      return(invisible())
    }
  }
  q <- qr(X / rep(scale, each = nrow(X)))
  if (q$rank < ncol(X)) {
    dependent <- colnames(X)[q$pivot[(q$rank + 1L):ncol(X)]]
    warning(sprintf("The columns of the random term over '%s' are collinear (%s is a combination of the others), so their slopes cannot be told apart: the posterior of their variances is driven by the prior. Leave the redundant slope out.",
                    group, paste0("'", dependent, "'", collapse = ", ")), call. = FALSE)
  }
  invisible()
}

# `ainv` and `pedigree` as lists by grouping factor of the terms `parts`
# (whose `groups` they name), no factor in both.
check_precision_arguments <- function(ainv, pedigree, parts) {
  check_term_list(ainv, "ainv", parts, "a named list of precision matrices, one per grouping factor",
                  "ainv = list(animal = A)")
  check_term_list(pedigree, "pedigree", parts,
                  "a named list of pedigrees (data frames of animal, sire, dam), one per grouping factor",
                  "pedigree = list(animal = ped)")
  both <- intersect(names(ainv), names(pedigree))
  if (length(both)) {
    stop(sprintf("The term '%s' has both `ainv` and `pedigree`; give one of them.", both[1]),
         call. = FALSE)
  }
}

# All blocks of a model, with the position of each block's effects among all
# random effects (`first`, `last`) and the correlated set it belongs to
# (`set`, NA for a block with its own variance).  A grouping factor's
# precision matrix comes from `ainv` or, built by pedigree_ainv(), from
# `pedigree` (once for all the blocks of the factor).
re_terms <- function(parts, frame, env, ainv, pedigree = NULL) {
  check_precision_arguments(ainv, pedigree, parts)
  from_pedigree <- lapply(pedigree, function(ped) NULL)
  for (group in names(pedigree)) {
    from_pedigree[[group]] <- pedigree_inverse(pedigree[[group]], sprintf("pedigree$%s", group),
                                               root = TRUE)
  }
  offset <- 0L
  out <- list()
  for (bar in parts$bars) {
    design <- bar_design(bar, frame, env)
    columns <- colnames(design$X)
    single <- identical(columns, "(Intercept)")
    group <- bar$group
    A <- if (!is.null(from_pedigree[[group]])) from_pedigree[[group]] else ainv[[group]]
    source <- if (!is.null(from_pedigree[[group]])) "pedigree" else "ainv"
    warn_unidentified_slopes(design$X, group_factor(bar$expr, frame, env), group)
    for (col in columns) {
      label <- if (single) group else paste0(group, ":", col)
      term <- re_term(label, bar$expr, frame, env, A, group = group,
                      slope = if (col != "(Intercept)") col, design = design, source = source)
      term$column <- col
      term$set <- if (!bar$correlated) NA_character_
                  else if (!is.na(bar$id)) bar$id
                  else if (length(columns) > 1L) sprintf("(%s)", bar$text)
                  else NA_character_
      term$first <- offset + 1L
      term$last <- offset + term$size
      offset <- term$last
      out <- c(out, list(term))
    }
  }
  labels <- vapply(out, `[[`, "", "label")
  dup <- labels[duplicated(labels)]
  if (length(dup)) {
    stop(sprintf("The random term '%s' appears more than once in the formula; give each once.",
                 dup[1]), call. = FALSE)
  }
  check_correlated_sets(align_correlated_sets(out))
}

# The correlated sets of a model's blocks: for each, the blocks' positions
# in `re`, its label and the names of its covariances.
re_correlated_sets <- function(re) {
  sets <- vapply(re, function(term) if (is.null(term$set)) NA_character_ else term$set, "")
  ids <- unique(sets[!is.na(sets)])
  ids <- ids[vapply(ids, function(id) sum(sets == id, na.rm = TRUE) > 1L, TRUE)]
  lapply(ids, function(id) {
    blocks <- which(sets == id)
    labels <- vapply(re[blocks], `[[`, "", "label")
    pairs <- utils::combn(length(blocks), 2L)
    list(id = id, blocks = blocks, labels = labels,
         covariance_names = sprintf("cov(%s,%s)", labels[pairs[1L, ]], labels[pairs[2L, ]]))
  })
}

# Correlated blocks have effects u_l = (u_1l, ..., u_ql) for each level l
# with covariance Sigma (x) A^-1: they must share their levels and their
# precision structure.
# Correlated terms whose levels are the same set in another order (two
# precision matrices of the same animals, rows ordered differently) are
# matched by name: every later term of a set takes the first term's level
# order, its precision permuted to it.
align_correlated_sets <- function(re) {
  for (set in re_correlated_sets(re)) {
    first <- re[[set$blocks[1]]]
    for (b in set$blocks[-1L]) {
      term <- re[[b]]
      if (identical(first$levels, term$levels) || length(first$levels) != length(term$levels) ||
          !setequal(first$levels, term$levels)) next
      perm <- match(first$levels, term$levels)
      term$index <- match(term$levels, first$levels)[term$index]
      term$observed <- sort(unique(term$index))
      term$levels <- first$levels
      term$effect_names <- paste0(term$label, "[", term$levels, "]")
      if (!identical(term$covariance$kind, "identity")) {
        root <- term$covariance$root
        term$covariance <- known_precision_covariance(term$covariance$precision[perm, perm])
        if (!is.null(root)) term$covariance$root <- root[, perm]
      }
      re[[b]] <- term
    }
  }
  re
}

# Two precision matrices with the same entries (to rounding), whatever
# their storage and attributes.
same_entries <- function(A, B) {
  identical(dim(A), dim(B)) &&
    Matrix::norm(A - B, "M") <= 1e-12 * max(1, Matrix::norm(A, "M"))
}

check_correlated_sets <- function(re) {
  for (set in re_correlated_sets(re)) {
    first <- re[[set$blocks[1]]]
    for (b in set$blocks[-1L]) {
      term <- re[[b]]
      same_precision <- identical(first$covariance$kind, term$covariance$kind) &&
        identical(first$levels, term$levels) &&
        same_entries(first$covariance$precision, term$covariance$precision)
      if (!same_precision) {
        stop(sprintf(paste("The random terms '%s' and '%s' are correlated through the id '%s'",
                           "but do not share their levels and precision matrix; correlated terms",
                           "need the same levels (give both the same `ainv`, say) or separate ids."),
                     first$label, term$label, set$id), call. = FALSE)
      }
    }
  }
  re
}

# Position of each row's level among the term's levels: NA where the
# grouping factor is NA, 0 for a level the fit has not seen.
re_term_positions <- function(term, frame) {
  g <- as.character(group_factor(term$expr, frame, term$env))
  pos <- match(g, term$levels)
  pos[is.na(pos) & !is.na(g)] <- 0L
  pos
}

# The term's design (rows x levels) for a frame: one 1 per row in the
# column of its level; rows of unseen or missing levels are empty (see
# re_term_positions() for which is which).
re_term_matrix <- function(term, frame, positions = re_term_positions(term, frame)) {
  n <- length(positions)
  known <- which(positions > 0L)
  x <- re_term_values(term, frame)
  Matrix::sparseMatrix(i = known, j = positions[known], x = if (is.null(x)) 1 else x[known],
                       dims = c(n, term$size))
}

# Variables a term reads, which the model frame must hold.
re_term_variables <- function(parts) {
  unique(unlist(lapply(parts$bars, function(bar) c(all.vars(bar$expr), all.vars(bar$lhs)))))
}
