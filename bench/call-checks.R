# What the argument checks of the compiled helpers' .Call entry points
# cost: the median time of each hot-path entry point on the sampler's
# vectors at 10^5 observations, and of a whole fit with a random intercept
# (normal and t links), for the package installed in the library that
# R_LIBS names first.  Compare two builds by running this script under each
# library in turn, several times interleaved, and taking the ratio of the
# medians:
#   R_LIBS=<lib> Rscript bench/call-checks.R [reps] > out.csv
suppressPackageStartupMessages(library(Quillomarex))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "simulate.R"))
ns <- asNamespace("Quillomarex")
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[1]) else 200L

now <- function() as.double(Sys.time())

# The median over `reps` batches of the time of one call, a batch as many
# calls as take about 5 ms.
median_time <- function(f, reps) {
  a <- now()
  f()
  batch <- max(1L, as.integer(0.005 / max(now() - a, 1e-6)))
  median(vapply(seq_len(reps), function(i) {
    a <- now()
    for (j in seq_len(batch)) f()
    (now() - a) / batch
  }, 0))
}

n <- 1e5
K <- 5L
d <- simulate_standard(n, groups = 500)
y <- as.integer(d$y)
sp <- ns$category_indices(y, K)
set.seed(2)
tau <- c(0, 0.6, 1.3, 2.1)
edges <- c(-5, tau, 7)
z <- stats::runif(n, edges[y], edges[y + 1L])
eta <- stats::rnorm(n)
w <- stats::rgamma(n, 2)
index <- as.integer(d$g)
u <- stats::rnorm(500)
X <- cbind(1, as.matrix(d[paste0("x", 1:4)]))
design <- ns$location_design(list(X = X, p = 5L, q = 500L,
                                  re = list(list(first = 1L, last = 500L, size = 500L, index = index))))
theta <- stats::rnorm(505)
set.seed(3)
animals <- 1000
founders <- 100
sire <- c(rep(NA, founders), sample.int(founders, animals - founders, TRUE))
dam <- c(rep(NA, founders), founders + sample.int(animals - founders, animals - founders, TRUE))
dam[dam >= seq_len(animals)] <- NA
ped <- data.frame(animal = seq_len(animals), sire = sire, dam = dam)
cov <- ns$known_precision_covariance(pedigree_ainv(ped))
work <- ns$covariance_work(cov)
ua <- stats::rnorm(cov$size)

calls <- list(
  stretch_sums = function() ns$native_stretch_sums(sp, K, z, eta, tau, w),
  intercept_stretch_sums = function() ns$native_intercept_stretch_sums(sp, z, eta, tau, w),
  stretch_write_back = function() ns$native_stretch_write_back(sp, K, z, tau, tau * 1.01),
  residual_level_sums = function() ns$native_residual_level_sums(z, eta, u, index, NULL, w, 500L),
  predictor_update = function() ns$native_predictor_update(eta, u, index, NULL),
  residual_square_sum = function() ns$native_residual_square_sum(z, eta, w),
  design_product = function() ns$native_design_product(design, theta),
  design_crossprod = function() ns$native_design_crossprod(design, z, w),
  category_loglik = function() ns$native_category_loglik(y, tau, eta),
  liabilities = function() ns$sampler_liabilities("per_observation", y, 1:K, K, 1L, K, eta, tau,
                                                  sqrt(w), z = eta, prob = eta),
  level_sums = function() ns$native_level_sums(index, w, 500L),
  sparse_quad_form = function() ns$native_sparse_quad_form(work, ua)
)
fits <- list(
  fit_normal = function() suppressWarnings(ordinal_mcmc(y ~ x1 + x2 + x3 + x4 + (1 | g), data = d, iter = 150,
                                       burnin = 0, chains = 1, verbose = FALSE)),
  fit_t = function() suppressWarnings(ordinal_mcmc(y ~ x1 + x2 + x3 + x4 + (1 | g), data = d,
                                                    link = "t", iter = 150, burnin = 0, chains = 1,
                                                    verbose = FALSE))
)
set.seed(4)
out <- c(vapply(calls, median_time, 0, reps = reps), vapply(fits, median_time, 0, reps = 3L))
write.csv(data.frame(what = names(out), seconds = unname(out)), stdout(), row.names = FALSE)
