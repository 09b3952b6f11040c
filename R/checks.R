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

# Memory that an input implies, checked before it is allocated.  A fit whose
# draws, design or expanded data cannot fit in the machine's memory would
# otherwise grow until the system kills the process, or stop with "cannot
# allocate vector of size ..." naming no input.

# Bytes of memory available to a fit: the option
# `quillomarex.memory_available` (bytes) where set, otherwise MemAvailable
# (MemTotal on kernels without it) of /proc/meminfo; NA where neither is
# known, and then nothing is refused.
memory_available <- function() {
  opt <- getOption("quillomarex.memory_available")
  if (!is.null(opt)) {
    if (!(is.numeric(opt) && length(opt) == 1L && !is.na(opt) && opt > 0)) {
      stop_arg("options(quillomarex.memory_available)", "one positive number of bytes", opt)
    }
    return(as.double(opt))
  }
  meminfo_available()
}

meminfo_available <- function(path = "/proc/meminfo") {
  lines <- tryCatch(readLines(path, warn = FALSE),
                    error = function(e) character(), warning = function(w) character())
  for (key in c("MemAvailable", "MemTotal")) {
    hit <- grep(sprintf("^%s:", key), lines, value = TRUE)
    if (length(hit)) {
      kb <- suppressWarnings(as.double(sub("^[^:]*:[[:space:]]*([0-9]+).*$", "\\1", hit[1L])))
      if (is.finite(kb)) return(kb * 1024)
    }
  }
  NA_real_
}

# Bytes in decimal units: "24 GB", "3.1 MB".
format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB", "EB")
  k <- if (bytes < 1000) 1L else min(length(units), floor(log10(bytes) / 3) + 1L)
  sprintf("%s %s", format(signif(bytes / 1000^(k - 1L), 3)), units[k])
}

format_count <- function(n) formatC(n, format = "f", digits = 0, big.mark = ",")

# Stops when `bytes` exceed what the machine has: `what` says which input
# implies them ("The draws kept take", "..., which take"), `advice`
# what to do instead.
check_memory <- function(bytes, what, advice, available = memory_available()) {
  if (is.na(available) || !(bytes > available)) return(invisible())
  stop(sprintf("%s about %s, and this machine has %s available. %s", what,
               format_bytes(bytes), format_bytes(available), advice), call. = FALSE)
}

# Bytes per row of a model frame's columns (a factor's codes are integers;
# its levels are shared by all rows and not counted).
frame_row_bytes <- function(frame) {
  sum(vapply(frame, function(v) {
    width <- if (is.matrix(v)) ncol(v) else 1
    size <- switch(typeof(v), integer = 4, logical = 4, complex = 16, 8)
    width * size
  }, 0))
}

# Doubles a chain holds per observation besides the data: liabilities,
# linear predictor, probabilities of the observed categories, the three
# WAIC sums.
chain_values_per_observation <- 6

# The width of the fixed design that model.matrix() would build from the
# terms `tt` on `frame`, and the factor with most levels among its
# variables, counted from the terms without building anything: a factor
# coded by contrasts adds its levels less one, a factor coded in full its
# levels, a matrix its columns, a product of variables the product.
# model.matrix() also builds each factor's contrast matrix, levels x levels
# less one, dense.  NULL where a variable is not a column of `frame`
# (model.matrix() reports that).
design_extent <- function(tt, frame) {
  fac <- attr(tt, "factors")
  labels <- attr(tt, "term.labels")
  columns <- as.double(attr(tt, "intercept"))
  if (!length(labels)) return(list(columns = columns, contrast_bytes = 0, widest = NULL))
  levels_of <- function(x) {
    if (is.factor(x)) nlevels(x) else if (is.character(x) || is.logical(x)) length(unique(x)) else NA
  }
  vars <- rownames(fac)
  if (!all(vars[rowSums(fac) > 0] %in% names(frame))) return(NULL)
  k <- vapply(vars, function(v) if (v %in% names(frame)) levels_of(frame[[v]]) else NA_real_, 0)
  # without an intercept the first factor coded by contrasts is coded in full
  full_first <- columns == 0
  for (lab in labels) {
    in_term <- vars[fac[, lab] > 0]
    width <- vapply(in_term, function(v) {
      if (!is.na(k[[v]])) {
        if (fac[v, lab] == 1L && full_first) {
          full_first <<- FALSE
          return(k[[v]])
        }
        return(if (fac[v, lab] == 1L) k[[v]] - 1 else k[[v]])
      }
      x <- frame[[v]]
      if (is.matrix(x)) ncol(x) else 1
    }, 0)
    columns <- columns + prod(width)
  }
  used <- vars[rowSums(fac) > 0 & !is.na(k)]
  widest <- if (length(used)) used[which.max(k[used])]
  list(columns = columns, contrast_bytes = sum(8 * k[used]^2),
       widest = if (length(widest)) list(name = widest, levels = k[[widest]]))
}

# The fixed design of `n` rows, before model.matrix() builds it.
check_design_memory <- function(tt, frame, n = nrow(frame)) {
  extent <- design_extent(tt, frame)
  if (is.null(extent)) return(invisible())
  bytes <- 8 * n * extent$columns + extent$contrast_bytes
  # a factor of many levels that makes most of the design
  many <- !is.null(extent$widest) && extent$widest$levels >= 20 &&
    extent$widest$levels > extent$columns / 2
  what <- sprintf("The fixed-effects design would be a dense matrix of %s rows and %s columns%s",
                  format_count(n), format_count(extent$columns),
                  if (many) sprintf(" (the factor '%s' has %s levels) with its contrast matrix",
                                    extent$widest$name, format_count(extent$widest$levels))
                  else "")
  check_memory(bytes, paste0(what, ","),
               if (many) sprintf(paste("Make '%s' a random term, `(1 | %s)`, whose effects are",
                                       "stored sparsely, or merge its levels."),
                                 extent$widest$name, extent$widest$name)
               else "Fit fewer rows or fewer fixed terms.")
}

# The draws every chain keeps (R/record.R): a row of the fixed effects,
# thresholds, variance components, link parameters and log-likelihood per
# kept iteration, and the random effects at every kept draw or at the
# thinned ones; all chains' draws are held together in the fit.  Checked
# before any chain starts.
draws_bytes <- function(model, run, save_ranef = run$save_ranef, width = draws_width(model)) {
  keep_n <- run$iter %/% run$thin
  ranef_rows <- if (model$q) keep_n %/% ranef_thinning(model$q, keep_n, save_ranef) else 0
  list(keep_n = keep_n, width = width, ranef_rows = ranef_rows,
       bytes = 8 * (as.double(keep_n) * width + as.double(ranef_rows) * model$q) * run$chains)
}

# The numbers of one kept draw of a single-response fit: effects,
# threshold-side parameters, variances and covariances, the link's own
# parameters and the log-likelihood.
draws_width <- function(model) {
  n_cov <- sum(vapply(model$re_sets, function(set) length(set$covariance_names), 0L))
  model$p + threshold_parameter_count(model) + length(model$re) + n_cov +
    length(link_parameter_names(model$link)) + 1
}

check_draws_memory <- function(model, run, width = draws_width(model)) {
  need <- draws_bytes(model, run, width = width)
  available <- memory_available()
  if (is.na(available) || !(need$bytes > available)) return(invisible())
  thin <- run$thin * ceiling(need$bytes / available)
  # all the random effects' draws asked for, where their thinned draws fit
  unsaved <- run$save_ranef &&
    draws_bytes(model, run, save_ranef = FALSE, width = width)$bytes <= available
  check_memory(need$bytes,
               sprintf(paste("`iter = %s` with `thin = %d` keeps %s draws in each of %d chain%s",
                             "(%s numbers a draw%s), which take"),
                       format_count(run$iter), run$thin, format_count(need$keep_n), run$chains,
                       if (run$chains > 1L) "s" else "", format_count(need$width),
                       if (model$q) sprintf(", and the %s random effects at %s draws",
                                            format_count(model$q), format_count(need$ranef_rows))
                       else ""),
               paste0(if (unsaved) {
                        sprintf(paste("Leave `save_ranef` FALSE: the random effects' draws are then thinned",
                                      "to fit in %s numbers a chain (their means and sds still use every",
                                      "draw); or keep fewer draws"), format_count(ranef_draws_limit))
                      } else "Keep fewer draws",
                      if (thin <= run$iter) {
                        sprintf(": `thin = %s` keeps few enough, or run fewer iterations or chains.",
                                format_count(thin))
                      } else ": run fewer iterations or chains."),
               available = available)
}
