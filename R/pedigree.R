# The inverse of the numerator relationship matrix of a pedigree, with
# inbreeding.  With the animals ordered so that parents come before their
# offspring, A = T D T' where T = (I - P)^-1, P holds 1/2 in the columns of
# each animal's known parents, and D is diagonal with the Mendelian sampling
# variances
#
#   d_i = 1                         both parents unknown
#   d_i = 3/4 - F_p / 4             one parent p known
#   d_i = 1/2 - (F_s + F_d) / 4     both known,
#
# so that A^-1 = (I - P)' D^-1 (I - P) (Henderson's rules, with inbreeding).
# The inbreeding coefficient of an animal is half the relationship of its
# parents, F_i = a_sd / 2, and a_sd = sum_k T[s, k] T[d, k] d_k runs over the
# common ancestors of s and d only (row s of T is zero outside s and its
# ancestors), as in Meuwissen and Luo's method.  Animals are taken one
# generation at a time: the parents of a generation belong to earlier ones,
# whose d_k are known by then, and the relationships of all pairs of parents
# of a generation come from a few sparse triangular solves (see
# parent_relationship()).

#' Inverse relationship matrix of a pedigree
#'
#' The sparse inverse of the numerator (additive genetic) relationship
#' matrix of a pedigree, accounting for inbreeding, for use as the `ainv`
#' of an animal term of [ordinal_mcmc()] (or give the pedigree itself as
#' `pedigree = list(animal = ped)`).
#'
#' The inverse is built by Henderson's rules from the Mendelian sampling
#' variances of the animals, whose inbreeding coefficients are computed from
#' the common ancestors of each pair of parents (as in Meuwissen and Luo's
#' method), a generation at a time with sparse triangular solves. Memory
#' and time grow with the number of animals and of their ancestors, not
#' with the square of the number of animals.
#'
#' @param pedigree A data frame (or matrix) whose first three columns are
#'   the animal, its sire and its dam (the two parents may come in either
#'   order: the relationships do not depend on which is which). Codes are
#'   trimmed of surrounding spaces first; an unknown parent is then `NA`,
#'   `"0"`, `"*"` or `""`, and a code that reads as a missing value but is
#'   none of these (`"NA"`, `"N/A"`, `"."`, `"-"`, ...) is refused. The
#'   animals may come in any order;
#'   parents that are not listed as animals are added as founders (unknown
#'   parents). Every animal is listed once and is not its own ancestor.
#' @return A symmetric sparse matrix (`dsCMatrix`) whose row and column
#'   names are the animals: first the parents added as founders (in the
#'   order they first appear), then the animals of `pedigree` in its order.
#'   The inbreeding coefficients are in its attribute `"inbreeding"`, in the
#'   same order.
#' @examples
#' ped <- data.frame(animal = c("a", "b", "c", "d", "e"),
#'                   sire = c(NA, NA, "a", "a", "c"),
#'                   dam = c(NA, NA, "b", "b", "d"))
#' ainv <- pedigree_ainv(ped)
#' attr(ainv, "inbreeding")  # e is the offspring of full sibs: 0.25
#' solve(ainv)               # the relationship matrix
#' @seealso [ordinal_mcmc()] (its arguments `ainv` and `pedigree`),
#'   [variance_ratio()] for the heritability and [`ranef()`][ordinal_effects]
#'   for the breeding values.
#' @concept pedigrees
#' @export
pedigree_ainv <- function(pedigree) pedigree_inverse(pedigree, "pedigree")

# The work of pedigree_ainv(); `arg` names the pedigree in messages.  With
# `root`, the attribute "root" holds R = D^-1/2 (I - P) in the animals'
# order, a square root of the inverse (R'R = A^-1) with no more entries
# than the pedigree, which the conjugate-gradient draws perturb with.
pedigree_inverse <- function(pedigree, arg, root = FALSE) {
  ped <- pedigree_table(pedigree, arg)
  n <- length(ped$id)
  ord <- pedigree_order(ped$sire, ped$dam, ped$id)
  # animals renumbered so that parents precede offspring
  rank <- integer(n)
  rank[ord$animals] <- seq_len(n)
  sire <- c(0L, rank)[ped$sire[ord$animals] + 1L]
  dam <- c(0L, rank)[ped$dam[ord$animals] + 1L]
  generation <- ord$generation[ord$animals]
  # (I - P): 1 on the diagonal, -1/2 at each known parent
  known_s <- which(sire > 0L)
  known_d <- which(dam > 0L)
  W <- Matrix::sparseMatrix(i = c(seq_len(n), known_s, known_d),
                            j = c(seq_len(n), sire[known_s], dam[known_d]),
                            x = c(rep(1, n), rep(-0.5, length(known_s) + length(known_d))),
                            dims = c(n, n))
  W <- methods::as(W, "triangularMatrix")
  Wt <- Matrix::t(W)
  inbreeding <- double(n)
  msv <- double(n)
  for (g in sort(unique(generation))) {
    now <- which(generation == g)
    both <- now[sire[now] > 0L & dam[now] > 0L]
    if (length(both)) {
      inbreeding[both] <- 0.5 * parent_relationship(W, Wt, msv, sire[both], dam[both])
    }
    fs <- c(0, inbreeding)[sire[now] + 1L]
    fd <- c(0, inbreeding)[dam[now] + 1L]
    msv[now] <- 1 - 0.25 * ((sire[now] > 0L) * (1 + fs) + (dam[now] > 0L) * (1 + fd))
  }
  ainv <- Matrix::crossprod(W, Matrix::Diagonal(x = 1 / msv) %*% W)
  # back to the order of the table, with its names
  ainv <- ainv[rank, rank]
  ainv <- methods::as(Matrix::forceSymmetric(ainv, "U"), "CsparseMatrix")
  dimnames(ainv) <- list(ped$id, ped$id)
  attr(ainv, "inbreeding") <- stats::setNames(inbreeding[rank], ped$id)
  if (root) {
    R <- (Matrix::Diagonal(x = 1 / sqrt(msv)) %*% W)[rank, rank]
    attr(ainv, "root") <- methods::as(methods::as(R, "generalMatrix"), "CsparseMatrix")
  }
  ainv
}

# Relationships a_sd of the pairs (sire[i], dam[i]), all of whose ancestors
# have their Mendelian sampling variance in `msv`, by one of two routes:
#
#   "pairs"   the rows of T of the distinct parents from one sparse solve
#             with (I - P)', then the weighted inner product of the rows of
#             each pair: work in the number of ancestors of each pair;
#   "parent"  the column A e_p = T D T' e_p of each distinct parent p on the
#             side with fewer of them (the sires, as a rule), from a sparse
#             and a dense triangular solve, read at the mates of p: work in
#             the number of animals per distinct parent, cheap when a few
#             sires have many mates each.
#
# "auto" estimates the ancestors per pair from the rows of up to 50 pairs
# and takes "parent" when its work (a column of all animals per distinct
# parent, in compiled solves) is below five times that of "pairs" (whose
# matching runs in vectorised R, slower per entry).  The parents are taken
# in batches, so that the rows or columns held at once stay bounded.
parent_relationship <- function(W, Wt, msv, sire, dam, by = "auto", batch = 4000L,
                                columns = 64L) {
  n <- nrow(Wt)
  if (by == "auto") {
    # in doubles: distinct parents times animals passes 2^31 in national pedigrees
    distinct <- as.double(min(length(unique(sire)), length(unique(dam))))
    probe <- unique(c(sire, dam)[seq_len(min(50L, length(sire)))])
    rhs <- Matrix::sparseMatrix(i = probe, j = seq_along(probe), x = 1,
                                dims = c(n, length(probe)))
    per_parent <- length(Matrix::solve(Wt, rhs)@x) / length(probe)
    by <- if (distinct * n < 5 * 2 * per_parent * length(sire)) "parent" else "pairs"
  }
  out <- double(length(sire))
  if (by == "parent") {
    if (length(unique(sire)) > length(unique(dam))) {
      swap <- sire
      sire <- dam
      dam <- swap
    }
    pivots <- unique(sire)
    for (b in split(pivots, (seq_along(pivots) - 1L) %/% columns)) {
      rhs <- Matrix::sparseMatrix(i = b, j = seq_along(b), x = 1, dims = c(n, length(b)))
      below <- Matrix::solve(Wt, rhs)
      cols <- as.matrix(Matrix::solve(W, as.matrix(Matrix::Diagonal(x = msv) %*% below)))
      k <- which(sire %in% b)
      out[k] <- cols[cbind(dam[k], match(sire[k], b))]
    }
    return(out)
  }
  for (b in split(seq_along(sire), (seq_along(sire) - 1L) %/% batch)) {
    parents <- unique(c(sire[b], dam[b]))
    rhs <- Matrix::sparseMatrix(i = parents, j = seq_along(parents), x = 1,
                                dims = c(n, length(parents)))
    rows <- methods::as(Matrix::solve(Wt, rhs), "CsparseMatrix")
    out[b] <- column_products(rows, msv, match(sire[b], parents), match(dam[b], parents))
  }
  out
}

# sum_k R[k, s[j]] w_k R[k, d[j]] for each pair j of columns of the sparse
# matrix R: the stored entries of both columns of every pair, keyed by
# (pair, row), matched in one go.
column_products <- function(R, w, s, d) {
  len <- diff(R@p)
  entries <- function(cols) {
    at <- sequence(len[cols], from = R@p[cols] + 1L)
    pair <- rep.int(seq_along(cols), len[cols])
    list(key = pair * (nrow(R) + 1) + R@i[at], x = R@x[at], pair = pair, row = R@i[at] + 1L)
  }
  a <- entries(s)
  b <- entries(d)
  m <- match(a$key, b$key)
  hit <- which(!is.na(m))
  contribution <- a$x[hit] * w[a$row[hit]] * b$x[m[hit]]
  out <- double(length(s))
  sums <- rowsum(contribution, a$pair[hit], reorder = TRUE)
  out[as.integer(rownames(sums))] <- sums[, 1]
  out
}

# The codes of an unknown parent (after trimming), besides NA.
unknown_parent_codes <- c("0", "*", "")

# Codes that read as a missing value to a person but are none of the
# unknown codes: an animal named "NA" would make every founder coded so
# the offspring of one animal.  They are refused, named with their rows.
missing_lookalikes <- c("na", "n/a", "nan", "<na>", "null", "none", ".", "-", "?")

refuse_missing_lookalikes <- function(arg, columns) {
  for (nm in names(columns)) {
    v <- columns[[nm]]
    bad <- which(tolower(v) %in% missing_lookalikes)
    if (length(bad)) {
      stop(sprintf(paste0("`%s` has the %s code '%s' (row%s %s), which looks like a missing value ",
                          "but is not one: recode unknown parents as NA, \"0\", \"*\" or \"\", ",
                          "or give the animal's identifier."),
                   arg, nm, v[bad[1]], if (length(bad) > 1L) "s" else "",
                   paste(utils::head(bad, 5), collapse = ", ")), call. = FALSE)
    }
  }
}

# The pedigree as integer codes: `id` the animals (added founders first),
# `sire` and `dam` the position of each parent in `id` (0 when unknown).
pedigree_table <- function(pedigree, arg = "pedigree") {
  if (!(is.data.frame(pedigree) || is.matrix(pedigree)) || ncol(pedigree) < 3L) {
    stop_arg(arg, "a data frame whose first three columns are animal, sire and dam",
             pedigree)
  }
  if (!nrow(pedigree)) stop_arg(arg, "a pedigree of at least one animal", pedigree)
  # codes are trimmed once, before anything is matched (fixed-width files
  # pad them with spaces), and the unknown codes are read after trimming
  column <- function(j) {
    v <- trimws(as.character(pedigree[, j, drop = TRUE]))
    v[v %in% unknown_parent_codes] <- NA_character_
    v
  }
  animal <- column(1L)
  sire <- column(2L)
  dam <- column(3L)
  refuse_missing_lookalikes(arg, list(animal = animal, sire = sire, dam = dam))
  if (anyNA(animal)) {
    stop_arg(arg, "a pedigree in which every animal has an identifier (not NA, \"0\", \"*\" or \"\")",
             given = sprintf("an unknown identifier in row %d", which(is.na(animal))[1]))
  }
  dup <- animal[duplicated(animal)]
  if (length(dup)) {
    stop_arg(arg, "a pedigree that lists each animal once",
             given = sprintf("animal '%s' in rows %s", dup[1],
                             paste(which(animal == dup[1]), collapse = ", ")))
  }
  self <- which(animal == sire | animal == dam)
  if (length(self)) {
    stop_arg(arg, "a pedigree in which no animal is its own parent",
             given = sprintf("animal '%s' in row %d", animal[self[1]], self[1]))
  }
  both <- which(!is.na(sire) & sire == dam)
  if (length(both)) {
    stop_arg(arg, "a pedigree in which the two parents of an animal differ",
             given = sprintf("'%s' as both parents of '%s'", sire[both[1]], animal[both[1]]))
  }
  parents <- c(rbind(sire, dam))
  founders <- unique(parents[!is.na(parents) & !(parents %in% animal)])
  id <- c(founders, animal)
  pad <- rep(NA_character_, length(founders))
  code <- function(v) {
    m <- match(c(pad, v), id)
    m[is.na(m)] <- 0L
    m
  }
  list(id = id, sire = code(sire), dam = code(dam))
}

# An order of the animals in which parents come before offspring, and each
# animal's generation (0 for founders, else one more than its latest
# parent), found one generation at a time.  A generation that adds no
# animal while some remain means that an animal is its own ancestor.
pedigree_order <- function(sire, dam, id) {
  n <- length(sire)
  generation <- rep(NA_integer_, n)
  g <- 0L
  while (anyNA(generation)) {
    placed <- c(TRUE, !is.na(generation))
    ready <- is.na(generation) & placed[sire + 1L] & placed[dam + 1L]
    if (!any(ready)) {
      stuck <- id[is.na(generation)]
      stop(sprintf("The pedigree has a loop: some animal is its own ancestor (among %s); correct the parents of those animals.",
                   paste0("'", utils::head(stuck, 5), "'", collapse = ", ")), call. = FALSE)
    }
    generation[ready] <- g
    g <- g + 1L
  }
  list(animals = order(generation), generation = generation)
}
