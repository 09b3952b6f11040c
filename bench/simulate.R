# The benchmarks' standard data: n observations, 5 categories (thresholds
# 0, 0.6, 1.3, 2.1), an intercept of 0.3 and 4 covariates, and optionally a
# random intercept over `groups` groups with SD 0.5; residuals from
# `errors` (normal by default; rlogis for logit data).  `cuts` and
# `intercept` give another threshold layout on the same covariates
# (length(cuts) + 1 categories); the defaults draw the same data as before.
simulate_standard <- function(n, groups = 0, seed = 1, errors = stats::rnorm,
                              cuts = c(0, 0.6, 1.3, 2.1), intercept = 0.3) {
  set.seed(seed)
  X <- matrix(rnorm(n * 4), n, dimnames = list(NULL, paste0("x", 1:4)))
  eta <- intercept + X %*% c(0.5, -0.5, 0.25, 1)
  d <- data.frame(X)
  if (groups > 0) {
    d$g <- factor(sample(sprintf("g%03d", seq_len(groups)), n, TRUE))
    eta <- eta + rnorm(groups, 0, 0.5)[as.integer(d$g)]
  }
  d$y <- factor(findInterval(eta + errors(n), cuts) + 1L,
                levels = seq_len(length(cuts) + 1L), ordered = TRUE)
  d
}

# A pedigree of `animals` animals over overlapping generations (cohorts of
# at most 2000, about 15 of them up to 30 000 animals): a base population of
# founders spread over herds, then yearly cohorts whose sires are a few
# males of the last four cohorts, each used many times across all herds,
# and whose dams are females of the last six; a calf is born in its dam's
# herd.  Breeding values follow the pedigree (Mendelian sampling variances
# with inbreeding, from pedigree_ainv()); animals of the later cohorts have
# a record each with probability `recorded`, in the herd-year-season of
# their birth (herds of about 20 records a season).  Liability = hys +
# animal + N(0, 1), cut into 4 categories (55%, 25%, 13%, 7%); var(animal)
# = 0.3 and var(hys) = 0.2 give h2 = 0.3 / (0.3 + 0.2 + 1) = 0.2 on the
# liability scale.  `shape` "shallow" makes the same animals a base and six
# cohorts of equal size (a national evaluation's few generations of
# recorded animals) instead of many cohorts of at most 2000.
simulate_pedigree <- function(animals, seed = 1, var_animal = 0.3, var_hys = 0.2,
                              recorded = 0.65, shape = c("cohorts", "shallow")) {
  shape <- match.arg(shape)
  set.seed(seed)
  cohort_size <- if (shape == "shallow") as.integer(ceiling(animals / 7))
                 else min(2000L, max(200L, animals %/% 15L))
  founders <- cohort_size
  cohorts <- ceiling((animals - founders) / cohort_size)
  herds <- max(2L, round(cohort_size * recorded / (4 * 20)))
  id <- sprintf("a%06d", seq_len(founders))
  sex <- rep(c("M", "F"), length.out = founders)
  year <- rep(0L, founders)
  herd <- sample.int(herds, founders, TRUE)
  sire <- dam <- rep(NA_character_, founders)
  for (t in seq_len(cohorts)) {
    m <- min(cohort_size, animals - length(id))
    males <- id[sex == "M" & year >= t - 4L]
    females <- which(sex == "F" & year >= t - 6L)
    bulls <- sample(males, min(length(males), max(5L, m %/% 60L)))
    mothers <- females[sample.int(length(females), m, TRUE)]
    sire <- c(sire, sample(bulls, m, TRUE))
    dam <- c(dam, id[mothers])
    herd <- c(herd, herd[mothers])
    id <- c(id, sprintf("a%06d", length(id) + seq_len(m)))
    sex <- c(sex, sample(c("M", "F"), m, TRUE))
    year <- c(year, rep(t, m))
  }
  ped <- data.frame(animal = id, sire = sire, dam = dam, stringsAsFactors = FALSE)
  f <- attr(pedigree_ainv(ped), "inbreeding")
  # breeding values in the pedigree's order, parents first
  s <- match(sire, id)
  d <- match(dam, id)
  msv <- ifelse(is.na(s), 1, 0.5 - 0.25 * (f[s] + f[d]))
  a <- double(length(id))
  for (i in seq_along(id)) {
    parent_mean <- if (is.na(s[i])) 0 else 0.5 * (a[s[i]] + a[d[i]])
    a[i] <- parent_mean + rnorm(1, 0, sqrt(msv[i] * var_animal))
  }
  with_record <- which(year > 0L & runif(length(id)) < recorded)
  n <- length(with_record)
  hys <- factor(sprintf("h%04d:%02d:%d", herd[with_record], year[with_record],
                        sample.int(4L, n, TRUE)))
  hys_effect <- rnorm(nlevels(hys), 0, sqrt(var_hys))
  liability <- hys_effect[hys] + a[with_record] + rnorm(n)
  cuts <- stats::quantile(liability, c(0.55, 0.8, 0.93))
  y <- findInterval(liability, cuts) + 1L
  data <- data.frame(y = factor(y, levels = 1:4, ordered = TRUE),
                     animal = id[with_record], hys = hys, stringsAsFactors = FALSE)
  list(pedigree = ped, data = data,
       h2 = var_animal / (var_animal + var_hys + 1), var_animal = var_animal)
}

# Breeding values of traits with genetic covariance G along the pedigree
# `ped` (parents first): Mendelian sampling with inbreeding, one row per
# animal, the traits' normals drawn for every animal at once.
simulate_correlated_values <- function(ped, G) {
  f <- attr(pedigree_ainv(ped), "inbreeding")
  s <- match(ped$sire, ped$animal)
  d <- match(ped$dam, ped$animal)
  msv <- ifelse(is.na(s), 1, 0.5 - 0.25 * (f[s] + f[d]))
  e <- matrix(stats::rnorm(ncol(G) * nrow(ped)), ncol = ncol(G)) %*% chol(G)
  bv <- matrix(0, nrow(ped), ncol(G))
  for (i in seq_len(nrow(ped))) {
    parent <- if (is.na(s[i])) 0 else 0.5 * (bv[s[i], ] + bv[d[i], ])
    bv[i, ] <- parent + sqrt(msv[i]) * e[i, ]
  }
  bv
}

# brms's cumulative draws in the benchmarks' common parameterisation (first
# threshold 0): brms has thresholds b_Intercept[k] and no intercept, P(y <=
# k) = F(b_Intercept[k] - x'b), so the intercept is -b_Intercept[1] and
# threshold k is b_Intercept[k] - b_Intercept[1]; var(g) is the square of
# its sd.  `a` is as.matrix() of the brms fit, `covariates` the names of
# the slopes.
brms_standard_draws <- function(a, covariates, names) {
  th <- a[, grep("^b_Intercept\\[", colnames(a)), drop = FALSE]
  m <- cbind(-th[, 1], a[, paste0("b_", covariates), drop = FALSE], th[, -1, drop = FALSE] - th[, 1])
  colnames(m) <- names
  if ("sd_g__Intercept" %in% colnames(a)) m <- cbind(m, "var(g)" = a[, "sd_g__Intercept"]^2)
  m
}
