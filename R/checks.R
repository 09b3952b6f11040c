# Argument checks shared by the exported functions.  Each returns the value
# converted to the storage type the native routines read (integer or
# double), or stops with a message that names the argument, says what was
# expected and what was given.  They never touch the random-number stream.

describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.matrix(x)) {
    return(sprintf("a %s matrix of %d x %d", typeof(x), nrow(x), ncol(x)))
  }
  # Matrix-package matrices and data frames: their class and dimensions
  if (length(dim(x)) == 2L) {
    return(sprintf("a %s of %d x %d", class(x)[1], nrow(x), ncol(x)))
  }
  kind <- if (is.factor(x)) "factor" else paste(class(x)[1], "vector")
  sprintf("a %s of length %d", kind, length(x))
}

stop_arg <- function(name, expected, x = NULL, given = NULL) {
  if (is.null(given)) given <- describe_value(x)
  stop(sprintf("`%s` must be %s; got %s.", name, expected, given), call. = FALSE)
}

length_text <- function(len, what) {
  if (is.null(what)) sprintf("of length %d", len)
  else sprintf("of length %d (%s)", len, what)
}

# Whole numbers that fit a 32-bit integer, as an integer vector.
as_count_vector <- function(x, name, len = NULL, what = NULL, min_len = 0L) {
  expected <- "an integer vector"
  if (!is.null(len)) expected <- paste(expected, length_text(len, what))
  if (!(is.numeric(x) || is.factor(x))) {
    stop_arg(name, expected, x)
  }
  if (is.factor(x)) x <- as.integer(x)
  if (!is.null(len) && length(x) != len) stop_arg(name, expected, x)
  if (length(x) < min_len) {
    stop_arg(name, sprintf("an integer vector of length at least %d", min_len), x)
  }
  if (anyNA(x)) stop_arg(name, paste(expected, "without missing values"),
                         given = "missing values")
  if (is.double(x)) {
    ok <- is.finite(x) & x == round(x) & abs(x) <= .Machine$integer.max
    if (!all(ok)) {
      stop_arg(name, paste(expected, "of whole numbers within the 32-bit range"),
               given = sprintf("%s at position %d", format(x[!ok][1]), which(!ok)[1]))
    }
  }
  y <- as.integer(x)
  attributes(y) <- NULL
  y
}

as_count <- function(x, name, min) {
  x <- as_count_vector(x, name, len = 1L, what = "one number")
  if (x < min) {
    stop_arg(name, sprintf("a whole number at least %s", format(min)),
             given = format(x))
  }
  x
}

# Real values as a plain double vector.  'finite': "all" refuses NA, NaN and
# infinities; "no_na" refuses only NA and NaN (open ends may be infinite).
as_real_vector <- function(x, name, len = NULL, what = NULL,
                           finite = c("all", "no_na"), min_len = 0L) {
  finite <- match.arg(finite)
  expected <- "a numeric vector"
  if (!is.null(len)) expected <- paste(expected, length_text(len, what))
  if (!is.numeric(x) || is.factor(x)) stop_arg(name, expected, x)
  if (!is.null(len) && length(x) != len) stop_arg(name, expected, x)
  if (length(x) < min_len) {
    stop_arg(name, sprintf("a numeric vector of length at least %d", min_len), x)
  }
  bad <- if (finite == "all") !is.finite(x) else is.na(x)
  if (any(bad)) {
    need <- if (finite == "all") "finite values" else "values that are not NA or NaN"
    stop_arg(name, paste(expected, "of", need),
             given = sprintf("%s at position %d", format(x[bad][1]), which(bad)[1]))
  }
  y <- as.double(x)
  attributes(y) <- NULL
  y
}

as_positive_real <- function(x, name) {
  x <- as_real_vector(x, name, len = 1L, what = "one number")
  if (!(x > 0)) stop_arg(name, "a positive finite number", given = format(x))
  x
}

check_n_fits <- function(n, name) {
  if (n > .Machine$integer.max) {
    stop_arg(name, "a vector of at most 2^31 - 1 elements",
             given = sprintf("length %.0f", n))
  }
}

# Category codes of the response, and the code vector (lowest first).
response_codes <- function(y, codes) {
  if (is.factor(y)) {
    if (is.null(codes)) codes <- seq_len(nlevels(y))
    y <- as.integer(y)
  } else if (is.null(codes)) {
    stop_arg("codes", "the category codes, lowest first (needed unless `y` is a factor)",
             given = "NULL")
  }
  check_n_fits(length(y), "y")
  codes <- as_count_vector(codes, "codes", min_len = 2L)
  # the kernels find a category by comparing codes for equality, so a
  # repeated code would put two categories under one code
  dup <- anyDuplicated(codes)
  if (dup) {
    stop_arg("codes", "distinct category codes",
             given = sprintf("%d again at position %d", codes[dup], dup))
  }
  y <- as_count_vector(y, "y")
  # an observation of no category would come back as NA from the kernels
  unknown <- which(!(y %in% codes))
  if (length(unknown)) {
    stop_arg("y", "category codes among `codes`",
             given = sprintf("%d at position %d, which is none of them", y[unknown[1]], unknown[1]))
  }
  list(y = y, codes = codes)
}

# Thresholds (or threshold limits) must be strictly increasing: equal
# neighbours leave a category of probability zero between them, and a
# decreasing pair gives a negative "probability".  An infinite value can
# therefore only be the first entry (-Inf) or the last (Inf); two equal
# infinities are refused, as Inf > Inf is FALSE.  NA and NaN are refused
# before this is called.
check_increasing <- function(x, name) {
  n <- length(x)
  if (n < 2L) return(invisible(x))
  bad <- !(x[-1L] > x[-n])
  if (any(bad)) {
    k <- which.max(bad) + 1L
    stop_arg(name, "a numeric vector of strictly increasing values",
             given = sprintf("%s at position %d after %s", format(x[k]), k,
                             format(x[k - 1L])))
  }
  invisible(x)
}

# Block ranges: 1-based first and last positions within 1..size; a block
# whose last position lies below its first is empty.  An empty block's ends
# must still lie within 0..size + 1 (the usual empty block is first = k + 1,
# last = k): far-off ends mean nothing, and their difference, which gives
# the block's size, could overflow an integer.
as_block_ranges <- function(first, last, size, what) {
  first <- as_count_vector(first, "first")
  last <- as_count_vector(last, "last", len = length(first),
                          what = "one entry per block, like `first`")
  used <- first <= last
  bad <- used & (first < 1L | last > size)
  if (any(bad)) {
    b <- which(bad)[1]
    stop_arg(sprintf("first[%d]:last[%d]", b, b),
             sprintf("a range within 1..%d (%s)", size, what),
             given = sprintf("%d:%d", first[b], last[b]))
  }
  # size + 1 in double: size itself may be the largest integer
  bad <- !used & (last < 0L | first > size + 1)
  if (any(bad)) {
    b <- which(bad)[1]
    stop_arg(sprintf("first[%d]:last[%d]", b, b),
             sprintf("an empty range with both ends within 0..%.0f", size + 1),
             given = sprintf("%d:%d", first[b], last[b]))
  }
  list(first = first, last = last)
}

# The variance kernel forms u' A u over each block's diagonal sub-matrix A
# of `ainv` and reads nothing else, so each such sub-matrix must be a
# precision structure: symmetric and positive semi-definite, or the
# inverse-gamma scale can turn negative.  Both are checked to a tolerance
# relative to the largest entry of the sub-matrix; semi-definiteness by a
# Cholesky attempt on the sub-matrix shifted up by that tolerance, which
# succeeds for every semi-definite one (singular ones too) and fails once
# an eigenvalue lies below minus the shift.  Each distinct range is checked
# once.
check_block_precision <- function(a, first, last, name) {
  used <- first <= last
  ranges <- unique(cbind(first[used], last[used]))
  for (r in seq_len(nrow(ranges))) {
    idx <- ranges[r, 1L]:ranges[r, 2L]
    sub <- a[idx, idx, drop = FALSE]
    tol <- 1e-8 * max(abs(sub))
    if (tol == 0) next
    where <- sprintf("rows and columns %d:%d", ranges[r, 1L], ranges[r, 2L])
    if (max(abs(sub - t(sub))) > tol) {
      stop_arg(name, "symmetric on each block's diagonal sub-matrix",
               given = paste("an asymmetric sub-matrix at", where))
    }
    diag(sub) <- diag(sub) + tol
    if (is.null(tryCatch(chol(sub), error = function(e) NULL))) {
      stop_arg(name, "positive semi-definite on each block's diagonal sub-matrix",
               given = paste("an indefinite sub-matrix at", where))
    }
  }
  invisible(a)
}

as_numeric_matrix <- function(x, name, nrow = NULL, ncol = NULL) {
  if (!is.matrix(x) || !is.numeric(x)) {
    stop_arg(name, "a numeric matrix", x)
  }
  if ((!is.null(nrow) && nrow(x) != nrow) || (!is.null(ncol) && ncol(x) != ncol)) {
    stop_arg(name, sprintf("a numeric matrix of %s x %s",
                           if (is.null(nrow)) "any" else nrow,
                           if (is.null(ncol)) "any" else ncol), x)
  }
  if (any(!is.finite(x))) {
    stop_arg(name, "a numeric matrix of finite values", given = "non-finite values")
  }
  storage.mode(x) <- "double"
  x
}
