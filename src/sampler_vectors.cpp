/*
 *  The sampler's vector work around the kernels: the stretch moves' sums
 *  and write-back of the liabilities, the random terms' residual sums by
 *  level, the update of the linear predictor after a term's effects
 *  change, and the weighted residual sum of squares.  Each routine does in
 *  one pass over the observations what R does through several n-length
 *  temporaries, and gives the doubles of the R expression it stands in for
 *  (tests compare them with identical()): the same separately rounded
 *  products and, where R sums with sum() or cumsum(), the same long double
 *  accumulation rounded to double where R rounds.  Nothing is allocated,
 *  nothing is kept between calls and no random numbers are drawn.
 *
 *  Observation and level indices come from R, 1-based.  A residual weight
 *  is either one for all observations (w_len 1) or one per observation.
 *
 *  The routines are reached through .Call by the entry points at the end,
 *  which read R's vectors where they lie and allocate only the result:
 *  .C would copy every n-length argument in and out, which cost more than
 *  the sums themselves.
 */
#include <cfloat>
#include <climits>
#include <cmath>
#define R_NO_REMAP
#define USE_FC_LEN_T
#include <R.h>
#include <Rinternals.h>
#include <R_ext/BLAS.h>
#include <Rmath.h>
#ifndef FCONE
#define FCONE
#endif

#include "call_checks.h"
#include "rounding.h"

namespace {

inline double weight_at(const double *w, int w_len, int i)
{
    return w_len == 1 ? w[0] : w[i];
}

/* The relative position in (tau[c-1], tau[c]] (1-based c as R indexes tau)
   of a liability of middle category c: (z - lower) / (tau[c] - lower). */
inline double relative_position(double z, const double *tau, int c)
{
    const double lower = tau[c - 2];
    return (z - lower) / (tau[c - 1] - lower);
}

}  // namespace

/*  stretch_sums_(z, eta, tau, w, w_len, middle_index, middle_category,
 *                n_middle, middle_ends, n_segments, top_index, n_top, top,
 *                sums, top_sums):
 *  the sums of the threshold stretch over the middle categories'
 *  observations (middle_index, ordered by category; middle_ends the
 *  cumulative counts that end each category's run), with r the relative
 *  position of each liability z under tau and e = eta at the observation:
 *    column 0  S(w)       (a weight per observation; 0 with one weight)
 *    column 1  S(w r)
 *    column 2  S(w r r)
 *    column 3  S(w r e)
 *    column 4  S(w e)     (S(e) with one weight, which R multiplies by it)
 *  where S(v) is the category's entry of diff(c(0, cumsum(v)[ends])): a
 *  running long double sum over all middle observations, rounded at each
 *  category's end, differences taken in double.  `sums` is n_segments x 5
 *  by columns.  Products are those of R's vectors: w r = (w * r), w r r =
 *  (w r) * r, w r e = (w r) * e, w e = w * e.
 *  top_sums: sum of the top category's weights and of w (d - eta), d = z -
 *  tau[top] (1-based), each as R's sum() adds them.
 */
static void stretch_sums_(const double *z, const double *eta, const double *tau, const double *w,
                   const int *w_len, const int *middle_index, const int *middle_category,
                   const int *n_middle, const int *middle_ends, const int *n_segments,
                   const int *top_index, const int *n_top, const int *top, double *sums,
                   double *top_sums)
{
    const int wl = *w_len;
    const int ns = *n_segments;
    long double run[5] = {0.0L, 0.0L, 0.0L, 0.0L, 0.0L};
    double previous[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    int k = 0;
    for (int s = 0; s < ns; ++s) {
        const int end = middle_ends[s];
        for (; k < end && k < *n_middle; ++k) {
            const int i = middle_index[k] - 1;
            const double r = relative_position(z[i], tau, middle_category[k]);
            const double e = eta[i];
            const double wi = weight_at(w, wl, i);
            const double wr = rounded_product(wi, r);
            if (wl != 1) run[0] += wi;
            run[1] += wr;
            run[2] += rounded_product(wr, r);
            run[3] += rounded_product(wr, e);
            run[4] += wl == 1 ? e : rounded_product(wi, e);
        }
        for (int j = 0; j < 5; ++j) {
            const double at_end = (double) run[j];
            sums[s + j * ns] = at_end - previous[j];
            previous[j] = at_end;
        }
    }
    const double upper = tau[*top - 1];
    long double top_w = 0.0L, top_b = 0.0L;
    for (int k2 = 0; k2 < *n_top; ++k2) {
        const int i = top_index[k2] - 1;
        const double wi = weight_at(w, wl, i);
        top_w += wi;
        top_b += rounded_product(wi, (z[i] - upper) - eta[i]);
    }
    top_sums[0] = (double) top_w;
    top_sums[1] = (double) top_b;
}

/*  intercept_stretch_sums_(z, eta, tau, w, w_len, first_index, n_first,
 *                          second_index, n_second, out):
 *  the sums of the intercept stretch, with e = z - eta, r the relative
 *  position of a second-category liability in (tau[1], tau[2]] and
 *  w2 = w (1 - r):
 *    out[0] = sum of the lowest category's weights (0 with one weight)
 *    out[1] = sum w2 (1 - r)
 *    out[2] = sum w e over the lowest category
 *    out[3] = sum w2 e over the second category
 *  each as R's sum() adds the vector of its terms.
 */
static void intercept_stretch_sums_(const double *z, const double *eta, const double *tau,
                             const double *w, const int *w_len, const int *first_index,
                             const int *n_first, const int *second_index, const int *n_second,
                             double *out)
{
    const int wl = *w_len;
    long double s_w = 0.0L, s_we = 0.0L;
    for (int k = 0; k < *n_first; ++k) {
        const int i = first_index[k] - 1;
        const double wi = weight_at(w, wl, i);
        if (wl != 1) s_w += wi;
        s_we += rounded_product(wi, z[i] - eta[i]);
    }
    long double s_w2 = 0.0L, s_w2e = 0.0L;
    for (int k = 0; k < *n_second; ++k) {
        const int i = second_index[k] - 1;
        const double q = 1.0 - relative_position(z[i], tau, 2);
        const double w2 = rounded_product(weight_at(w, wl, i), q);
        s_w2 += rounded_product(w2, q);
        s_w2e += rounded_product(w2, z[i] - eta[i]);
    }
    out[0] = (double) s_w;
    out[1] = (double) s_w2;
    out[2] = (double) s_we;
    out[3] = (double) s_w2e;
}

/*  stretch_write_back_(z, tau_from, tau_to, middle_index, middle_category,
 *                      n_middle, top_index, n_top, top):
 *  the liabilities after a stretch, in place: a middle-category liability
 *  keeps its relative position r under tau_from, becoming lower + r (upper
 *  - lower) under tau_to; a top-category one keeps its distance d above
 *  tau_from[top], becoming tau_to[top] + d; the lowest category's stay.
 */
static void stretch_write_back_(double *z, const double *tau_from, const double *tau_to,
                         const int *middle_index, const int *middle_category,
                         const int *n_middle, const int *top_index, const int *n_top,
                         const int *top)
{
    for (int k = 0; k < *n_middle; ++k) {
        const int i = middle_index[k] - 1;
        const int c = middle_category[k];
        const double r = relative_position(z[i], tau_from, c);
        const double lower = tau_to[c - 2];
        z[i] = lower + rounded_product(r, tau_to[c - 1] - lower);
    }
    const double from = tau_from[*top - 1], to = tau_to[*top - 1];
    for (int k = 0; k < *n_top; ++k) {
        const int i = top_index[k] - 1;
        z[i] = to + (z[i] - from);
    }
}

/*  residual_level_sums_(z, eta, u, index, x, x_len, w, w_len, n, out,
 *                       levels):
 *  out[l - 1] = sum over the observations of level l of w x r, with r =
 *  (z - eta) + u[index] x the residual without the term, added in
 *  increasing observation order from 0 (level_sums_()); x is the term's
 *  covariate (x_len n) or 1 for an intercept (x_len 1, x[0] = 1).  The
 *  products are R's: w x = (w * x), then (w x) * r.
 */
static void residual_level_sums_(const double *z, const double *eta, const double *u,
                          const int *index, const double *x, const int *x_len,
                          const double *w, const int *w_len, const int *n, double *out,
                          const int *levels)
{
    const int nl = *levels, xl = *x_len, wl = *w_len;
    for (int l = 0; l < nl; ++l) out[l] = 0.0;
    for (int i = 0; i < *n; ++i) {
        const int l = index[i];
        if (l < 1 || l > nl) continue;
        const double xi = xl == 1 ? x[0] : x[i];
        const double r = (z[i] - eta[i]) + rounded_product(u[l - 1], xi);
        out[l - 1] += rounded_product(rounded_product(weight_at(w, wl, i), xi), r);
    }
}

/*  predictor_update_(eta, change, index, x, x_len, n): eta[i] += change[l]
 *  x[i] for each observation's level l = index[i] (1-based; every index is
 *  a level), x_len 1 for an intercept (x[0] = 1): R's eta + change[index] *
 *  x.
 */
static void predictor_update_(double *eta, const double *change, const int *index, const double *x,
                       const int *x_len, const int *n)
{
    const int xl = *x_len;
    for (int i = 0; i < *n; ++i) {
        const double xi = xl == 1 ? x[0] : x[i];
        eta[i] = eta[i] + rounded_product(change[index[i] - 1], xi);
    }
}

/*  residual_square_sum_(z, eta, w, w_len, n, out): sum of w (z - eta)^2
 *  as R's sum() adds it, each term w * ((z - eta) * (z - eta)).
 */
static void residual_square_sum_(const double *z, const double *eta, const double *w,
                          const int *w_len, const int *n, double *out)
{
    const int wl = *w_len;
    long double s = 0.0L;
    for (int i = 0; i < *n; ++i) {
        const double e = z[i] - eta[i];
        s += rounded_product(weight_at(w, wl, i), rounded_product(e, e));
    }
    *out = (double) s;
}

/*  Lower tail Phi(x) = erfc(-x / sqrt 2) / 2 and upper tail Q(x) =
 *  erfc(x / sqrt 2) / 2 of the standard normal: the C library's erfc, to a
 *  few units in the last place of the tail it gives (R's pnorm() costs
 *  about twice as much for the same digits).
 */
static inline double normal_lower(double x) { return 0.5 * std::erfc(-x * M_SQRT1_2); }
static inline double normal_upper(double x) { return 0.5 * std::erfc(x * M_SQRT1_2); }

/*  category_loglik_(y, n, tau, ncut, eta, delta, sd, sd_len): the sum over
 *  the observations of log P(category y[i]) for a liability of mean m =
 *  eta[i] + delta[i] (delta NULL for none) and sd s (sd_len 0 for 1, 1 for
 *  one sd, n for one each), with the cut points c(-Inf, tau, Inf) (1-based
 *  y as R indexes them): a = (cut[y] - m) / s, b = (cut[y + 1] - m) / s,
 *  P = Q(a) - Q(b) when a > 0 and Phi(b) - Phi(a) otherwise, the side on
 *  which the difference keeps its digits.  A P that is not above 1e-300
 *  (deep in a tail, where erfc underflows) is taken in logarithms from R's
 *  pnorm(log.p = TRUE): log Q(a) + log1p(-exp(log Q(b) - log Q(a))), or its
 *  lower-tail mirror.  The logarithm is taken of runs of P multiplied
 *  together rather than of each P: a run ends once its product falls
 *  below 1e-150, and a P not above 1e-150 is taken alone, so that no
 *  product leaves the normal doubles; the logarithms are added in a long
 *  double in observation order.  A log() per observation cost as much as
 *  both tails, and a product of at most a few hundred factors is good to
 *  about 1e-13 of the sum.  With `prob` not NULL, each P is written there
 *  (exp of its logarithm where it was taken in logarithms).
 */
static double category_loglik_(const int *y, int n, const double *tau, int ncut,
                               const double *eta, const double *delta,
                               const double *sd, int sd_len, double *prob)
{
    long double total = 0.0L;
    double run = 1.0;
    for (int i = 0; i < n; ++i) {
        const int c = y[i];
        const double m = delta ? eta[i] + delta[i] : eta[i];
        const double s = sd_len == 0 ? 1.0 : (sd_len == 1 ? sd[0] : sd[i]);
        const double a = c > 1 ? (tau[c - 2] - m) / s : R_NegInf;
        const double b = c <= ncut ? (tau[c - 1] - m) / s : R_PosInf;
        const bool upper_side = a > 0;
        double p;
        if (upper_side) {
            p = c <= ncut ? normal_upper(a) - normal_upper(b) : normal_upper(a);
        } else {
            p = c > 1 ? normal_lower(b) - normal_lower(a) : normal_lower(b);
        }
        if (p > 1e-150) {
            run *= p;
            if (run < 1e-150) {
                total += std::log(run);
                run = 1.0;
            }
            if (prob) prob[i] = p;
            continue;
        }
        double term;
        if (p > 1e-300) {
            term = std::log(p);
        } else if (upper_side) {
            const double la = Rf_pnorm5(a, 0.0, 1.0, 0, 1), lb = Rf_pnorm5(b, 0.0, 1.0, 0, 1);
            term = la + std::log1p(-std::exp(lb - la));
        } else {
            const double lb = Rf_pnorm5(b, 0.0, 1.0, 1, 1), la = Rf_pnorm5(a, 0.0, 1.0, 1, 1);
            term = lb + std::log1p(-std::exp(la - lb));
        }
        if (prob) prob[i] = p > 1e-300 ? p : std::exp(term);
        total += term;
    }
    return (double) (total + std::log(run));
}

/*  waic_sums_(p, n, shift, sum_p, s1, s2, first): one draw's update of the
 *  WAIC sums: with lp = log(p[i]) (and shift[i] = lp first, for the first
 *  draw), sum_p[i] + p[i], d = lp - shift[i], s1[i] + d and s2[i] + d d,
 *  written to the outputs (which may be the inputs' copies).
 */
static void waic_sums_(const double *p, int n, double *shift, const double *sum_p_in,
                       const double *s1_in, const double *s2_in, double *sum_p, double *s1,
                       double *s2, bool first)
{
    for (int i = 0; i < n; ++i) {
        const double lp = std::log(p[i]);
        if (first) shift[i] = lp;
        sum_p[i] = sum_p_in[i] + p[i];
        const double d = lp - shift[i];
        s1[i] = s1_in[i] + d;
        s2[i] = s2_in[i] + rounded_product(d, d);
    }
}

/*  student_upper(t, nu): P(T > t) for t >= 0 and T Student-t with integer
 *  nu degrees of freedom, from the finite sums in theta = atan(t / sqrt nu)
 *  (with s = sin theta, c = cos theta):
 *    nu odd:  (atan(sqrt(nu) / t) - s c sum_{k < (nu - 1) / 2} b_k c^2k) / pi,
 *             b_0 = 1, b_k = b_{k-1} 2k / (2k + 1);
 *    nu even: (1 - s sum_{k < nu / 2} a_k c^2k) / 2, a_0 = 1,
 *             a_k = a_{k-1} (2k - 1) / (2k).
 *  The difference loses digits as the tail thins, so below 1e-3 the tail
 *  is R's pt() (lower.tail = FALSE), which keeps them.
 */
static double student_upper(double t, int nu)
{
    if (t == R_PosInf) return 0.0;
    const double tt = t * t, denom = nu + tt;
    const double c2 = nu / denom, s = t / std::sqrt(denom);
    double q;
    if (nu % 2 == 1) {
        const double c = std::sqrt(c2);
        double term = 1.0, sum = nu > 1 ? 1.0 : 0.0;
        for (int k = 1; k < (nu - 1) / 2; ++k) {
            term = term * c2 * (2.0 * k) / (2.0 * k + 1.0);
            sum += term;
        }
        q = (std::atan2(std::sqrt((double) nu), t) - s * c * sum) / M_PI;
    } else {
        double term = 1.0, sum = 1.0;
        for (int k = 1; k < nu / 2; ++k) {
            term = term * c2 * (2.0 * k - 1.0) / (2.0 * k);
            sum += term;
        }
        q = 0.5 * (1.0 - s * sum);
    }
    return q >= 1e-3 ? q : Rf_pt(t, (double) nu, 0, 0);
}

/* P(T <= x) and P(T > x) from student_upper(), each from the tail it is
   small in. */
static double student_lower_tail(double x, int nu)
{
    return x < 0 ? student_upper(-x, nu) : 1.0 - student_upper(x, nu);
}

static double student_upper_tail(double x, int nu)
{
    return x > 0 ? student_upper(x, nu) : 1.0 - student_upper(-x, nu);
}

/* The .Call entry points.  Each checks the types of its vectors (a wrong
   one would be read as the wrong numbers), their lengths against the
   observations, levels or thresholds they are read by, and every index
   against the range it indexes, before the routine reads any of them
   (call_checks.h): a mismatch is an R error naming the argument, never a
   read outside a vector. */

static bool all_finite(const double *v, R_xlen_t n)
{
    for (R_xlen_t i = 0; i < n; ++i) if (!R_FINITE(v[i])) return false;
    return true;
}

/* X b ("N", n results) or X'b ("T", p results) for the n x p matrix X, by
   the BLAS's dgemv as R's %*% and crossprod() call it; zeros where X has
   no entries. */
static void fixed_matvec(const char *trans, const double *X, int n, int p, const double *b,
                         double *out)
{
    if (p > 0 && n > 0) {
        const double one = 1.0, zero = 0.0;
        const int ione = 1;
        F77_CALL(dgemv)(trans, &n, &p, &one, X, &n, b, &ione, &zero, out, &ione FCONE);
    } else {
        const int m = trans[0] == 'N' ? n : p;
        for (int i = 0; i < m; ++i) out[i] = 0.0;
    }
}

using call_checks::need_count;
using call_checks::need_length;
using call_checks::need_one_or_each;
using call_checks::need_range;

static void need(SEXP x, SEXPTYPE type, const char *what)
{
    call_checks::need_type(x, type, what);
}

/* The fixed design X, an n x p double matrix (any n x 0 one for no fixed
   effects): n. */
static int need_design(SEXP X, int p)
{
    SEXP dim = Rf_getAttrib(X, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || LENGTH(dim) != 2) Rf_error("`X` must be a matrix");
    const int n = INTEGER(dim)[0];
    if (INTEGER(dim)[1] != p) {
        Rf_error("`X` must have p = %d columns, one per fixed effect, got %d", p, INTEGER(dim)[1]);
    }
    return n;
}

/* The random terms' lists `index` (an integer vector of n levels each) and
   `x` (NULL for an intercept, else a double vector of n covariates): their
   count. */
static int need_terms(SEXP index, SEXP x, int n)
{
    if (TYPEOF(index) != VECSXP || TYPEOF(x) != VECSXP) {
        Rf_error("`index` and `x` must be lists, one entry per random term");
    }
    const int terms = LENGTH(index);
    need_length(x, terms, "x", "one covariate or NULL per random term, as `index`");
    for (int t = 0; t < terms; ++t) {
        SEXP it = VECTOR_ELT(index, t), xt = VECTOR_ELT(x, t);
        if (TYPEOF(it) != INTSXP || XLENGTH(it) != n) {
            Rf_error("`index[[%d]]` must be an integer vector of length %d (one level per "
                     "observation), got %s of length %lld", t + 1, n, Rf_type2char(TYPEOF(it)),
                     (long long) XLENGTH(it));
        }
        if (!Rf_isNull(xt) && (TYPEOF(xt) != REALSXP || XLENGTH(xt) != n)) {
            Rf_error("`x[[%d]]` must be NULL or a double vector of length %d (one covariate per "
                     "observation), got %s of length %lld", t + 1, n, Rf_type2char(TYPEOF(xt)),
                     (long long) XLENGTH(xt));
        }
    }
    return terms;
}

/* z, and eta of the same length: the observations' count. */
static int observations(SEXP z, SEXP eta)
{
    need(z, REALSXP, "z");
    need(eta, REALSXP, "eta");
    const int n = LENGTH(z);
    need_length(eta, n, "eta", "one per observation, as `z`");
    return n;
}

/* The observations of a category (1-based, within 1..n), and the middle
   categories of the observations of middle_index, each with its two
   thresholds in tau (2..n_tau). */
static void need_observations(SEXP index, int n, const char *name)
{
    need(index, INTSXP, name);
    need_range(INTEGER(index), XLENGTH(index), 1, n, name, "observations");
}

static void need_middle_categories(SEXP middle_category, SEXP middle_index, int n_tau)
{
    need(middle_category, INTSXP, "middle_category");
    need_length(middle_category, XLENGTH(middle_index), "middle_category",
                "one per entry of `middle_index`");
    need_range(INTEGER(middle_category), XLENGTH(middle_category), 2, n_tau,
               "middle_category", "middle categories, between two thresholds");
}

extern "C" {

SEXP stretch_sums_call(SEXP z, SEXP eta, SEXP tau, SEXP w, SEXP middle_index,
                       SEXP middle_category, SEXP middle_ends, SEXP top_index)
{
    const int n = observations(z, eta);
    need(tau, REALSXP, "tau");
    need(w, REALSXP, "w");
    const int w_len = need_one_or_each(w, n, "w", "one weight for all or one per observation");
    const int top = LENGTH(tau);
    if (top < 1) Rf_error("`tau` must hold at least one threshold");
    need_observations(middle_index, n, "middle_index");
    need_middle_categories(middle_category, middle_index, top);
    need(middle_ends, INTSXP, "middle_ends");
    const int segments = LENGTH(middle_ends);
    const int n_middle = LENGTH(middle_index);
    need_range(INTEGER(middle_ends), segments, 0, n_middle, "middle_ends",
               "ends of the categories' runs in `middle_index`");
    need_observations(top_index, n, "top_index");
    const int n_top = LENGTH(top_index);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 5 * static_cast<R_xlen_t>(segments) + 2));
    stretch_sums_(REAL(z), REAL(eta), REAL(tau), REAL(w), &w_len, INTEGER(middle_index),
                  INTEGER(middle_category), &n_middle, INTEGER(middle_ends), &segments,
                  INTEGER(top_index), &n_top, &top, REAL(out), REAL(out) + 5 * segments);
    UNPROTECT(1);
    return out;
}

SEXP intercept_stretch_sums_call(SEXP z, SEXP eta, SEXP tau, SEXP w, SEXP first_index,
                                 SEXP second_index)
{
    const int n = observations(z, eta);
    need(tau, REALSXP, "tau");
    if (LENGTH(second_index) > 0 && LENGTH(tau) < 2) {
        Rf_error("`tau` must hold at least the two thresholds of the second category, got %d",
                 LENGTH(tau));
    }
    need(w, REALSXP, "w");
    const int w_len = need_one_or_each(w, n, "w", "one weight for all or one per observation");
    need_observations(first_index, n, "first_index");
    need_observations(second_index, n, "second_index");
    const int n_first = LENGTH(first_index), n_second = LENGTH(second_index);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 4));
    intercept_stretch_sums_(REAL(z), REAL(eta), REAL(tau), REAL(w), &w_len,
                            INTEGER(first_index), &n_first, INTEGER(second_index), &n_second,
                            REAL(out));
    UNPROTECT(1);
    return out;
}

SEXP stretch_write_back_call(SEXP z, SEXP from, SEXP to, SEXP middle_index,
                             SEXP middle_category, SEXP top_index)
{
    need(z, REALSXP, "z"); need(from, REALSXP, "from"); need(to, REALSXP, "to");
    const int n = LENGTH(z), top = LENGTH(from);
    if (top < 1) Rf_error("`from` must hold at least one threshold");
    need_length(to, top, "to", "one threshold per threshold of `from`");
    need_observations(middle_index, n, "middle_index");
    need_middle_categories(middle_category, middle_index, top);
    need_observations(top_index, n, "top_index");
    const int n_middle = LENGTH(middle_index), n_top = LENGTH(top_index);
    SEXP out = PROTECT(Rf_duplicate(z));
    stretch_write_back_(REAL(out), REAL(from), REAL(to), INTEGER(middle_index),
                        INTEGER(middle_category), &n_middle, INTEGER(top_index), &n_top, &top);
    UNPROTECT(1);
    return out;
}

SEXP residual_level_sums_call(SEXP z, SEXP eta, SEXP u, SEXP index, SEXP x, SEXP w,
                              SEXP levels)
{
    const int n = observations(z, eta);
    need(u, REALSXP, "u"); need(index, INTSXP, "index"); need(x, REALSXP, "x");
    need(w, REALSXP, "w");
    const int nl = need_count(levels, "levels", 0);
    need_length(u, nl, "u", "one effect per level");
    // (an index outside 1..levels is an observation without a level: it adds nothing)
    need_length(index, n, "index", "one level per observation");
    const int x_len = need_one_or_each(x, n, "x", "1 for an intercept or one covariate per observation");
    const int w_len = need_one_or_each(w, n, "w", "one weight for all or one per observation");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, nl));
    residual_level_sums_(REAL(z), REAL(eta), REAL(u), INTEGER(index), REAL(x), &x_len,
                         REAL(w), &w_len, &n, REAL(out), &nl);
    UNPROTECT(1);
    return out;
}

SEXP predictor_update_call(SEXP eta, SEXP change, SEXP index, SEXP x)
{
    need(eta, REALSXP, "eta"); need(change, REALSXP, "change"); need(index, INTSXP, "index");
    need(x, REALSXP, "x");
    const int n = LENGTH(eta);
    need_length(index, n, "index", "one level per observation");
    need_range(INTEGER(index), n, 1, LENGTH(change), "index",
               "levels, one per entry of `change`");
    const int x_len = need_one_or_each(x, n, "x", "1 for an intercept or one covariate per observation");
    SEXP out = PROTECT(Rf_duplicate(eta));
    predictor_update_(REAL(out), REAL(change), INTEGER(index), REAL(x), &x_len, &n);
    UNPROTECT(1);
    return out;
}

SEXP residual_square_sum_call(SEXP z, SEXP eta, SEXP w)
{
    const int n = observations(z, eta);
    need(w, REALSXP, "w");
    const int w_len = need_one_or_each(w, n, "w", "one weight for all or one per observation");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 1));
    residual_square_sum_(REAL(z), REAL(eta), REAL(w), &w_len, &n, REAL(out));
    UNPROTECT(1);
    return out;
}

/*  penalty_values_call(x, at, values, block, divisor): a copy of x with
 *  x[at[k]] + values[k] / divisor[block[k]] at each k (1-based at and
 *  block), R's x[at] <- x[at] + values / divisor[block]: the random terms'
 *  penalty added to the stored entries of the location equations.
 */
SEXP penalty_values_call(SEXP x, SEXP at, SEXP values, SEXP block, SEXP divisor)
{
    need(x, REALSXP, "x"); need(at, INTSXP, "at"); need(values, REALSXP, "values");
    need(block, INTSXP, "block"); need(divisor, REALSXP, "divisor");
    const R_xlen_t m = XLENGTH(at), n = XLENGTH(x);
    const int blocks = LENGTH(divisor);
    need_length(values, m, "values", "one per entry of `at`");
    need_length(block, m, "block", "one per entry of `at`");
    if (n > INT_MAX) Rf_error("`x` must have at most %d entries", INT_MAX);
    const int *a = INTEGER(at), *bl = INTEGER(block);
    need_range(a, m, 1, (int) n, "at", "positions in `x` (out of range otherwise)");
    need_range(bl, m, 1, blocks, "block", "blocks, one per entry of `divisor` (out of range otherwise)");
    SEXP out = PROTECT(Rf_duplicate(x));
    double *o = REAL(out);
    const double *v = REAL(values), *d = REAL(divisor);
    for (R_xlen_t k = 0; k < m; ++k) o[a[k] - 1] = o[a[k] - 1] + v[k] / d[bl[k] - 1];
    UNPROTECT(1);
    return out;
}

/*  log_ratio_sum_call(a, b): sum(log(a / b)) as R computes it: each
 *  quotient rounded, R's log() (NaN below 0, -Inf at 0), and the sum added
 *  in a long double, R's sum() beyond the double range giving +-Inf.
 */
SEXP log_ratio_sum_call(SEXP a, SEXP b)
{
    need(a, REALSXP, "a"); need(b, REALSXP, "b");
    const R_xlen_t n = XLENGTH(a);
    need_length(b, n, "b", "one per entry of `a`");
    const double *x = REAL(a), *y = REAL(b);
    long double total = 0.0L;
    for (R_xlen_t i = 0; i < n; ++i) {
        const double q = x[i] / y[i];
        total += q > 0 ? std::log(q) : (q == 0 ? R_NegInf : R_NaN);
    }
    double out;
    if (total > DBL_MAX) out = R_PosInf;
    else if (total < -DBL_MAX) out = R_NegInf;
    else out = (double) total;
    return Rf_ScalarReal(out);
}

/*  design_product_call(X, theta, p, index, x, offset, sizes): M theta for M = [X Z],
 *  as R forms it term by term: X beta by the BLAS's dgemv (the routine R's
 *  %*% calls for a matrix times a vector with finite entries), or zeros
 *  without fixed effects, then for each random term eta[i] + u x[i] with u
 *  = theta[offset + index[i]] (1-based; x NULL for an intercept, whose u is
 *  added as it is).  `index` and `x` are lists with an entry per term,
 *  `offset` and `sizes` (the terms' numbers of levels, which bound their
 *  index) integer vectors.  NULL when theta has a non-finite entry, for
 *  which R's %*% sums in another order (the caller then takes R's form).
 */
SEXP design_product_call(SEXP X, SEXP theta, SEXP p_, SEXP index, SEXP x, SEXP offset,
                         SEXP sizes)
{
    need(X, REALSXP, "X"); need(theta, REALSXP, "theta"); need(offset, INTSXP, "offset");
    const int p = need_count(p_, "p", 0);
    const int n = need_design(X, p);
    const int terms = need_terms(index, x, n);
    need_length(offset, terms, "offset", "one per random term");
    need(sizes, INTSXP, "sizes");
    need_length(sizes, terms, "sizes", "one per random term");
    if (XLENGTH(theta) > INT_MAX) Rf_error("`theta` must have at most %d entries", INT_MAX);
    const int n_theta = LENGTH(theta);
    if (p > n_theta) Rf_error("`theta` must hold the %d fixed effects, got %d entries", p, n_theta);
    for (int t = 0; t < terms; ++t) {
        const int size = INTEGER(sizes)[t], off = INTEGER(offset)[t];
        // the term's effects are theta[off + 1..size], 1-based
        if (size == NA_INTEGER || size < 0 || off == NA_INTEGER || off < p ||
            static_cast<R_xlen_t>(off) + size > n_theta) {
            Rf_error("term %d's effects (`offset` %d, `sizes` %d) must lie within the %d entries "
                     "of `theta` after the %d fixed effects", t + 1, off, size, n_theta, p);
        }
        need_range(INTEGER(VECTOR_ELT(index, t)), n, 1, size, "a term's index",
                   "levels of the term");
    }
    if (!all_finite(REAL(theta), XLENGTH(theta))) return R_NilValue;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    double *eta = REAL(out);
    const double *th = REAL(theta);
    fixed_matvec("N", REAL(X), n, p, th, eta);
    for (int t = 0; t < LENGTH(index); ++t) {
        SEXP it = VECTOR_ELT(index, t), xt = VECTOR_ELT(x, t);
        const int *idx = INTEGER(it);
        const double *u = th + INTEGER(offset)[t] - 1;
        if (Rf_isNull(xt)) {
            for (int i = 0; i < n; ++i) eta[i] = eta[i] + u[idx[i]];
        } else {
            const double *xv = REAL(xt);
            for (int i = 0; i < n; ++i) eta[i] = eta[i] + rounded_product(u[idx[i]], xv[i]);
        }
    }
    UNPROTECT(1);
    return out;
}

/*  design_crossprod_call(X, z, w, p, index, x, sizes): M'v for v = w z, as
 *  (X'v by dgemv, as R's crossprod() of a matrix and a vector calls it,
 *  then each term's sums of x v by level in increasing observation order).
 *  NULL when z or w has a non-finite entry.
 */
SEXP design_crossprod_call(SEXP X, SEXP z, SEXP w, SEXP p_, SEXP index, SEXP x, SEXP sizes)
{
    need(X, REALSXP, "X"); need(z, REALSXP, "z"); need(w, REALSXP, "w");
    need(sizes, INTSXP, "sizes");
    const int p = need_count(p_, "p", 0);
    const int n = need_design(X, p);
    need_length(z, n, "z", "one per row of `X`");
    const int w_len = need_one_or_each(w, n, "w", "one weight for all or one per observation");
    const int terms = need_terms(index, x, n);
    need_length(sizes, terms, "sizes", "one per random term");
    // (an index outside 1..size is an observation without a level: it adds nothing)
    R_xlen_t total = p;
    for (int t = 0; t < terms; ++t) {
        const int size = INTEGER(sizes)[t];
        if (size == NA_INTEGER || size < 0) {
            Rf_error("`sizes` must hold the terms' numbers of levels, got %d for term %d", size,
                     t + 1);
        }
        total += size;
    }
    if (!all_finite(REAL(z), XLENGTH(z)) || !all_finite(REAL(w), XLENGTH(w))) return R_NilValue;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, total));
    double *res = REAL(out);
    double *v = (double *) R_alloc(n > 0 ? n : 1, sizeof(double));
    const double *zv = REAL(z), *wv = REAL(w);
    for (int i = 0; i < n; ++i) v[i] = weight_at(wv, w_len, i) * zv[i];
    fixed_matvec("T", REAL(X), n, p, v, res);
    double *at = res + p;
    for (int t = 0; t < terms; ++t) {
        const int size = INTEGER(sizes)[t];
        for (int l = 0; l < size; ++l) at[l] = 0.0;
        SEXP it = VECTOR_ELT(index, t), xt = VECTOR_ELT(x, t);
        const int *idx = INTEGER(it);
        const double *xv = Rf_isNull(xt) ? nullptr : REAL(xt);
        for (int i = 0; i < n; ++i) {
            const int l = idx[i];
            if (l < 1 || l > size) continue;
            at[l - 1] += xv ? rounded_product(xv[i], v[i]) : v[i];
        }
        at += size;
    }
    UNPROTECT(1);
    return out;
}

/*  category_loglik_call(y, tau, eta, delta, sd, with_prob): category_loglik_()
 *  over all observations; y integer categories 1..length(tau) + 1, delta
 *  NULL or one per observation, sd NULL (unit), one value or one per
 *  observation.  The sum, or with with_prob TRUE list(sum, probabilities).
 */
SEXP category_loglik_call(SEXP y, SEXP tau, SEXP eta, SEXP delta, SEXP sd, SEXP with_prob)
{
    need(y, INTSXP, "y"); need(tau, REALSXP, "tau"); need(eta, REALSXP, "eta");
    const int n = LENGTH(y);
    need_length(eta, n, "eta", "one entry per observation");
    const int ncut = LENGTH(tau);
    const int *yv = INTEGER(y);
    need_range(yv, n, 1, ncut + 1, "y", "categories (one outside otherwise)");
    const double *dv = nullptr;
    if (!Rf_isNull(delta)) {
        need(delta, REALSXP, "delta");
        need_length(delta, n, "delta", "one entry per observation");
        dv = REAL(delta);
    }
    const double *sv = nullptr;
    int sd_len = 0;
    if (!Rf_isNull(sd)) {
        need(sd, REALSXP, "sd");
        sd_len = need_one_or_each(sd, n, "sd", "one for all or one entry per observation");
        sv = REAL(sd);
    }
    if (!Rf_asLogical(with_prob)) {
        return Rf_ScalarReal(category_loglik_(yv, n, REAL(tau), ncut, REAL(eta), dv, sv, sd_len,
                                              nullptr));
    }
    SEXP prob = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(category_loglik_(yv, n, REAL(tau), ncut, REAL(eta), dv,
                                                          sv, sd_len, REAL(prob))));
    SET_VECTOR_ELT(out, 1, prob);
    UNPROTECT(2);
    return out;
}

/*  waic_update_call(acc, p): the accumulator list(m, sum_p, shift, s1, s2)
 *  of waic_start() after draw p, as a new list.
 */
SEXP waic_update_call(SEXP acc, SEXP p)
{
    need(p, REALSXP, "p");
    const int n = LENGTH(p);
    if (TYPEOF(acc) != VECSXP || LENGTH(acc) != 5) {
        Rf_error("`acc` must be the list of the five WAIC sums (m, sum_p, shift, s1, s2)");
    }
    SEXP m = VECTOR_ELT(acc, 0), sum_p = VECTOR_ELT(acc, 1), shift = VECTOR_ELT(acc, 2),
         s1 = VECTOR_ELT(acc, 3), s2 = VECTOR_ELT(acc, 4);
    need(m, REALSXP, "m"); need(sum_p, REALSXP, "sum_p"); need(shift, REALSXP, "shift");
    need(s1, REALSXP, "s1"); need(s2, REALSXP, "s2");
    need_length(m, 1, "m", "the number of draws so far");
    need_length(sum_p, n, "sum_p", "the WAIC sums must have one entry per observation of `p`");
    need_length(shift, n, "shift", "the WAIC sums must have one entry per observation of `p`");
    need_length(s1, n, "s1", "the WAIC sums must have one entry per observation of `p`");
    need_length(s2, n, "s2", "the WAIC sums must have one entry per observation of `p`");
    const bool first = REAL(m)[0] == 0;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(REAL(m)[0] + 1));
    SEXP new_sum = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 1, new_sum);
    SEXP new_shift = first ? Rf_allocVector(REALSXP, n) : shift;
    SET_VECTOR_ELT(out, 2, new_shift);
    SEXP new_s1 = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 3, new_s1);
    SEXP new_s2 = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 4, new_s2);
    waic_sums_(REAL(p), n, REAL(new_shift), REAL(sum_p), REAL(s1), REAL(s2), REAL(new_sum),
               REAL(new_s1), REAL(new_s2), first);
    Rf_setAttrib(out, R_NamesSymbol, Rf_getAttrib(acc, R_NamesSymbol));
    UNPROTECT(1);
    return out;
}

/*  waic_update_in_call(env, p): the same update of the accumulator bound to
 *  `waic` in the environment env, in place when nothing else can see its
 *  vectors (the list bound there alone, each vector in that list alone, and
 *  past the first draw), otherwise as waic_update_call() does, the new list
 *  bound in env.  In place saves allocating three n-vectors at every kept
 *  draw; a list that was ever held elsewhere (a snapshot's contents, a
 *  restored fit's) is copied once and the copy updated from then on.
 */
SEXP waic_update_in_call(SEXP env, SEXP p)
{
    if (!Rf_isEnvironment(env)) Rf_error("env must be an environment");
    need(p, REALSXP, "p");
    SEXP name = Rf_install("waic");
    SEXP acc = Rf_findVarInFrame(env, name);
    if (acc == R_UnboundValue || TYPEOF(acc) != VECSXP || LENGTH(acc) != 5) {
        Rf_error("the record has no WAIC sums");
    }
    // (sums of another length go to waic_update_call(), which refuses them)
    const int n = LENGTH(p);
    bool alone = !MAYBE_SHARED(acc);
    for (int k = 0; k < 5 && alone; ++k) {
        SEXP v = VECTOR_ELT(acc, k);
        alone = TYPEOF(v) == REALSXP && !MAYBE_SHARED(v) && LENGTH(v) == (k == 0 ? 1 : n);
    }
    if (!alone || REAL(VECTOR_ELT(acc, 0))[0] == 0) {
        Rf_defineVar(name, waic_update_call(acc, p), env);
        return R_NilValue;
    }
    SEXP sum_p = VECTOR_ELT(acc, 1), shift = VECTOR_ELT(acc, 2), s1 = VECTOR_ELT(acc, 3),
         s2 = VECTOR_ELT(acc, 4);
    REAL(VECTOR_ELT(acc, 0))[0] += 1;
    waic_sums_(REAL(p), n, REAL(shift), REAL(sum_p), REAL(s1), REAL(s2), REAL(sum_p),
               REAL(s1), REAL(s2), false);
    return R_NilValue;
}

/*  t_interval_prob_call(lo, hi, df): P(lo < T <= hi) for each pair, T
 *  Student-t with integer df: Q(lo) - Q(hi) with Q the upper tail when lo
 *  > 0, F(hi) - F(lo) otherwise.
 */
SEXP t_interval_prob_call(SEXP lo, SEXP hi, SEXP df)
{
    need(lo, REALSXP, "lo"); need(hi, REALSXP, "hi");
    const int n = LENGTH(lo), nu = Rf_asInteger(df);
    need_length(hi, n, "hi", "one per entry of `lo`");
    if (nu < 1) Rf_error("df must be a positive whole number");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    const double *a = REAL(lo), *b = REAL(hi);
    double *p = REAL(out);
    for (int i = 0; i < n; ++i) {
        p[i] = a[i] > 0 ? student_upper_tail(a[i], nu) - student_upper_tail(b[i], nu)
                        : student_lower_tail(b[i], nu) - student_lower_tail(a[i], nu);
    }
    UNPROTECT(1);
    return out;
}

}  // extern "C"
