# Random-effect terms of a model formula: `(1 | g)` bars.  Only random
# intercepts are supported; each bar becomes one block of effects with its
# own variance component.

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

# The fixed-effects formula and the grouping-factor names of the bars.
split_formula <- function(formula) {
  bars <- find_bars(formula[[3]])
  groups <- vapply(bars, function(b) {
    lhs <- b[[2]]
    if (!(identical(lhs, 1) || identical(lhs, 1L))) {
      stop(sprintf("`formula` must use random intercepts `(1 | g)` only; got `(%s)`.",
                   deparse(b)), call. = FALSE)
    }
    paste(deparse(b[[3]]), collapse = "")
  }, "")
  rhs <- drop_bars(formula[[3]])
  if (is.null(rhs)) rhs <- 1
  fixed <- formula
  fixed[[3]] <- rhs
  list(fixed = fixed, groups = unname(groups),
       group_exprs = lapply(bars, function(b) b[[3]]))
}
