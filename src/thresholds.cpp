/*
 *  Threshold proposal from truncated normals.
 *
 *  taunN(tau_new, tau, sd_prop, ncat) moves K = ncat - 2 entries,
 *  taunt(tau_new, tau, sd_prop, ncat) moves K = ncat - 1 entries; taunt
 *  given m does exactly what taunN does given m + 1.
 *
 *  For k = 1, ..., K in increasing order, with F(x) = F(x; tau[k], sd_prop):
 *    lo = tau_new[k-1]  (the caller's entry 0, then the value just proposed)
 *    hi = tau[k+1]      (the current entry above)
 *    a = F(lo), b = F(hi), then one uniform u,
 *    p = (b - a) * u + a   (product rounded before the addition),
 *    tau_new[k] = Q(p; tau[k], sd_prop).
 *  tau_new[0] is read and never written; entries above K are untouched;
 *  tau[0] is never read.  Exactly K uniforms are drawn, and the generator
 *  bracket is opened and closed once, also when K < 1.
 *
 *  tau and tau_new may be the same vector: each step reads tau[k] and
 *  tau[k+1] before it writes entry k, and the only written entry a later
 *  step reads is its lower limit, which is meant to be the new value.
 */
#include <cmath>
#define R_NO_REMAP
#include <R.h>
#include <Rmath.h>
#include <R_ext/Random.h>

#include "quillomarex.h"
#include "rounding.h"

namespace {

void propose_thresholds(double *tau_new, const double *tau,
                        const double *sd_prop, const int moved)
{
    GetRNGstate();
    for (int k = 1; k <= moved; ++k) {
        const double sd = *sd_prop;
        const double centre = tau[k];
        const double lo = tau_new[k - 1];
        const double hi = tau[k + 1];
        const double a = Rf_pnorm5(lo, centre, sd, 1, 0);
        const double b = Rf_pnorm5(hi, centre, sd, 1, 0);
        const double u = Rf_runif(0.0, 1.0);
        const double p = rounded_product(b - a, u) + a;
        tau_new[k] = Rf_qnorm5(p, centre, sd, 1, 0);
    }
    PutRNGstate();
}

} // namespace

extern "C" {

void taunN(double *tau_new, const double *tau, const double *sd_prop,
           const int *ncat)
{
    propose_thresholds(tau_new, tau, sd_prop, *ncat - 2);
}

void taunt(double *tau_new, const double *tau, const double *sd_prop,
           const int *ncat)
{
    propose_thresholds(tau_new, tau, sd_prop, *ncat - 1);
}

} /* extern "C" */
