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

#include "quillomarex.h"

namespace {

void need_type(SEXP x, SEXPTYPE type, const char *what)
{
    if (TYPEOF(x) != type) {
        Rf_error("%s must be %s", what, type == REALSXP ? "a double vector" : "an integer vector");
    }
}

void need_length(SEXP x, R_xlen_t len, const char *what)
{
    if (XLENGTH(x) < len) Rf_error("%s is shorter than the kernel reads", what);
}

/* A fresh copy of a vector the kernel writes into. */
SEXP output_from(SEXP start, const char *what, int n)
{
    need_type(start, REALSXP, what);
    if (LENGTH(start) != n) Rf_error("%s must have one entry per observation", what);
    return Rf_duplicate(start);
}

int scalar_int(SEXP x, const char *what)
{
    need_type(x, INTSXP, what);
    if (LENGTH(x) != 1) Rf_error("%s must be one integer", what);
    return INTEGER(x)[0];
}

/* The arguments every category kernel reads: the codes y of n
   observations, the category codes and their count, and one predictor per
   observation. */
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
    need_length(codes, a.ncat, "codes");
    need_type(eta, REALSXP, "eta");
    need_length(eta, a.n, "eta");
    return a;
}

}  // namespace

extern "C" {

/*  liabilities_call(kernel, y, codes, top_code, bottom_code, ncat, eta, tau,
 *                   sd, z, prob): list(z, prob, loglik) of acumN (kernel 0),
 *  acumt (1) or acum_rows_ (2), z and prob starting from the given vectors.
 */
SEXP liabilities_call(SEXP kernel, SEXP y, SEXP codes, SEXP top_code, SEXP bottom_code,
                      SEXP ncat, SEXP eta, SEXP tau, SEXP sd, SEXP z, SEXP prob)
{
    const int which = scalar_int(kernel, "kernel");
    const CategoryArgs a = category_args(y, codes, top_code, bottom_code, ncat, eta);
    const int n = a.n, top = a.top, bottom = a.bottom, k = a.ncat;
    need_type(tau, REALSXP, "tau");
    need_length(tau, which == 2 ? static_cast<R_xlen_t>(k - 1) * n : k - 1, "tau");
    need_type(sd, REALSXP, "sd");
    need_length(sd, which == 0 ? 1 : n, "sd");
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
        acum_rows_(INTEGER(y), REAL(z_out), INTEGER(codes), &top, &bottom, &k, &n,
                   REAL(prob_out), REAL(eta), REAL(tau), REAL(sd), &loglik);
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
    need_length(tau, k - 1, "tau");
    need_type(tau_new, REALSXP, "tau_new");
    need_length(tau_new, k - 1, "tau_new");
    if (which == 1) {
        need_type(scale, REALSXP, "scale");
        need_length(scale, n, "scale");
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
    need_length(nu, 1, "nu");
    need_type(z, REALSXP, "z");
    const int n = LENGTH(z);
    const int cols = scalar_int(p, "p");
    need_type(x, REALSXP, "x");
    need_type(beta, REALSXP, "beta");
    need_length(x, cols == 0 ? 1 : static_cast<R_xlen_t>(n) * cols, "x");
    need_length(beta, cols == 0 ? 1 : cols, "beta");
    SEXP lambda = PROTECT(Rf_allocVector(REALSXP, n));
    double *l = REAL(lambda);
    for (int i = 0; i < n; ++i) l[i] = 0.0;
    gslambda_(l, REAL(nu), REAL(z), REAL(x), REAL(beta), &n, &cols);
    UNPROTECT(1);
    return lambda;
}

}  // extern "C"
