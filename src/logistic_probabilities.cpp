/*
 *  Category probabilities of the logistic link.
 *
 *  For observation i in category y_i of K, with cut = (-Inf, tau_1, ...,
 *  tau_{K-1}, Inf), the probability of its category under a standard
 *  logistic residual given its linear predictor eta_i:
 *    P(lo < e <= hi),  lo = cut[y_i - 1] - eta_i,  hi = cut[y_i] - eta_i,
 *  with F(x) = Rf_plogis(x, 0, 1, 1, 0) (R's plogis), as F(hi) - F(lo), or
 *  in the upper tail as F(-lo) - F(-hi) when lo > 0, where the difference
 *  is accurate.  No random numbers.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rmath.h>

#include "quillomarex.h"

namespace {

double logistic_cdf(const double x)
{
    return Rf_plogis(x, 0.0, 1.0, 1, 0);
}

} /* namespace */

extern "C" {

/*  logistic_category_prob_(prob, y, cut, eta, n, k): prob[i] for i < n as
 *  above, cut of length k + 1 (k categories); a code y_i outside 1..k gives
 *  NaN. */
void logistic_category_prob_(double *prob, const int *y, const double *cut,
                             const double *eta, const int *n, const int *k)
{
    const int nobs = *n;
    const int categories = *k;
    for (int i = 0; i < nobs; ++i) {
        const int code = y[i];
        if (code < 1 || code > categories) {
            prob[i] = R_NaN;
            continue;
        }
        const double lo = cut[code - 1] - eta[i];
        const double hi = cut[code] - eta[i];
        prob[i] = lo > 0 ? logistic_cdf(-lo) - logistic_cdf(-hi)
                         : logistic_cdf(hi) - logistic_cdf(lo);
    }
}

} /* extern "C" */
