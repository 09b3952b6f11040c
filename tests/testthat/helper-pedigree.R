# The relationship matrix of a pedigree by the tabular method, densely and
# slowly, as a reference for pedigree_ainv(): animals taken parents first,
# a_ij = (a_i,s(j) + a_i,d(j)) / 2 for i older than j, a_jj = 1 + a_s(j)d(j) / 2.
# `ped` has columns animal, sire, dam with NA for unknown parents; parents
# not listed as animals are founders.
tabular_relationship <- function(ped) {
  animal <- as.character(ped[[1]])
  sire <- as.character(ped[[2]])
  dam <- as.character(ped[[3]])
  sire[sire %in% "0"] <- NA
  dam[dam %in% "0"] <- NA
  extra <- unique(setdiff(c(sire, dam), c(animal, NA)))
  id <- c(extra, animal)
  s <- match(c(rep(NA, length(extra)), sire), id)
  d <- match(c(rep(NA, length(extra)), dam), id)
  n <- length(id)
  done <- logical(n)
  order_ <- integer(0)
  while (!all(done)) {
    ready <- which(!done & (is.na(s) | done[s]) & (is.na(d) | done[d]))
    order_ <- c(order_, ready)
    done[ready] <- TRUE
  }
  A <- matrix(0, n, n, dimnames = list(id, id))
  for (k in seq_along(order_)) {
    j <- order_[k]
    for (i in order_[seq_len(k - 1L)]) {
      v <- 0.5 * ((if (is.na(s[j])) 0 else A[i, s[j]]) + (if (is.na(d[j])) 0 else A[i, d[j]]))
      A[i, j] <- A[j, i] <- v
    }
    A[j, j] <- 1 + if (is.na(s[j]) || is.na(d[j])) 0 else 0.5 * A[s[j], d[j]]
  }
  A
}

# A random pedigree over `generations` overlapping generations: three sires
# per generation and dams drawn from the females of any earlier
# generation, rows shuffled.
random_pedigree <- function(founders, per_generation, generations, seed) {
  set.seed(seed)
  id <- sprintf("f%03d", seq_len(founders))
  gen <- rep(0L, founders)
  male <- rep(c(TRUE, FALSE), length.out = founders)
  sire <- dam <- rep(NA_character_, founders)
  for (g in seq_len(generations)) {
    bulls <- sample(id[gen < g & male], 3)
    new <- sprintf("g%d_%03d", g, seq_len(per_generation))
    s <- sample(bulls, per_generation, TRUE)
    d <- sample(id[gen < g & !male], per_generation, TRUE)
    s[sample(per_generation, 2)] <- NA
    id <- c(id, new)
    gen <- c(gen, rep(g, per_generation))
    male <- c(male, sample(c(TRUE, FALSE), per_generation, TRUE))
    sire <- c(sire, s)
    dam <- c(dam, d)
  }
  ped <- data.frame(animal = id, sire = sire, dam = dam, stringsAsFactors = FALSE)
  ped[sample(nrow(ped)), ]
}
