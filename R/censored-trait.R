# Censored Gaussian traits: a response written `days | cens(status)`, as
# brms writes it, is a Gaussian trait some of whose records are known only
# to lie above their value (right-censored: days to an event not yet seen)
# or at or below it (left-censored).  The trait is Gaussian in every other
# respect (its scale, its residual variance, its effects and predictions);
# what censoring changes is kept here, keyed on the trait's status codes:
#   -1 left-censored, the record in (-Inf, value]
#    0 not censored, the record is its value
#    1 right-censored, the record in (value, Inf)
# and NA where the record is missing.  Each iteration a censored record's
# liability is drawn from its normal given the other traits truncated to
# its interval; in the log-likelihood it gives the probability of that
# interval given the others (record_probabilities()).

# The censoring term of a formula's left side, `response | cens(status)`:
# list(response, status) of expressions, or NULL for a formula without one.
censoring_term <- function(formula) {
  lhs <- formula[[2L]]
  if (!(is.call(lhs) && identical(lhs[[1L]], as.name("|")))) return(NULL)
  what <- paste(deparse(lhs), collapse = "")
  right <- lhs[[3L]]
  if (!(is.call(right) && identical(right[[1L]], as.name("cens")))) {
    stop(sprintf(paste("The response `%s` has a term after `|` that is not cens(): the left side takes",
                       "`response | cens(status)` for a censored Gaussian trait, or the response alone."),
                 what), call. = FALSE)
  }
  args <- as.list(right)[-1L]
  if (length(args) != 1L || !is.null(names(args)) && !names(args) %in% c("", "x")) {
    stop(sprintf(paste("The response `%s`: cens() takes one variable, the censoring status of each record",
                       "(\"none\", \"right\" or \"left\"; or 0, 1, -1); interval censoring, with a second",
                       "bound, is not available yet."), what), call. = FALSE)
  }
  if (is.call(lhs[[2L]]) && identical(lhs[[2L]][[1L]], as.name("cbind"))) {
    stop(sprintf(paste("The response `%s`: give a censored trait its own formula in a list,",
                       "`list(days | cens(status) ~ ..., ease ~ ...)`, rather than within cbind()."), what),
         call. = FALSE)
  }
  list(response = lhs[[2L]], status = args[[1L]])
}

# The response of a trait's formula, without its censoring term.
trait_response <- function(formula) {
  cens <- censoring_term(formula)
  if (is.null(cens)) formula[[2L]] else cens$response
}

has_censoring <- function(formula) {
  inherits(formula, "formula") && length(formula) == 3L && !is.null(censoring_term(formula))
}

# The status codes (-1, 0, 1) of a censored trait's records from the
# values of its status variable (`status`, evaluated in the data), as brms
# takes them: "left", "none", "right" (or -1, 0, 1; FALSE for none and TRUE
# for right).  A record with a value needs a status; a missing record's
# status is not read.
censoring_codes <- function(status, values, trait) {
  if (length(status) != length(values)) {
    stop(sprintf("The censoring status of trait '%s' has %d values for the %d rows of `data`.",
                 trait, length(status), length(values)), call. = FALSE)
  }
  if (is.factor(status)) status <- as.character(status)
  codes <- rep(NA_integer_, length(status))
  known <- if (is.character(status)) {
    match(status, c("left", "none", "right")) - 2L
  } else if (is.logical(status)) {
    as.integer(status)
  } else if (is.numeric(status)) {
    ifelse(status %in% c(-1, 0, 1), as.integer(status), NA_integer_)
  } else {
    stop(sprintf(paste("The censoring status of trait '%s' is %s: give \"none\", \"right\" or \"left\"",
                       "for each record (or 0, 1, -1; or FALSE and TRUE for none and right)."),
                 trait, describe_value(status)), call. = FALSE)
  }
  recorded <- !is.na(values)
  bad <- which(recorded & is.na(known))
  if (length(bad)) {
    given <- status[bad[1L]]
    shown <- if (is.character(given) && !is.na(given)) sprintf('"%s"', given) else format(given)
    hint <- if (identical(given, "interval") || is.numeric(given) && identical(as.double(given), 2)) {
      " (interval censoring, with a second bound, is not available yet)"
    } else ""
    stop(sprintf(paste("The censoring status of trait '%s' must be \"none\", \"right\" or \"left\"",
                       "(or 0, 1, -1; or FALSE and TRUE for none and right) for each record; got %s%s",
                       "in %d record(s)%s."), trait, shown,
                 if (is.na(given)) " (a missing status)" else "", length(bad), hint), call. = FALSE)
  }
  codes[recorded] <- known[recorded]
  codes
}

# The sd a censored trait's records are divided by: that of its uncensored
# records, or of all its values when fewer than 3 of them are uncensored
# or those all agree.
censored_y_scale <- function(v, codes) {
  exact <- v[codes == 0L]
  s <- if (length(exact) >= 3L) stats::sd(exact) else NA_real_
  if (is.finite(s) && s > 0) s else stats::sd(v)
}

# The censored records of a trait: their rows and intervals (lo, hi] on the
# scale of `y` (the trait's values on any scale).
censored_bounds <- function(codes, y) {
  rows <- which(!is.na(codes) & codes != 0L)
  v <- y[rows]
  right <- codes[rows] == 1L
  list(rows = rows, lo = ifelse(right, v, -Inf), hi = ifelse(right, Inf, v))
}

# Draws from N(mean, sd^2) truncated to (lo, hi] by inversion, one uniform
# draw each from R's stream.  An interval above 0 (standardized) is
# reflected below it, and the distribution function is taken on the log
# scale, so bounds far in either tail keep their precision.
draw_truncated_normal <- function(mean, sd, lo, hi) {
  n <- length(mean)
  u <- stats::runif(n)
  a <- (lo - mean) / sd
  b <- (hi - mean) / sd
  flip <- a > 0
  a2 <- ifelse(flip, -b, a)
  b2 <- ifelse(flip, -a, b)
  log_a <- stats::pnorm(a2, log.p = TRUE)
  log_b <- stats::pnorm(b2, log.p = TRUE)
  # log(Phi(a) + u (Phi(b) - Phi(a))) = log Phi(b) + log(d + u (1 - d)), d = Phi(a) / Phi(b)
  d <- exp(log_a - log_b)
  x <- stats::qnorm(log_b + log(d + u * (1 - d)), log.p = TRUE)
  x <- pmin(pmax(x, a2), b2)
  mean + sd * ifelse(flip, -x, x)
}

# A censored trait's liabilities z (one column of the state's) with its
# censored records drawn given the other traits: from N(m, sd^2) (the
# conditional mean and variance of the liability draw) truncated to each
# record's interval.  `codes` and `y` on the sampler's scale.
censored_liabilities <- function(z, m, sd, codes, y) {
  b <- censored_bounds(codes, y)
  if (length(sd) > 1L) sd <- sd[b$rows]
  if (length(b$rows)) z[b$rows] <- draw_truncated_normal(m[b$rows], sd, b$lo, b$hi)
  z
}

# The censoring of the traits of a model or a fit's observations, by name
# (NULL for a trait without).
trait_censoring <- function(model, t) model$censoring[[model$traits[t]]]
