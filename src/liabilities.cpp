/*
 *  Liability draw, category probabilities and truncation terms.
 *
 *  Notation: Phi(x) = Rf_pnorm5(x, 0, 1, 1, 0), F(x; mu, s) =
 *  Rf_pnorm5(x, mu, s, 1, 0), Q(p; mu, s) = Rf_qnorm5(p, mu, s, 1, 0),
 *  U = Rf_runif(0, 1).  Only lower-tail values are used; the highest
 *  category's probability is 1 - Phi(.).  Every argument of Phi is formed
 *  as a difference first and then divided by the standard deviation.
 *
 *  Thresholds: tau[0..ncat-2].  The lowest category (bottom_code) lies below
 *  tau[0], middle category k (codes[k], 1 <= k <= ncat-2) between tau[k-1]
 *  and tau[k], the highest (top_code) above tau[ncat-2].  An observation's
 *  code is tested against top_code, then bottom_code, then codes[1] to
 *  codes[ncat-2]; the last matching middle position decides.  Codes are
 *  only compared for equality.  An observation that matches nothing keeps
 *  whatever the caller left in its outputs.
 */
#include <cmath>
#include <cstring>
#include <cstdint>
#define R_NO_REMAP
#include <R.h>
#include <Rmath.h>
#include <R_ext/Random.h>

#include "quillomarex.h"
#include "rounding.h"

namespace {

const int NO_CATEGORY = -1;

/* Category index of code c: ncat-1 for top_code, 0 for bottom_code, the last
   matching middle position otherwise, NO_CATEGORY when nothing matches.
   Every middle position that matches would be processed with the same
   inputs by deterministic functions, so the last one alone decides. */
inline int category_of(const int c, const int *codes, const int top_code,
                       const int bottom_code, const int ncat)
{
    if (c == top_code) return ncat - 1;
    if (c == bottom_code) return 0;
    int found = NO_CATEGORY;
    for (int k = 1; k <= ncat - 2; ++k)
        if (codes[k] == c) found = k;
    return found;
}

inline double phi_standardized(const double t, const double mu, const double s)
{
    return Rf_pnorm5((t - mu) / s, 0.0, 1.0, 1, 0);
}

/* F(t; mu, s) and Phi((t - mu) / s).  Rf_pnorm5(t, mu, s) first forms
   (t - mu) / s and then evaluates the standard normal at it, so for a finite
   mu, a finite s > 0 and a t that is not NaN the two values are the same
   double and one evaluation serves both ('shared').  Outside that domain
   (NaN, infinite or non-positive scale, infinite mean) both are evaluated
   as written, so the results never depend on the shortcut. */
inline void cdf_and_phi(const double t, const double mu, const double s,
                        const bool shared, double *F, double *Phi)
{
    if (shared && !ISNAN(t)) {
        *F = *Phi = phi_standardized(t, mu, s);
    } else {
        *F = Rf_pnorm5(t, mu, s, 1, 0);
        *Phi = phi_standardized(t, mu, s);
    }
}

/* One pass of the liability draw.  sd[i * sd_step] is the standard
   deviation of observation i (sd_step 0: one value for all).  Threshold k
   of observation i is tau[i * tau_row + k * tau_col]: tau_row 0 for
   thresholds shared by all observations, tau_row ncat - 1 for a
   (ncat - 1) x n column-major matrix with a column of thresholds per
   observation; tau_col is 1 for both. */
void draw_liabilities(const int *y, double *z, const int *codes,
                      const int top_code, const int bottom_code,
                      const int ncat, const int nobs, double *prob,
                      const double *eta, const double *tau_all,
                      const std::ptrdiff_t tau_row, const std::ptrdiff_t tau_col,
                      const double *sd, const int sd_step, double *loglik)
{
    GetRNGstate();
    double total = 0.0;
    for (int i = 0; i < nobs; ++i) {
        const double u = Rf_runif(0.0, 1.0);
        const int k = category_of(y[i], codes, top_code, bottom_code, ncat);
        if (k != NO_CATEGORY) {
            const double *tau = tau_all + static_cast<std::ptrdiff_t>(i) * tau_row;
            const double mu = eta[i];
            const double s = sd[static_cast<std::ptrdiff_t>(i) * sd_step];
            const bool shared = R_FINITE(mu) && R_FINITE(s) && s > 0.0;
            double p, pr;
            if (k == ncat - 1) {
                double F, Phi;
                cdf_and_phi(tau[(ncat - 2) * tau_col], mu, s, shared, &F, &Phi);
                p = F + rounded_product(u, 1.0 - F);
                pr = 1.0 - Phi;
            } else if (k == 0) {
                double F, Phi;
                cdf_and_phi(tau[0], mu, s, shared, &F, &Phi);
                p = u * F;
                pr = Phi;
            } else {
                double Flo, Philo, Fhi, Phihi;
                cdf_and_phi(tau[(k - 1) * tau_col], mu, s, shared, &Flo, &Philo);
                cdf_and_phi(tau[k * tau_col], mu, s, shared, &Fhi, &Phihi);
                p = Flo + rounded_product(u, Fhi - Flo);
                pr = Phihi - Philo;
            }
            z[i] = Rf_qnorm5(p, mu, s, 1, 0);
            prob[i] = pr;
        }
        total += std::log(prob[i]);
    }
    *loglik = total;
    PutRNGstate();
}

inline bool same_bits(const double a, const double b)
{
    std::uint64_t ia, ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    return ia == ib;
}

/* Phi of a standardized threshold: the difference alone under unit scale,
   the difference divided by s otherwise. */
template <bool scaled>
inline double phi_at(const double t, const double mu, const double s)
{
    return scaled ? phi_standardized(t, mu, s)
                  : Rf_pnorm5(t - mu, 0.0, 1.0, 1, 0);
}

/* Phi at t under the first set, and at t_new under the second; a threshold
   that both sets hold with the same bits is evaluated once. */
template <bool scaled>
inline void phi_pair(const double t, const double t_new, const double mu,
                     const double s, double *Phi, double *Phi_new)
{
    *Phi = phi_at<scaled>(t, mu, s);
    *Phi_new = same_bits(t, t_new) ? *Phi : phi_at<scaled>(t_new, mu, s);
}

template <bool scaled>
void two_set_probabilities(const int *y, double *prob, double *prob_new,
                           const int *codes, const int top_code,
                           const int bottom_code, const int ncat,
                           const int nobs, const double *eta,
                           const double *tau, const double *tau_new,
                           const double *scale)
{
    for (int i = 0; i < nobs; ++i) {
        const int k = category_of(y[i], codes, top_code, bottom_code, ncat);
        if (k == NO_CATEGORY) continue;
        const double mu = eta[i];
        const double s = scaled ? scale[i] : 1.0;
        if (k == ncat - 1) {
            double P, Pn;
            phi_pair<scaled>(tau[ncat - 2], tau_new[ncat - 2], mu, s, &P, &Pn);
            prob[i] = 1.0 - P;
            prob_new[i] = 1.0 - Pn;
        } else if (k == 0) {
            double P, Pn;
            phi_pair<scaled>(tau[0], tau_new[0], mu, s, &P, &Pn);
            prob[i] = P;
            prob_new[i] = Pn;
        } else {
            double Phi_hi, Pn_hi, Phi_lo, Pn_lo;
            phi_pair<scaled>(tau[k], tau_new[k], mu, s, &Phi_hi, &Pn_hi);
            phi_pair<scaled>(tau[k - 1], tau_new[k - 1], mu, s, &Phi_lo, &Pn_lo);
            prob[i] = Phi_hi - Phi_lo;
            prob_new[i] = Pn_hi - Pn_lo;
        }
    }
}

/* Four bounds per moved threshold k = j + 1 (row j), column by column:
     0: Phi((tau[k+1] - tau[k]) / sd)          upper end, forward move
     1: Phi((tau_new[k-1] - tau[k]) / sd)      lower end, forward move
     2: Phi((tau_new[k+1] - tau_new[k]) / sd)  upper end, reverse move
     3: Phi((tau[k-1] - tau_new[k]) / sd)      lower end, reverse move
   The table is column-major with leading dimension nthr. */
void truncation_terms(const double *tau, const double *tau_new,
                      const double *sd_prop, double *out, const int *count)
{
    const int nthr = *count;
    if (nthr <= 0) return;
    const double sd = *sd_prop;
    double *col0 = out;
    double *col1 = out + nthr;
    double *col2 = out + 2 * static_cast<std::ptrdiff_t>(nthr);
    double *col3 = out + 3 * static_cast<std::ptrdiff_t>(nthr);
    for (int j = 0; j < nthr; ++j)
        col0[j] = phi_standardized(tau[j + 2], tau[j + 1], sd);
    for (int j = 0; j < nthr; ++j)
        col1[j] = phi_standardized(tau_new[j], tau[j + 1], sd);
    for (int j = 0; j < nthr; ++j)
        col2[j] = phi_standardized(tau_new[j + 2], tau_new[j + 1], sd);
    for (int j = 0; j < nthr; ++j)
        col3[j] = phi_standardized(tau[j], tau_new[j + 1], sd);
}

} // namespace

extern "C" {

/*  acumN / acumt: draw every liability from the normal with mean eta[i] and
 *  standard deviation s_i truncated to the interval of the observed
 *  category, by inversion with one uniform per observation, and return the
 *  probability of each observed category and the log-likelihood.
 *
 *    s_i = sqrt(*sigma2) in acumN, scale[i] in acumt.
 *
 *  Per observation, in index order: U is drawn first (also for a code that
 *  matches nothing), then the category is found and
 *    highest: p = F(tau[K-2]) + U * (1 - F(tau[K-2])),  prob = 1 - Phi(.)
 *    lowest:  p = U * F(tau[0]),                        prob = Phi(.)
 *    middle:  p = F(tau[k-1]) + U * (F(tau[k]) - F(tau[k-1])),
 *             prob = Phi(tau[k]) - Phi(tau[k-1])  (standardized)
 *  with z[i] = Q(p; eta[i], s_i), p unclamped, each product rounded before
 *  the addition.  loglik is set to the sum of log(prob[i]) in index order.
 *  A call advances R's stream by exactly n uniforms and opens and closes
 *  the generator bracket once, also for n <= 0.
 */
void acumN(const int *y, double *z, const int *codes, const int *top_code,
           const int *bottom_code, const int *ncat, const int *n, double *prob,
           const double *eta, const double *tau, const double *sigma2,
           double *loglik)
{
    const double sd = std::sqrt(*sigma2);
    draw_liabilities(y, z, codes, *top_code, *bottom_code, *ncat, *n, prob,
                     eta, tau, 0, 1, &sd, 0, loglik);
}

void acumt(const int *y, double *z, const int *codes, const int *top_code,
           const int *bottom_code, const int *ncat, const int *n, double *prob,
           const double *eta, const double *tau, const double *scale,
           double *loglik)
{
    draw_liabilities(y, z, codes, *top_code, *bottom_code, *ncat, *n, prob,
                     eta, tau, 0, 1, scale, 1, loglik);
}

/*  probtauN / probtaut: probability of each observation's category under
 *  the thresholds tau (into prob) and tau_new (into prob_new), with unit
 *  standard deviation (probtauN: Phi(t - eta[i])) or scale[i] (probtaut:
 *  Phi((t - eta[i]) / scale[i])).  No draw, no generator bracket.
 */
void probtauN(const int *y, double *prob, double *prob_new, const int *codes,
              const int *top_code, const int *bottom_code, const int *ncat,
              const int *n, const double *eta, const double *tau,
              const double *tau_new)
{
    two_set_probabilities<false>(y, prob, prob_new, codes, *top_code,
                                 *bottom_code, *ncat, *n, eta, tau, tau_new,
                                 nullptr);
}

void probtaut(const int *y, double *prob, double *prob_new, const int *codes,
              const int *top_code, const int *bottom_code, const int *ncat,
              const int *n, const double *eta, const double *tau,
              const double *tau_new, const double *scale)
{
    two_set_probabilities<true>(y, prob, prob_new, codes, *top_code,
                                *bottom_code, *ncat, *n, eta, tau, tau_new,
                                scale);
}

/*  calcpN / calcpt (one routine under two names): the nthr x 4 table of
 *  distribution values that bound the truncation intervals of a threshold
 *  proposal and of its reverse move.  tau and tau_new have nthr + 2 entries;
 *  nthr <= 0 reads and writes nothing.  No draw, no generator bracket.
 */
void calcpN(const double *tau, const double *tau_new, const double *sd_prop,
            double *trunc_cdf, const int *nthr)
{
    truncation_terms(tau, tau_new, sd_prop, trunc_cdf, nthr);
}

void calcpt(const double *tau, const double *tau_new, const double *sd_prop,
            double *trunc_cdf, const int *nthr)
{
    truncation_terms(tau, tau_new, sd_prop, trunc_cdf, nthr);
}

} /* extern "C" */

/* The package's own liability helper beside the kernels above, for the
 * nominal thresholds of R/nominal-scale.R. */
extern "C" {

/*  row_threshold_liabilities: the liability draw of acumt with thresholds
 *  of their own for every observation, as nominal (category-specific)
 *  effects give them:
 *  tau is the (ncat - 1) x n column-major matrix whose column i holds the
 *  thresholds of observation i, increasing down the column (contiguous, so
 *  that an observation's thresholds are read together).  Arguments,
 *  category tests, draws (one uniform per observation, in index order) and
 *  the log-likelihood's accumulation are those of acumt, so with every row
 *  of tau equal to one threshold vector it gives what acumt gives. */
void row_threshold_liabilities(const int *y, double *z, const int *codes,
                               const int *top_code, const int *bottom_code,
                               const int *ncat, const int *n, double *prob,
                               const double *eta, const double *tau,
                               const double *scale, double *loglik)
{
    draw_liabilities(y, z, codes, *top_code, *bottom_code, *ncat, *n, prob,
                     eta, tau, *ncat - 1, 1, scale, 1, loglik);
}

} /* extern "C" */
