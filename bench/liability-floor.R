# The normal-link liability draw against its unavoidable host calls: per
# observation one uniform, one or two normal distribution values, one
# normal quantile and one logarithm.  The floor is a loop of exactly those
# calls on the same data, with each observation's category given (compiled
# here with R CMD SHLIB); the ratio is what the kernel spends beyond them.
#   Rscript bench/liability-floor.R [n]
suppressPackageStartupMessages(library(Quillomarex))
args <- commandArgs(TRUE)
n <- if (length(args)) as.integer(args[1]) else 1000000L
src <- file.path(tempdir(), "floor.c")
writeLines(c(
  "#include <R.h>",
  "#include <Rmath.h>",
  "#include <math.h>",
  "void host_calls(const int *k, const int *ncat, const int *n, const double *eta,",
  "                const double *tau, double *z, double *prob, double *loglik) {",
  "  GetRNGstate();",
  "  double total = 0.0;",
  "  const int top = *ncat - 1;",
  "  for (int i = 0; i < *n; ++i) {",
  "    const double u = runif(0.0, 1.0), mu = eta[i];",
  "    double p, pr;",
  "    if (k[i] == top) { double F = pnorm5(tau[top - 1] - mu, 0, 1, 1, 0); p = F + u * (1 - F); pr = 1 - F; }",
  "    else if (k[i] == 0) { double F = pnorm5(tau[0] - mu, 0, 1, 1, 0); p = u * F; pr = F; }",
  "    else { double lo = pnorm5(tau[k[i] - 1] - mu, 0, 1, 1, 0), hi = pnorm5(tau[k[i]] - mu, 0, 1, 1, 0);",
  "           p = lo + u * (hi - lo); pr = hi - lo; }",
  "    z[i] = qnorm5(p, mu, 1, 1, 0);",
  "    prob[i] = pr;",
  "    total += log(pr);",
  "  }",
  "  *loglik = total;",
  "  PutRNGstate();",
  "}"), src)
so <- sub("\\.c$", .Platform$dynlib.ext, src)
out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
               stdout = TRUE, stderr = TRUE)
if (!file.exists(so)) stop(paste(out, collapse = "\n"))
dyn.load(so)

set.seed(1)
K <- 5L
tau <- c(0, 0.6, 1.3, 2.1)
eta <- rnorm(n, 0.5)
y <- findInterval(eta + rnorm(n), tau) + 1L
ns <- asNamespace("Quillomarex")
kernel <- function() {
  ns$native_liabilities("normal", y, seq_len(K), K, 1L, K, eta, tau, 1,
                        z = double(n), prob = double(n))
}
floor_calls <- function() {
  .C("host_calls", k = y - 1L, ncat = K, n = n, eta = eta, tau = tau,
     z = double(n), prob = double(n), loglik = 0)
}
# both draw the same liabilities
set.seed(2); a <- kernel()
set.seed(2); b <- floor_calls()
stopifnot(isTRUE(all.equal(a$z, b$z)), isTRUE(all.equal(a$loglik, b$loglik)))
reps <- 15L
times <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("kernel", "host calls")))
for (r in seq_len(reps)) {
  # alternating, so that the machine's load falls on both alike
  times[r, 1] <- system.time(kernel())[["elapsed"]]
  times[r, 2] <- system.time(floor_calls())[["elapsed"]]
}
med <- apply(times, 2, stats::median)
cat(sprintf("n = %d, 5 categories, medians of %d alternating runs\n", n, reps))
cat(sprintf("  kernel %.1f ms, host calls alone %.1f ms, ratio %.3f\n",
            1000 * med[1], 1000 * med[2], med[1] / med[2]))
