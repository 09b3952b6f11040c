# The inverse relationship matrix of a pedigree, and pedigrees and
# relationship matrices as the covariance of a term.

small_pedigrees <- list(
  # e is the offspring of full sibs c and d, g of e and his half-sib f
  inbred = data.frame(animal = c("a", "b", "c", "d", "e", "f", "g"),
                      sire = c(NA, NA, "a", "a", "c", "c", "e"),
                      dam = c(NA, NA, "b", "b", "d", NA, "f")),
  # offspring listed before their parents, parent-offspring mating
  unsorted = data.frame(animal = c("k", "j", "i", "h"),
                        sire = c("h", "h", "h", NA),
                        dam = c("j", "i", NA, NA)),
  # unknown parents written as "0", and parents that are not listed
  missing_parents = data.frame(animal = c("x1", "x2", "x3", "x4"),
                               sire = c("s1", "s1", "0", "x1"),
                               dam = c("0", "d1", "d1", "x2")),
  deep = random_pedigree(founders = 12, per_generation = 25, generations = 6, seed = 31)
)

test_that("pedigree_ainv is the inverse of the tabular relationship matrix", {
  for (name in names(small_pedigrees)) {
    ped <- small_pedigrees[[name]]
    A <- tabular_relationship(ped)
    ainv <- pedigree_ainv(ped)
    expect_s4_class(ainv, "dsCMatrix")
    expect_setequal(rownames(ainv), rownames(A))
    expect_identical(colnames(ainv), rownames(ainv))
    lev <- rownames(ainv)
    expect_equal(as.matrix(ainv), solve(A)[lev, lev], tolerance = 1e-10, label = name)
    expect_equal(attr(ainv, "inbreeding"), diag(A)[lev] - 1, tolerance = 1e-12, label = name)
  }
  # by hand: F_e = a_cd / 2 = 1/4; a_ec = (1 + a_cd) / 2 = 3/4, a_ef = a_ec / 2
  # = 3/8 and F_g = 3/16
  expect_equal(attr(pedigree_ainv(small_pedigrees$inbred), "inbreeding")[c("e", "g")],
               c(e = 0.25, g = 0.1875), tolerance = 1e-12)
})

test_that("pedigree_ainv agrees with nadiv's makeAinv", {
  skip_if_not_installed("nadiv")
  for (name in names(small_pedigrees)) {
    ped <- small_pedigrees[[name]]
    ped[ped == "0"] <- NA
    prepared <- nadiv::prepPed(ped)
    ref <- nadiv::makeAinv(prepared)$Ainv
    ids <- as.character(prepared[[1]])
    dimnames(ref) <- list(ids, ids)
    ainv <- pedigree_ainv(ped)
    lev <- rownames(ainv)
    expect_equal(as.matrix(ainv), as.matrix(ref[lev, lev]), tolerance = 1e-10, label = name)
  }
})

test_that("a pedigree's square root of its inverse has the pedigree's entries only", {
  for (name in names(small_pedigrees)) {
    ainv <- Quillomarex:::pedigree_inverse(small_pedigrees[[name]], "pedigree", root = TRUE)
    R <- attr(ainv, "root")
    expect_equal(as.matrix(Matrix::crossprod(R)), as.matrix(ainv), tolerance = 1e-12,
                 ignore_attr = TRUE, label = name)
    # the diagonal and one entry per known parent
    ped <- Quillomarex:::pedigree_table(small_pedigrees[[name]])
    expect_identical(length(R@x), length(ped$id) + sum(ped$sire > 0L) + sum(ped$dam > 0L),
                     label = name)
  }
})

test_that("pedigree_ainv works where distinct parents times animals passes 2^31", {
  # 25 000 sires with two calves each by 50 000 dams, then a calf of each
  # pair of paternal half-sibs (inbreeding 1/8): 150 000 animals, and the
  # route choice multiplies 25 000 distinct parents by them
  half <- 25000L
  calves <- data.frame(animal = sprintf("c%d", seq_len(2L * half)),
                       sire = sprintf("s%d", rep(seq_len(half), each = 2L)),
                       dam = sprintf("d%d", seq_len(2L * half)))
  grand <- data.frame(animal = sprintf("g%d", seq_len(half)),
                      sire = calves$animal[seq(1L, 2L * half, 2L)],
                      dam = calves$animal[seq(2L, 2L * half, 2L)])
  ainv <- pedigree_ainv(rbind(calves, grand))
  expect_equal(dim(ainv), c(150000L, 150000L))
  f <- attr(ainv, "inbreeding")
  expect_identical(unname(f[sprintf("g%d", c(1L, half))]), c(0.125, 0.125))
  expect_identical(sum(f != 0), half)
  # Henderson's rules: Mendelian sampling variance 1 for founders and 1/2
  # for the calves of non-inbred parents
  expect_equal(Matrix::diag(ainv)[c("s1", "d1", "c1", "g1")], c(s1 = 2, d1 = 1.5, c1 = 2.5, g1 = 2))
  expect_equal(ainv["c1", "g1"], -1)
})

test_that("the relationships of parents agree by pairs and by parent, in any batches", {
  ped <- small_pedigrees$deep
  tab <- Quillomarex:::pedigree_table(ped)
  ainv <- pedigree_ainv(ped)
  f <- attr(ainv, "inbreeding")
  # the Mendelian sampling variances of all animals, from the inbreeding
  s <- tab$sire
  d <- tab$dam
  msv <- 1 - 0.25 * ((s > 0) * (1 + c(0, f)[s + 1L]) + (d > 0) * (1 + c(0, f)[d + 1L]))
  ord <- Quillomarex:::pedigree_order(s, d, tab$id)$animals
  n <- length(tab$id)
  rank <- integer(n)
  rank[ord] <- seq_len(n)
  rs <- c(0L, rank)[s[ord] + 1L]
  rd <- c(0L, rank)[d[ord] + 1L]
  ks <- which(rs > 0L)
  kd <- which(rd > 0L)
  W <- Matrix::sparseMatrix(i = c(seq_len(n), ks, kd), j = c(seq_len(n), rs[ks], rd[kd]),
                            x = c(rep(1, n), rep(-0.5, length(ks) + length(kd))), dims = c(n, n))
  W <- methods::as(W, "triangularMatrix")
  both <- which(rs > 0L & rd > 0L)
  relationship <- function(...) {
    Quillomarex:::parent_relationship(W, Matrix::t(W), msv[ord], rs[both], rd[both], ...)
  }
  expected <- 2 * unname(f[ord][both])
  routes <- list(pairs = relationship(by = "pairs"),
                 pairs_batched = relationship(by = "pairs", batch = 7L),
                 parent = relationship(by = "parent"),
                 parent_batched = relationship(by = "parent", columns = 2L))
  for (route in names(routes)) {
    expect_equal(routes[[route]], expected, tolerance = 1e-12, label = route)
  }
  # the tabular reference for the pairs themselves
  A <- tabular_relationship(ped)
  expect_equal(routes$parent, A[cbind(tab$id[ord][rs[both]], tab$id[ord][rd[both]])],
               tolerance = 1e-12)
})

test_that("codes are trimmed before unknown parents are read", {
  # fixed-width files pad codes with spaces: " 0" is an unknown parent, and
  # "e" is the offspring of full sibs whatever the padding
  clean <- data.frame(animal = c("a", "b", "c", "d", "e"), sire = c("0", "0", "a", "a", "c"),
                      dam = c("0", "0", "b", "b", "d"))
  padded <- data.frame(animal = c(" a", "b ", " c ", "d", "e"), sire = c(" 0", "0 ", "a ", " a", "c"),
                       dam = c("  ", " *", " b", "b", " d "))
  want <- pedigree_ainv(clean)
  got <- pedigree_ainv(padded)
  expect_identical(dimnames(got), dimnames(want))
  expect_equal(got, want)
  expect_equal(attr(got, "inbreeding"), c(a = 0, b = 0, c = 0, d = 0, e = 0.25))
  # the founders are unrelated: no animal "0" was added
  expect_false("0" %in% rownames(got))
})

test_that("malformed pedigrees are refused with what to correct", {
  cases <- list(
    list(data.frame(animal = c("a", "a"), sire = NA, dam = NA), "lists each animal once.*'a' in rows 1, 2"),
    list(data.frame(animal = c("a", "b"), sire = c(NA, "b"), dam = NA), "no animal is its own parent.*'b' in row 2"),
    list(data.frame(animal = c("a", "b", "c"), sire = c("c", "a", NA), dam = c(NA, NA, "b")), "has a loop.*'a'"),
    list(data.frame(animal = c("a", "b"), sire = c(NA, "a"), dam = c(NA, "a")), "two parents of an animal differ.*'a' as both parents of 'b'"),
    list(data.frame(animal = c("a", NA), sire = NA, dam = NA), "every animal has an identifier.*row 2"),
    list(c("a", "b", "c"), "first three columns are animal, sire and dam"),
    list(data.frame(animal = "a", sire = NA), "first three columns"),
    # text that reads as missing but is no unknown code
    list(data.frame(animal = c("a", "b", "c"), sire = c("NA", "NA", "a"), dam = c("NA", "NA", "b")),
         "sire code 'NA' \\(rows 1, 2\\), which looks like a missing value"),
    list(data.frame(animal = c("a", " n/a "), sire = NA, dam = NA), "animal code 'n/a' \\(row 2\\)"),
    list(data.frame(animal = c("a", "b"), sire = c(".", "a"), dam = NA), "sire code '\\.'")
  )
  for (case in cases) expect_error(pedigree_ainv(case[[1]]), case[[2]])
})

pedigree_fit_data <- function() {
  ped <- small_pedigrees$deep
  set.seed(41)
  # a record for most animals of the later generations, several for some
  recorded <- sample(ped$animal[grepl("^g[3-6]", ped$animal)], 80)
  d <- data.frame(animal = sample(recorded, 160, TRUE), x1 = rnorm(160))
  d$y <- factor(findInterval(0.4 * d$x1 + rnorm(160), c(-0.5, 0.4)) + 1L, ordered = TRUE)
  list(ped = ped, d = d)
}

fit_animal <- function(d, ...) {
  set.seed(2)
  ordinal_mcmc(y ~ x1 + (1 | animal), data = d, iter = 30, burnin = 10, chains = 1,
               verbose = FALSE, ...)
}

test_that("a pedigree for a term is its inverse relationship matrix, relatives without records included", {
  s <- pedigree_fit_data()
  by_pedigree <- fit_animal(s$d, pedigree = list(animal = s$ped))
  by_ainv <- fit_animal(s$d, ainv = list(animal = pedigree_ainv(s$ped)))
  expect_identical(by_pedigree$draws, by_ainv$draws)
  # every animal of the pedigree has a predicted effect, those without
  # records too
  re <- ranef(by_pedigree)
  expect_identical(sort(rownames(by_pedigree$ranef_summary)),
                   sort(paste0("animal[", c(s$ped$animal), "]")))
  unrecorded <- setdiff(s$ped$animal, s$d$animal)
  expect_gt(length(unrecorded), 0)
  sds <- by_pedigree$ranef_summary[paste0("animal[", unrecorded, "]"), "sd"]
  expect_true(all(is.finite(sds) & sds > 0))
  h2 <- variance_ratio(by_pedigree, "animal")
  expect_true(h2[, "Estimate"] > 0 && h2[, "Estimate"] < 1)
})

test_that("relationship matrices with row names only, dense or sparse, give the same draws", {
  s <- pedigree_fit_data()
  ainv <- pedigree_ainv(s$ped)
  lev <- rownames(ainv)
  dense <- as.matrix(ainv)
  forms <- list(
    dense_row_names = `dimnames<-`(dense, list(lev, NULL)),
    dense_col_names = `dimnames<-`(dense, list(NULL, lev)),
    general_sparse_row_names = `dimnames<-`(methods::as(methods::as(ainv, "generalMatrix"), "CsparseMatrix"), list(lev, NULL)),
    triplet_sparse = `dimnames<-`(methods::as(ainv, "TsparseMatrix"), list(lev, lev))
  )
  reference <- fit_animal(s$d, ainv = list(animal = ainv))$draws
  for (name in names(forms)) {
    expect_identical(fit_animal(s$d, ainv = list(animal = forms[[name]]))$draws, reference,
                     label = name)
  }
})

test_that("pedigrees and relationship matrices that do not fit the term are refused with the fix", {
  s <- pedigree_fit_data()
  ainv <- pedigree_ainv(s$ped)
  lev <- rownames(ainv)
  bent <- methods::as(methods::as(ainv, "generalMatrix"), "CsparseMatrix")
  bent[1, 2] <- bent[1, 2] + 0.5
  indefinite <- ainv - Matrix::Diagonal(nrow(ainv), 10)
  indefinite <- methods::as(Matrix::forceSymmetric(indefinite), "CsparseMatrix")
  dimnames(indefinite) <- list(lev, lev)
  short <- s$ped[!(s$ped$animal %in% s$d$animal[1]), ]
  short <- short[!(short$sire %in% s$d$animal[1]) & !(short$dam %in% s$d$animal[1]), ]
  cases <- list(
    list(list(ainv = list(animal = s$ped)), "got a data frame.*pedigree = list\\(animal = ped\\).*pedigree_ainv\\(ped\\)"),
    list(list(ainv = list(animal = `dimnames<-`(ainv, list(NULL, NULL)))), "row and column names.*dimnames\\(m\\) <- list\\(ids, ids\\)"),
    list(list(ainv = list(animal = bent)), "must be a symmetric matrix"),
    list(list(ainv = list(animal = indefinite)), "must be a positive definite matrix"),
    list(list(pedigree = s$ped), "`pedigree` must be a named list of pedigrees.*pedigree = list\\(animal = ped\\)"),
    list(list(pedigree = list(sire = s$ped)), "`pedigree` must be named after grouping factors of the formula \\(animal\\)"),
    list(list(pedigree = list(animal = short)), sprintf("`pedigree\\$animal` must be a pedigree that covers every level of 'animal'; got no row for level '%s'.*add those animals to the pedigree", s$d$animal[1])),
    list(list(pedigree = list(animal = s$ped), ainv = list(animal = ainv)), "both `ainv` and `pedigree`; give one of them"),
    list(list(pedigree = list(animal = s$ped[c(1, 1:5), ])), "`pedigree\\$animal` must be a pedigree that lists each animal once")
  )
  for (case in cases) {
    expect_error(do.call(fit_animal, c(list(s$d), case[[1]])), case[[2]])
  }
})

test_that("the location move in blocks leaves the exact conditional of the effects invariant", {
  # a known-precision term with correlated slopes and a crossed term, drawn
  # as two blocks (fixed effects with g, then h); the sweep's stationary
  # distribution is the joint conditional N(C^-1 M'Wz, C^-1), built here
  sigma <- matrix(c(0.8, -0.3, -0.3, 0.5), 2)
  tridiagonal <- function(m) {
    A <- diag(m) * 2.2 - (abs(outer(1:m, 1:m, `-`)) == 1)
    dimnames(A) <- list(seq_len(m), seq_len(m))
    A
  }
  cases <- list(
    list(name = "dense blocks", m = 5, per = 4, h = 4, link = normal_link(1)),
    list(name = "sparse blocks, t weights", m = 110, per = 3, h = 210, link = t_link(5))
  )
  for (case in cases) {
    set.seed(41)
    n <- case$m * case$per
    d <- data.frame(y = factor(sample(1:3, n, TRUE)), x = round(rnorm(n), 2),
                    g = factor(rep(seq_len(case$m), each = case$per)),
                    h = factor(sample(rep_len(seq_len(case$h), n))))
    A <- tridiagonal(case$m)
    model <- prepare_sampler(ordinal_model(y ~ x + (1 | h) + (1 + x | g), d, link = case$link,
                                           ainv = list(g = A)), blocked = TRUE)
    expect_identical(vapply(model$re, `[[`, "", "label"), c("h", "g:(Intercept)", "g:x"))
    expect_length(model$sampler$solver$blocks, 2L)
    state <- initial_state(model, 1L, 1L, 0L)
    state$z <- rnorm(n)
    state$lambda <- if (is.null(case$link$mixing)) rep(1, n) else rgamma(n, 3, 3)
    state$sigma[[1]] <- sigma
    state$varcomp <- c(0.6, diag(sigma))
    Zg <- outer(as.integer(d$g), seq_len(case$m), `==`) * 1
    M <- cbind(1, d$x, outer(as.integer(d$h), seq_len(case$h), `==`) * 1, Zg, Zg * d$x)
    pen <- matrix(0, ncol(M), ncol(M))
    h_cols <- 2 + seq_len(case$h)
    pen[h_cols, h_cols] <- diag(case$h) / 0.6
    pen[-(1:(2 + case$h)), -(1:(2 + case$h))] <- kronecker(solve(sigma), A)
    state <- expect_location_conditional(state, model, M, pen, N = 3000, label = case$name,
                                         independent = FALSE)
    expect_equal(state$eta, as.vector(M %*% state$theta), tolerance = 1e-12)
  }
})

test_that("the location move over the observed levels, ancestors drawn after, has the exact conditional", {
  # sires with daughters (6) and their ancestors without any (3): the
  # equations of the observed levels with the ancestors integrated out, then
  # the ancestors given them; the draws must follow the joint conditional
  # N(C^-1 M'Wz, C^-1) of all effects, built here over every level
  ped <- data.frame(animal = c(7:9, 1:6), sire = c(NA, NA, NA, 7, 7, 8, 8, 9, 9),
                    dam = c(NA, NA, NA, NA, 1, NA, 3, NA, 5))
  A <- as.matrix(pedigree_ainv(ped))
  cases <- list(list(name = "intercept and herds", f = y ~ 1 + (1 | h) + (1 | g)),
                list(name = "covariate, no herds", f = y ~ x + (1 | g)))
  for (case in cases) {
    set.seed(42)
    n <- 60
    d <- data.frame(y = factor(sample(1:3, n, TRUE)), x = round(rnorm(n), 2),
                    g = factor(rep(1:6, each = 10)), h = factor(sample(rep_len(1:5, n))))
    model <- prepare_sampler(ordinal_model(case$f, d, ainv = list(g = A)))
    expect_s3_class(model$sampler$solver, "reduced_solver")
    lev <- model$re[[length(model$re)]]$levels
    state <- initial_state(model, 1L, 1L, 0L)
    state$z <- rnorm(n)
    state$lambda <- rep(1, n)
    v <- c(0.4, 0.7)[seq_along(model$re)]
    state$varcomp <- v
    Zg <- outer(match(as.character(d$g), lev), seq_along(lev), `==`) * 1
    has_h <- length(model$re) == 2L
    M <- cbind(model$X, if (has_h) outer(as.integer(d$h), 1:5, `==`) * 1, Zg)
    pen <- matrix(0, ncol(M), ncol(M))
    if (has_h) pen[1 + 1:5, 1 + 1:5] <- diag(5) / v[1]
    g_cols <- ncol(M) - length(lev) + seq_along(lev)
    pen[g_cols, g_cols] <- A[lev, lev] / v[length(v)]
    state <- expect_location_conditional(state, model, M, pen, N = 4000, label = case$name)
    expect_equal(state$eta, as.vector(M %*% state$theta), tolerance = 1e-12)
  }
})

test_that("a slope whose covariate is 0 on every record of a level keeps the expanded step and the full equations", {
  # that level has records but no precision from them: it is neither left
  # out of the equations nor collapsed
  ped <- data.frame(animal = c(7:9, 1:6), sire = c(NA, NA, NA, 7, 7, 8, 8, 9, 9),
                    dam = c(NA, NA, NA, NA, 1, NA, 3, NA, 5))
  set.seed(43)
  d <- data.frame(y = factor(sample(1:3, 60, TRUE)), x = round(rnorm(60), 2),
                  g = factor(rep(1:6, each = 10)))
  d$x[d$g == "2"] <- 0
  model <- prepare_sampler(ordinal_model(y ~ 1 + (0 + x | g), d, ainv = list(g = pedigree_ainv(ped))))
  expect_null(model$sampler$terms[[1]]$spectral)
  expect_s3_class(model$sampler$solver, "dense_solver")
  set.seed(44)
  fit <- suppressWarnings(ordinal_mcmc(y ~ 1 + (0 + x | g), data = d, ainv = list(g = pedigree_ainv(ped)),
                                       iter = 50, burnin = 10, chains = 1, verbose = FALSE))
  expect_true(all(is.finite(as.matrix(fit$draws))))
})
