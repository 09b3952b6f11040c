/*
 *  Boxes of two standard normals of correlation r as sums of their four
 *  upper orthants (bivariate_box() of R/bivariate-box.R, which it stands
 *  in for and whose doubles it gives: tests compare them with identical()).
 *  The orthants follow the refinement of Drezner and Wesolowsky's method
 *  for double precision (Genz 2004): a Gauss-Legendre rule over the
 *  correlation for |r| < 0.925, the expansion about |r| = 1 with its
 *  remainder by the rule above.  The rule's node values that depend on r
 *  alone come from R (bivariate_rule()); here each row's orthants cost one
 *  or two exponentials per node.  Nothing is allocated but the result,
 *  nothing is kept between calls and no random numbers are drawn.
 */
#include <cmath>
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include "call_checks.h"

namespace {

struct orthant_rule {
    double r;
    bool high;
    double par;  // asin(r) for |r| < 0.925, (1 - r)(1 + r) above
    const double *w, *sn, *xs, *rs;
    R_xlen_t m;
};

inline double phi(double x) { return Rf_pnorm5(x, 0.0, 1.0, 1, 0); }

inline double clamp01(double p) { return p < 0.0 ? 0.0 : (p > 1.0 ? 1.0 : p); }

/* P(X > h, Y > k), h and k finite. */
double upper(double h, double k, const orthant_rule &q)
{
    if (!q.high) {
        const double hk = h * k;
        const double hs = (h * h + k * k) / 2.0;
        double bvn = 0.0;
        for (R_xlen_t j = 0; j < q.m; j++) {
            const double sn = q.sn[j];
            bvn = bvn + q.w[j] * std::exp((sn * hk - hs) / (1.0 - sn * sn));
        }
        bvn = bvn * q.par / (2.0 * M_PI) + phi(-h) * phi(-k);
        return clamp01(bvn);
    }
    if (q.r < 0.0) k = -k;
    const double hk = h * k;
    double bvn = 0.0;
    if (std::fabs(q.r) < 1.0) {
        const double as = q.par;
        const double a = std::sqrt(as);
        const double bs = (h - k) * (h - k);
        const double c = (4.0 - hk) / 8.0;
        const double d = (12.0 - hk) / 16.0;
        double asr = -(bs / as + hk) / 2.0;
        if (asr > -100.0) {
            bvn = a * std::exp(asr) * (1.0 - c * (bs - as) * (1.0 - d * bs / 5.0) / 3.0 + c * d * as * as / 5.0);
        }
        if (hk > -100.0) {
            const double b = std::sqrt(bs);
            const double tail = std::exp(-hk / 2.0) * (std::sqrt(2.0 * M_PI) * phi(-b / a)) * b *
                (1.0 - c * bs * (1.0 - d * bs / 5.0) / 3.0);
            bvn = bvn - tail;
        }
        for (R_xlen_t j = 0; j < q.m; j++) {
            const double xs = q.xs[j];
            const double rs = q.rs[j];
            asr = -(bs / xs + hk) / 2.0;
            if (asr > -100.0) {
                const double sp = 1.0 + c * xs * (1.0 + d * xs);
                const double ep = std::exp(-hk * (1.0 - rs) / (2.0 * (1.0 + rs))) / rs;
                bvn = bvn + a * q.w[j] * std::exp(asr) * (ep - sp);
            }
        }
        bvn = -bvn / (2.0 * M_PI);
    }
    if (q.r > 0.0) {
        bvn = bvn + phi(-(h > k ? h : k));
    } else {
        const double diff = phi(-h) - phi(-k);
        bvn = -bvn + (diff > 0.0 ? diff : 0.0);
    }
    return clamp01(bvn);
}

/* The orthant with infinite bounds taken apart; NaN for NaN bounds. */
double orthant(double h, double k, const orthant_rule &q)
{
    if (std::isnan(h) || std::isnan(k)) return R_NaN;
    const bool lower_h = h == R_NegInf, lower_k = k == R_NegInf;
    if (lower_h && lower_k) return 1.0;
    if (lower_h && std::isfinite(k)) return phi(-k);
    if (lower_k && std::isfinite(h)) return phi(-h);
    if (std::isfinite(h) && std::isfinite(k)) return upper(h, k, q);
    return 0.0;
}

}  // namespace

extern "C" SEXP bivariate_box_call(SEXP a1, SEXP b1, SEXP a2, SEXP b2, SEXP r, SEXP high, SEXP par,
                                   SEXP w, SEXP sn, SEXP xs, SEXP rs)
{
    using namespace call_checks;
    need_type(a1, REALSXP, "a1");
    need_type(b1, REALSXP, "b1");
    need_type(a2, REALSXP, "a2");
    need_type(b2, REALSXP, "b2");
    need_type(r, REALSXP, "r");
    need_type(high, LGLSXP, "high");
    need_type(par, REALSXP, "par");
    need_type(w, REALSXP, "w");
    need_type(sn, REALSXP, "sn");
    need_type(xs, REALSXP, "xs");
    need_type(rs, REALSXP, "rs");
    const R_xlen_t n = XLENGTH(a1);
    need_length(b1, n, "b1", "one per row");
    need_length(a2, n, "a2", "one per row");
    need_length(b2, n, "b2", "one per row");
    need_length(r, 1, "r", "one correlation");
    need_length(high, 1, "high", "one flag");
    orthant_rule q;
    q.r = REAL(r)[0];
    q.high = LOGICAL(high)[0] == TRUE;
    q.m = XLENGTH(w);
    const bool unit = q.high && !(std::fabs(q.r) < 1.0);
    need_length(par, unit ? 0 : 1, "par", "asin(r), or (1 - r)(1 + r) for |r| >= 0.925");
    need_length(sn, q.high ? 0 : q.m, "sn", "one per node below |r| = 0.925");
    need_length(xs, q.high && !unit ? q.m : 0, "xs", "one per node from |r| = 0.925");
    need_length(rs, q.high && !unit ? q.m : 0, "rs", "one per node from |r| = 0.925");
    q.par = unit ? 0.0 : REAL(par)[0];
    q.w = REAL(w);
    q.sn = REAL(sn);
    q.xs = REAL(xs);
    q.rs = REAL(rs);
    const double *pa1 = REAL(a1), *pb1 = REAL(b1), *pa2 = REAL(a2), *pb2 = REAL(b2);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    double *pout = REAL(out);
    for (R_xlen_t i = 0; i < n; i++) {
        const double p = orthant(pa1[i], pa2[i], q) - orthant(pa1[i], pb2[i], q) -
            orthant(pb1[i], pa2[i], q) + orthant(pb1[i], pb2[i], q);
        pout[i] = p < 0.0 ? 0.0 : p;
    }
    UNPROTECT(1);
    return out;
}
