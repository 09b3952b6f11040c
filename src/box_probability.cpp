/*
 *  The integral of a normal box probability over the points of a lattice
 *  rule (separated_box_prob() of R/rectangle.R, which it stands in for and
 *  whose doubles it gives: tests compare them with identical()).  R works
 *  through rows x points temporaries, several per variable; here each
 *  point of each row is taken through the variables in turn with d values
 *  held, which costs the normal distribution functions and little else.
 *
 *  Per row r (its variables in the order of L, lower triangular) and
 *  point k: shift_i = mean_i + sum_j<i L_ij y_j (products rounded apart,
 *  terms with L_ij = 0 left out), the interval (a, b] = ((lo_i - shift_i) /
 *  L_ii, (hi_i - shift_i) / L_ii] (for L_ii = 0: (-Inf, Inf] if lo_i <
 *  shift_i <= hi_i, else (Inf, Inf]), its probability p_i as
 *  conditional_interval() measures it, and for i < d the point y_i of
 *  interval_point(); the row's value is the sum over the points of
 *  (p_1 ... p_d) weight_k accumulated in long double as rowSums() does
 *  (0 at once for a row whose first interval is empty).
 *  Nothing is allocated but the result and d doubles, nothing is kept
 *  between calls and no random numbers are drawn.
 */
#include <cmath>
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include "call_checks.h"
#include "rounding.h"

namespace {

struct interval {
    double a, b, p, pa, qb;
};

inline double upper_tail(double x) { return Rf_pnorm5(x, 0.0, 1.0, 0, 0); }
inline double lower_tail(double x) { return Rf_pnorm5(x, 0.0, 1.0, 1, 0); }

/* pmax(p, 0) as R gives it: NaN stays. */
inline double at_least_zero(double p) { return p < 0.0 ? 0.0 : p; }

/* The standardised interval of variable i and its probability; with
   `point`, also Phi(a) and 1 - Phi(b). */
inline interval conditional(double lo, double hi, double shift, double l, bool point)
{
    interval e;
    if (l > 0.0) {
        e.a = (lo - shift) / l;
        e.b = (hi - shift) / l;
    } else {
        e.a = (lo < shift && shift <= hi) ? R_NegInf : R_PosInf;
        e.b = R_PosInf;
    }
    if (!point) {
        // symmetric_interval_prob(pnorm, a, b)
        e.p = e.a > 0.0 ? lower_tail(-e.a) - lower_tail(-e.b) : lower_tail(e.b) - lower_tail(e.a);
        e.p = at_least_zero(e.p);
        return e;
    }
    e.pa = lower_tail(e.a);
    e.qb = upper_tail(e.b);
    if (e.b <= 0.0) {
        e.p = lower_tail(e.b) - e.pa;
    } else if (e.a > 0.0) {
        e.p = upper_tail(e.a) - e.qb;
    } else {
        e.p = (0.5 - e.pa) + (0.5 - e.qb);
    }
    e.p = at_least_zero(e.p);
    return e;
}

/* interval_point(): the value at fraction w (c = 1 - w) of the interval's
   probability, held within +-38.5, 0 for NaN. */
inline double point_value(const interval &e, double w, double c)
{
    const double lower = e.pa + rounded_product(w, e.p);
    double y;
    if (lower <= 0.5) {
        y = Rf_qnorm5(lower, 0.0, 1.0, 1, 0);
    } else if (std::isnan(lower)) {
        y = lower;
    } else {
        y = Rf_qnorm5(e.qb + rounded_product(c, e.p), 0.0, 1.0, 0, 0);
    }
    if (std::isnan(y)) y = 0.0;
    if (y < -38.5) y = -38.5;
    if (y > 38.5) y = 38.5;
    return y;
}

/* No NaN among the row's bounds and finite means: then every later
   interval has a probability in [0, 1], so a first probability of 0 makes
   every product 0, as R's sum of them is. */
inline bool row_is_plain(const double *lo, const double *hi, const double *mean, R_xlen_t r,
                         R_xlen_t n, int d)
{
    for (int i = 0; i < d; i++) {
        if (std::isnan(lo[r + i * n]) || std::isnan(hi[r + i * n]) || !std::isfinite(mean[r + i * n])) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" SEXP separated_box_prob_call(SEXP lo, SEXP hi, SEXP mean, SEXP L, SEXP w, SEXP c,
                                        SEXP weight)
{
    using namespace call_checks;
    need_type(lo, REALSXP, "lo");
    need_type(hi, REALSXP, "hi");
    need_type(mean, REALSXP, "mean");
    need_type(L, REALSXP, "L");
    need_type(w, REALSXP, "w");
    need_type(c, REALSXP, "c");
    need_type(weight, REALSXP, "weight");
    const int d = (int) std::lround(std::sqrt((double) XLENGTH(L)));
    if (d < 2 || (R_xlen_t) d * d != XLENGTH(L)) {
        Rf_error("`L` must be a square matrix of at least 2 x 2, got %lld entries",
                 (long long) XLENGTH(L));
    }
    if (XLENGTH(mean) % d != 0) {
        Rf_error("`mean` must have %d columns, got %lld entries", d, (long long) XLENGTH(mean));
    }
    const R_xlen_t n = XLENGTH(mean) / d;
    const R_xlen_t N = XLENGTH(weight);
    need_length(lo, n * d, "lo", "rows x variables");
    need_length(hi, n * d, "hi", "rows x variables");
    need_length(w, N * (d - 1), "w", "points x (variables - 1)");
    need_length(c, N * (d - 1), "c", "points x (variables - 1)");
    const double *plo = REAL(lo), *phi = REAL(hi), *pm = REAL(mean), *pL = REAL(L);
    const double *pw = REAL(w), *pc = REAL(c), *pweight = REAL(weight);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    double *pout = REAL(out);
    double *y = (double *) R_alloc((size_t) d, sizeof(double));
    for (R_xlen_t r = 0; r < n; r++) {
        const interval first = conditional(plo[r], phi[r], pm[r], pL[0], true);
        if (first.p == 0.0 && row_is_plain(plo, phi, pm, r, n, d)) {
            // every point's product is 0 (an empty piece of a split interval)
            pout[r] = 0.0;
            continue;
        }
        long double total = 0.0L;
        for (R_xlen_t k = 0; k < N; k++) {
            y[0] = point_value(first, pw[k], pc[k]);
            double f = first.p;
            for (int i = 1; i < d; i++) {
                double shift = pm[r + i * n];
                for (int j = 0; j < i; j++) {
                    const double lij = pL[i + j * d];
                    if (lij != 0.0) shift = shift + rounded_product(lij, y[j]);
                }
                const bool point = i < d - 1;
                const interval e = conditional(plo[r + i * n], phi[r + i * n], shift, pL[i + i * d], point);
                f = f * e.p;
                if (point) y[i] = point_value(e, pw[k + i * N], pc[k + i * N]);
            }
            total += rounded_product(f, pweight[k]);
        }
        pout[r] = (double) total;
    }
    UNPROTECT(1);
    return out;
}
