/*
 *  Mixing variances of the logistic link.
 *
 *  The logistic distribution is a scale mixture of normals: e ~ N(0, lambda)
 *  with lambda = (2 psi)^2 and psi Kolmogorov-Smirnov distributed, so the
 *  prior density of lambda is
 *    pi(lambda) = sum_{k >= 1} (-1)^(k+1) k^2 exp(-k^2 lambda / 2),
 *  and given a residual r the mixing variance has the full conditional
 *    p(lambda | r)  propto  lambda^(-1/2) exp(-r^2 / (2 lambda)) pi(lambda).
 *  It is drawn exactly by rejection from the GIG(1/2, 1, r^2 + s) proposal
 *  lambda^(-1/2) exp(-(lambda + (r^2 + s) / lambda) / 2), s >= 0, whose
 *  ratio to the target is a(lambda) exp(s / (2 lambda)) with
 *  a(lambda) = pi(lambda) exp(lambda / 2) <= 1.  That ratio is bounded by
 *  M(s) (M(0) = 1): a proposal is taken when U M(s) exp(-s / (2 lambda)) <
 *  a(lambda).  The shift s keeps proposals away from lambda near 0, where
 *  pi(lambda) vanishes: with s = 0 a residual near 0 needs 4 proposals on
 *  average, with the shift of its residual's band about 1.2 (the band
 *  table below, s about the best for each band).  a(lambda) is never
 *  evaluated: partial sums of one of two series bracket it from below and
 *  above, alternately, and the scaled uniform is compared with the bounds
 *  until one of them decides.
 *
 *  The arithmetic is fixed to the last bit, so that the plain-R model of
 *  this routine gives identical doubles: every power is one exp() call
 *  (never pow()), every product that is then added or subtracted goes
 *  through rounded_product(), and sums accumulate one term at a time in
 *  double.  The one constant with a logarithm in it is a double literal,
 *  so that no compile-time evaluation can differ from R's.
 */
#include <cmath>
#define R_NO_REMAP
#include <R.h>
#include <Rmath.h>
#include <R_ext/Random.h>

#include "quillomarex.h"
#include "rounding.h"

namespace {

/* The series decide within a few terms; the cap only guards against a
   comparison that never settles, and then the current bound decides. */
enum { MAX_TERMS = 1000 };

/* The proposal's shift s by band of |r|: the residuals below
   SHIFT_BAND_UPPER[b] (and not below an earlier band) take SHIFT[b], with
   SHIFT_BOUND[b] >= sup over lambda of a(lambda) exp(s / (2 lambda)) (the
   supremum computed to 1e-12 and rounded up in the eighth decimal).
   Residuals above the last band take s = 0, bound 1. */
enum { SHIFT_BANDS = 6 };
const double SHIFT_BAND_UPPER[SHIFT_BANDS] = {1.25, 1.75, 2.25, 2.75, 3.25, 4.5};
const double SHIFT[SHIFT_BANDS] = {3.0, 2.5, 2.0, 1.5, 1.0, 0.5};
const double SHIFT_BOUND[SHIFT_BANDS] = {1.70286630, 1.50715680, 1.35229631,
                                         1.22891650, 1.13071595, 1.05395378};

/* a(lambda) for lambda > 4/3 from
     a(lambda) = sum_{k >= 1} (-1)^(k+1) k^2 X^(k^2 - 1),  X = exp(-lambda/2),
   whose terms decrease there, so the partial sums alternate around it. */
bool accept_right(const double lambda, const double u)
{
    const double half = lambda * 0.5;
    double z = 1.0;
    int j = 1;
    while (j < MAX_TERMS) {
        double k = j + 1.0;
        double k2 = rounded_product(k, k);
        z = z - rounded_product(k2, std::exp(-((k2 - 1.0) * half)));
        if (z > u) return true;
        j += 1;
        k = j + 1.0;
        k2 = rounded_product(k, k);
        z = z + rounded_product(k2, std::exp(-((k2 - 1.0) * half)));
        if (z < u) return false;
        j += 1;
    }
    return z > u;
}

/* a(lambda) for lambda <= 4/3 from the theta-function form of the density,
     a(lambda) = exp(H) sum_{k >= 1} ((2k-1)^2 - K) X^((2k-1)^2 - 1),
     H = 0.5 log 2 + 2.5 log pi - 2.5 log lambda - pi^2/(2 lambda)
         + lambda/2,
     K = lambda / pi^2,  X = exp(-pi^2 / (2 lambda)).
   Each term is split into its (2k-1)^2 X^m and -K X^m parts.  With K < 1
   every term is positive, so the sum up to a -K part is a lower bound;
   adding the next (2k+1)^2 X^m part overshoots, because the -K part that
   follows outweighs all later terms (X <= exp(-3.7)).  The comparison is
   made on the log scale, with log U. */
bool accept_left(const double lambda, const double u)
{
    /* 0.5 log 2 + 2.5 log pi, and pi^2 as the double product M_PI * M_PI */
    const double LEFT_LOG_CONSTANT = 3.208398304903473;
    const double PI_SQUARED = M_PI * M_PI;
    const double c = PI_SQUARED / (2.0 * lambda);
    const double h = LEFT_LOG_CONSTANT - rounded_product(2.5, std::log(lambda))
                     - c + rounded_product(0.5, lambda);
    /* lambda so small that pi^2 / (2 lambda) is infinite (or lambda = 0):
       a(lambda) is 0 to double precision */
    if (!(h > -INFINITY)) return false;
    const double log_u = std::log(u);
    const double kappa = lambda / PI_SQUARED;
    double z = 1.0;
    int j = 1;
    while (j < MAX_TERMS) {
        /* j is odd here: the -K X^(j^2 - 1) part of the term with 2k-1 = j */
        const double odd = j;
        const double odd2 = rounded_product(odd, odd);
        z = z - rounded_product(kappa, std::exp(-((odd2 - 1.0) * c)));
        if (h + std::log(z) > log_u) return true;
        j += 1;
        const double k = j + 1.0;
        const double k2 = rounded_product(k, k);
        z = z + rounded_product(k2, std::exp(-((k2 - 1.0) * c)));
        if (h + std::log(z) < log_u) return false;
        j += 1;
    }
    return h + std::log(z) > log_u;
}

} /* namespace */

extern "C" {

/*  logistic_mixing_(weight, z, eta, n): for each observation in index order,
 *  with R = |z[i] - eta[i]|, one exact draw of lambda from p(lambda | r) and
 *  weight[i] = 1 / lambda, the residual precision.  The band of R gives the
 *  shift s and its bound M (s = 0, M = 1 beyond the bands), and
 *  B = sqrt(R R + s) (B = R when s = 0).  Each proposal draws, in this
 *  order:
 *    y = norm_rand()^2  and, with q = sqrt(y (4B + y)),
 *      Y = 4 B y / (q + y)^2;
 *    u = unif_rand():  lambda = (q + y)^2 / (4 y) if u <= 1 / (1 + Y),
 *      else lambda = B Y   (lambda = B when y == 0);
 *    U = unif_rand():  with V = U M exp(-s / (2 lambda)) (V = U when s = 0),
 *      accepted when V < a(lambda) (right series for lambda > 4/3, left
 *      series otherwise), else the next proposal.
 *  The proposal never divides by B.  A residual that is not a number, or
 *  whose magnitude exceeds 1e300, draws nothing and gets weight 1 / R
 *  (NaN, 0, or the limit of the conditional).  One bracket around the
 *  whole call, also for n <= 0.
 */
void logistic_mixing_(double *weight, const double *z, const double *eta,
                      const int *n)
{
    /* below this the right series' terms no longer shrink fast enough */
    const double SERIES_SWITCH = 4.0 / 3.0;
    /* beyond this |r| the proposal's arithmetic could overflow; the
       conditional's relative spread there (about |r|^(-1/2)) is far below
       one unit in the last place, so lambda = |r| is the draw */
    const double LARGEST_RESIDUAL = 1e300;
    GetRNGstate();
    const int nobs = *n;
    for (int i = 0; i < nobs; ++i) {
        const double big_r = std::fabs(z[i] - eta[i]);
        if (!(big_r <= LARGEST_RESIDUAL)) {
            weight[i] = 1.0 / big_r;
            continue;
        }
        int band = 0;
        while (band < SHIFT_BANDS && !(big_r < SHIFT_BAND_UPPER[band])) ++band;
        const bool shifted = band < SHIFT_BANDS;
        const double shift = shifted ? SHIFT[band] : 0.0;
        const double bound = shifted ? SHIFT_BOUND[band] : 1.0;
        const double big_b =
            shifted ? std::sqrt(rounded_product(big_r, big_r) + shift) : big_r;
        double lambda;
        for (;;) {
            const double x = norm_rand();
            const double y = x * x;
            const double u = unif_rand();
            if (y == 0.0) {
                lambda = big_b;
            } else {
                const double s =
                    std::sqrt(y * (rounded_product(4.0, big_b) + y));
                const double d = s + y;
                const double d2 = d * d;
                const double ratio = 4.0 * big_b * y / d2;
                if (u <= 1.0 / (1.0 + ratio))
                    lambda = d2 / (4.0 * y);
                else
                    lambda = big_b * ratio;
            }
            double accept = unif_rand();
            if (shifted)
                accept = accept * bound * std::exp(-shift / (2.0 * lambda));
            const bool taken = lambda > SERIES_SWITCH
                                   ? accept_right(lambda, accept)
                                   : accept_left(lambda, accept);
            if (taken) break;
        }
        weight[i] = 1.0 / lambda;
    }
    PutRNGstate();
}

} /* extern "C" */
