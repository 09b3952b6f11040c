# Random-effect terms.  Each bar `(1 | g)` of a formula becomes one term
# object: its grouping expression, the levels of the grouping factor, the
# position of its effects among all random effects, and its covariance
# structure.  `re_term_matrix()` builds the term's design from any frame, so
# the fit and predict() build it the same way.  Only random intercepts are
# supported.

find_bars <- function(term) {
  if (is.name(term) || !is.language(term)) return(NULL)
  if (identical(term[[1]], as.name("("))) return(find_bars(term[[2]]))
  if (identical(term[[1]], as.name("|"))) return(list(term))
  if (length(term) == 2) return(find_bars(term[[2]]))
  c(find_bars(term[[2]]), find_bars(term[[3]]))
}

drop_bars <- function(term) {
  if (is.name(term) || !is.language(term)) return(term)
  if (identical(term[[1]], as.name("(")) && is.call(term[[2]]) &&
      identical(term[[2]][[1]], as.name("|"))) {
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

# The fixed-effects formula and the grouping expressions of the bars.
split_formula <- function(formula) {
  bars <- find_bars(formula[[3]])
  groups <- list()
  for (b in bars) {
    lhs <- b[[2]]
    if (!(identical(lhs, 1) || identical(lhs, 1L))) {
      stop(sprintf("`formula` must use random intercepts `(1 | g)` only; got `(%s)`.",
                   paste(deparse(b), collapse = "")), call. = FALSE)
    }
    groups <- c(groups, expand_nesting(b[[3]]))
  }
  rhs <- drop_bars(formula[[3]])
  if (is.null(rhs)) rhs <- 1
  fixed <- formula
  fixed[[3]] <- rhs
  list(fixed = fixed, group_exprs = groups,
       groups = vapply(groups, function(e) paste(deparse(e), collapse = ""), ""))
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

# One term from its grouping expression; `ainv` is the user's precision
# matrix for it (or one built from a pedigree, `source` saying which), or
# NULL.  With a precision matrix the term's levels are the matrix's: levels
# without records (animals of a pedigree known only as relatives) keep their
# effects, which the data reach through their relatives.
re_term <- function(label, expr, frame, env, ainv, source = "ainv") {
  g <- group_factor(expr, frame, env)
  if (anyNA(g)) {
    stop(sprintf("The grouping factor '%s' has missing values; remove those rows or give `na.action`.",
                 label), call. = FALSE)
  }
  if (!is.null(ainv)) {
    A <- if (source == "pedigree") {
      check_precision(ainv, label, g, arg = sprintf("pedigree$%s", label),
                      what = "a pedigree", definite = TRUE)
    } else {
      check_precision(ainv, label, g)
    }
    lev <- rownames(A)
    covariance <- known_precision_covariance(A)
  } else {
    lev <- levels(g)
    covariance <- identity_covariance(length(lev))
  }
  structure(list(label = label, expr = expr, env = env, levels = lev,
                 index = match(as.character(g), lev), size = length(lev),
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
                          paste(parts$groups, collapse = ", ")),
             given = sprintf("an entry for '%s', which is not a grouping factor of the formula", unknown[1]))
  }
}

# All terms of a model, with the position of each term's effects among all
# random effects (`first`, `last`).  A term's precision matrix comes from
# `ainv` or, built by pedigree_ainv(), from `pedigree`.
re_terms <- function(parts, frame, env, ainv, pedigree = NULL) {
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
  dup <- parts$groups[duplicated(parts$groups)]
  if (length(dup)) {
    stop(sprintf("The grouping factor '%s' appears in more than one random term; give each once.",
                 dup[1]), call. = FALSE)
  }
  offset <- 0L
  out <- vector("list", length(parts$groups))
  for (b in seq_along(parts$groups)) {
    label <- parts$groups[b]
    ped <- pedigree[[label]]
    term <- if (!is.null(ped)) {
      A <- pedigree_inverse(ped, sprintf("pedigree$%s", label))
      re_term(label, parts$group_exprs[[b]], frame, env, A, source = "pedigree")
    } else {
      re_term(label, parts$group_exprs[[b]], frame, env, ainv[[label]])
    }
    term$first <- offset + 1L
    term$last <- offset + term$size
    offset <- term$last
    out[[b]] <- term
  }
  out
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
  Matrix::sparseMatrix(i = known, j = positions[known], x = 1,
                       dims = c(n, term$size))
}

# Variables a term reads, which the model frame must hold.
re_term_variables <- function(parts) {
  unique(unlist(lapply(parts$group_exprs, all.vars)))
}
