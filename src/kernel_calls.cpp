/*
 *  The sampler's calls of the kernels that read and write n-length vectors
 *  (the liability draw, the two threshold sets' probabilities, the mixing
 *  weights), through .Call: the inputs are read where R holds them and only
 *  the outputs are allocated.  .C copies every argument in and again out, so
 *  a liability draw at 10^6 observations moved 64 MB besides its own work.
 *
 *  The kernels are called exactly as .C calls them: the same arguments, the
 *  outputs starting from copies of the vectors the caller gives for them
 *  (entries a kernel does not write keep those values, as under .C).  The
 *  exported R wrappers of the kernels keep calling them through .C.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "call_checks.h"
#include "quillomarex.h"

namespace {

using call_checks::need_length;
using call_checks::need_type;

/* A fresh copy of a vector the kernel writes into. */
SEXP output_from(SEXP start, const char *what, int n)
{
    need_type(start, REALSXP, what);
    need_length(start, n, what, "one per observation");
    return Rf_duplicate(start);
}

int scalar_int(SEXP x, const char *what)
{
    need_type(x, INTSXP, what);
    if (LENGTH(x) != 1) Rf_error("`%s` must be one integer, got %d", what, LENGTH(x));
    return INTEGER(x)[0];
}

/* The arguments every category kernel reads: the codes y of n
   observations, the category codes and their count (at least two: the
   kernels read the top category's threshold at ncat - 2), and one
   predictor per observation. */
struct CategoryArgs {
    int n, top, bottom, ncat;
};

CategoryArgs category_args(SEXP y, SEXP codes, SEXP top_code, SEXP bottom_code, SEXP ncat,
                           SEXP eta)
{
    need_type(y, INTSXP, "y");
    CategoryArgs a;
    a.n = LENGTH(y);
    need_type(codes, INTSXP, "codes");
    a.top = scalar_int(top_code, "top_code");
    a.bottom = scalar_int(bottom_code, "bottom_code");
    a.ncat = scalar_int(ncat, "ncat");
    if (a.ncat == NA_INTEGER || a.ncat < 2) {
        Rf_error("`ncat` must be a number of categories of at least 2, got %d", a.ncat);
    }
    need_length(codes, a.ncat, "codes", "one per category");
    need_type(eta, REALSXP, "eta");
    need_length(eta, a.n, "eta", "one per observation");
    return a;
}

}  // namespace

extern "C" {

/*  liabilities_call(kernel, y, codes, top_code, bottom_code, ncat, eta, tau,
 *                   sd, z, prob): list(z, prob, loglik) of acumN (kernel 0),
 *  acumt (1) or row_threshold_liabilities (2), z and prob starting from the given vectors.
 */
SEXP liabilities_call(SEXP kernel, SEXP y, SEXP codes, SEXP top_code, SEXP bottom_code,
                      SEXP ncat, SEXP eta, SEXP tau, SEXP sd, SEXP z, SEXP prob)
{
    const int which = scalar_int(kernel, "kernel");
    const CategoryArgs a = category_args(y, codes, top_code, bottom_code, ncat, eta);
    const int n = a.n, top = a.top, bottom = a.bottom, k = a.ncat;
    need_type(tau, REALSXP, "tau");
    if (which == 2) {
        need_length(tau, static_cast<R_xlen_t>(k - 1) * n, "tau",
                    "ncat - 1 thresholds for each observation");
    } else {
        need_length(tau, k - 1, "tau", "ncat - 1 thresholds");
    }
    need_type(sd, REALSXP, "sd");
    if (which == 0) {
        need_length(sd, 1, "sd", "one residual variance");
    } else {
        need_length(sd, n, "sd", "one per observation");
    }
    const char *fields[] = {"z", "prob", "loglik", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, fields));
    SEXP z_out = output_from(z, "z", n);
    SET_VECTOR_ELT(out, 0, z_out);
    SEXP prob_out = output_from(prob, "prob", n);
    SET_VECTOR_ELT(out, 1, prob_out);
    double loglik = 0.0;
    switch (which) {
    case 0:
        acumN(INTEGER(y), REAL(z_out), INTEGER(codes), &top, &bottom, &k, &n, REAL(prob_out),
              REAL(eta), REAL(tau), REAL(sd), &loglik);
        break;
    case 1:
        acumt(INTEGER(y), REAL(z_out), INTEGER(codes), &top, &bottom, &k, &n, REAL(prob_out),
              REAL(eta), REAL(tau), REAL(sd), &loglik);
        break;
    case 2:
        row_threshold_liabilities(INTEGER(y), REAL(z_out), INTEGER(codes), &top, &bottom,
                                  &k, &n, REAL(prob_out), REAL(eta), REAL(tau), REAL(sd),
                                  &loglik);
        break;
    default:
        Rf_error("kernel must be 0, 1 or 2");
    }
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(loglik));
    UNPROTECT(1);
    return out;
}

/*  two_set_probabilities_call(kernel, y, codes, top_code, bottom_code, ncat,
 *                             eta, tau, tau_new, scale, prob, prob_new):
 *  list(prob, prob_new) of probtauN (kernel 0, scale unused) or probtaut
 *  (1, a scale per observation).
 */
SEXP two_set_probabilities_call(SEXP kernel, SEXP y, SEXP codes, SEXP top_code,
                                SEXP bottom_code, SEXP ncat, SEXP eta, SEXP tau, SEXP tau_new,
                                SEXP scale, SEXP prob, SEXP prob_new)
{
    const int which = scalar_int(kernel, "kernel");
    const CategoryArgs a = category_args(y, codes, top_code, bottom_code, ncat, eta);
    const int n = a.n, top = a.top, bottom = a.bottom, k = a.ncat;
    need_type(tau, REALSXP, "tau");
    need_length(tau, k - 1, "tau", "ncat - 1 thresholds");
    need_type(tau_new, REALSXP, "tau_new");
    need_length(tau_new, k - 1, "tau_new", "ncat - 1 thresholds");
    if (which == 1) {
        need_type(scale, REALSXP, "scale");
        need_length(scale, n, "scale", "one per observation");
    } else if (which != 0) {
        Rf_error("kernel must be 0 or 1");
    }
    const char *fields[] = {"prob", "prob_new", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, fields));
    SEXP p = output_from(prob, "prob", n);
    SET_VECTOR_ELT(out, 0, p);
    SEXP p_new = output_from(prob_new, "prob_new", n);
    SET_VECTOR_ELT(out, 1, p_new);
    if (which == 0) {
        probtauN(INTEGER(y), REAL(p), REAL(p_new), INTEGER(codes), &top, &bottom, &k, &n,
                 REAL(eta), REAL(tau), REAL(tau_new));
    } else {
        probtaut(INTEGER(y), REAL(p), REAL(p_new), INTEGER(codes), &top, &bottom, &k, &n,
                 REAL(eta), REAL(tau), REAL(tau_new), REAL(scale));
    }
    UNPROTECT(1);
    return out;
}

/*  mixing_weights_call(nu, z, x, beta, p): the weights gslambda_ draws for
 *  n = length(z) observations, x an n x p matrix (or, with p = 0, unused).
 */
SEXP mixing_weights_call(SEXP nu, SEXP z, SEXP x, SEXP beta, SEXP p)
{
    need_type(nu, REALSXP, "nu");
    need_length(nu, 1, "nu", "one number of degrees of freedom");
    need_type(z, REALSXP, "z");
    const int n = LENGTH(z);
    const int cols = scalar_int(p, "p");
    if (cols == NA_INTEGER || cols < 0) Rf_error("`p` must be a number of columns, got %d", cols);
    need_type(x, REALSXP, "x");
    need_type(beta, REALSXP, "beta");
    if (cols == 0) {
        need_length(x, 1, "x", "a placeholder without columns");
        need_length(beta, 1, "beta", "a placeholder without columns");
    } else {
        need_length(x, static_cast<R_xlen_t>(n) * cols, "x",
                                 "length(z) rows by p columns");
        need_length(beta, cols, "beta", "one per column of x");
    }
    SEXP lambda = PROTECT(Rf_allocVector(REALSXP, n));
    double *l = REAL(lambda);
    for (int i = 0; i < n; ++i) l[i] = 0.0;
    gslambda_(l, REAL(nu), REAL(z), REAL(x), REAL(beta), &n, &cols);
    UNPROTECT(1);
    return lambda;
}

/*  draws_call(kind, n, shape, scale): n draws of runif2_ (kind 0) or of
 *  rgamma2_ with the given shape and scale (kind 1), in index order, inside
 *  the bracket on R's generator that the caller opened (fseedi_) and
 *  closes (fseedo_, also when the call is interrupted): the draws of as
 *  many .C calls of the routine.  Every 2^16 draws the loop lets R take a
 *  pending interrupt, between two draws, so that a long call can be
 *  stopped; the caller's closing of the bracket then keeps the generator
 *  where the last draw left it.
 */
SEXP draws_call(SEXP kind, SEXP n_, SEXP shape, SEXP scale)
{
    const int which = scalar_int(kind, "kind");
    if (which != 0 && which != 1) Rf_error("`kind` must be 0 (uniform) or 1 (gamma)");
    const int n = call_checks::need_count(n_, "n", 0);
    need_type(shape, REALSXP, "shape");
    need_length(shape, 1, "shape", "one gamma shape");
    need_type(scale, REALSXP, "scale");
    need_length(scale, 1, "scale", "one gamma scale");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    double *d = REAL(out);
    const double *a = REAL(shape), *c = REAL(scale);
    for (int i = 0; i < n; ++i) {
        if ((i & 0xffff) == 0xffff) R_CheckUserInterrupt();
        if (which == 0) {
            runif2_(d + i);
        } else {
            rgamma2_(d + i, a, c);
        }
    }
    UNPROTECT(1);
    return out;
}

}  // extern "C"
