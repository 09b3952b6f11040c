/*
 *  Mixing weights of the t link, variance components by blocks, and
 *  column-block scaling.
 *
 *  Index values and block ranges of these routines are 1-based and
 *  inclusive; a block whose last position lies below its first is empty.
 *  Matrices are column-major with exactly as many stored rows as the count
 *  that describes them (n, q or nrow), which is their leading dimension.
 *  Sums of products start at 0 and add one separately rounded product at a
 *  time, in increasing index order.  gslambda_ and part_ reach R's
 *  generator only through fseedi_, rgamma2_ and fseedo_.
 */
#include <cmath>
#include <cstddef>
#define R_NO_REMAP
#include <R.h>
#include <Rmath.h>
#include <R_ext/Random.h>

#include "quillomarex.h"
#include "rounding.h"

extern "C" {

/*  gslambda_(lambda, nu, z, x, beta, n, p): one weight per observation from
 *  its gamma full conditional, shape (nu + 1) / 2 and rate (nu + e^2) / 2,
 *  with e = z[i] - x[i, ] beta.  The draw is rgamma2_ with
 *    a = (nu + 1) * 0.5   and   c = 1 / ((e * e + nu) * 0.5)  (a scale),
 *  one draw per observation in index order, inside one bracket, also for
 *  n <= 0.
 */
void gslambda_(double *lambda, const double *nu, const double *z,
               const double *x, const double *beta, const int *n,
               const int *p)
{
    const double shape = (*nu + 1.0) * 0.5;
    fseedi_();
    const int nobs = *n;
    const int ncol = *p;
    for (int i = 0; i < nobs; ++i) {
        double predictor = 0.0;
        for (int j = 0; j < ncol; ++j)
            predictor += rounded_product(
                x[i + static_cast<std::ptrdiff_t>(j) * nobs], beta[j]);
        const double e = z[i] - predictor;
        const double scale = 1.0 / ((rounded_product(e, e) + *nu) * 0.5);
        rgamma2_(&lambda[i], &shape, &scale);
    }
    fseedo_();
}

/*  part_(ainv, q, u, varcomp, prior_shape, prior_scale, nblock, first, last):
 *  for block b with positions f..l, the quadratic form s = u_b' A_b u_b over
 *  the diagonal block of ainv (row by row: t = sum_c ainv(r, c) u(c), then
 *  s += t u(r)), K = l - f + 1 effects (0 when empty), and
 *    a = ((prior_shape + prior_shape) + K) * 0.5,
 *    c = 1 / ((s + (prior_scale + prior_scale)) * 0.5)   (a scale),
 *  varcomp(b) = 1 / G(a, c).  One gamma draw per block in block order, also
 *  for an empty block, inside one bracket, also for nblock <= 0.  Elements
 *  outside the blocks' diagonal sub-matrices are never read.
 */
void part_(const double *ainv, const int *q, const double *u, double *varcomp,
           const double *prior_shape, const double *prior_scale,
           const int *nblock, const int *first, const int *last)
{
    fseedi_();
    const std::ptrdiff_t ld = *q;
    const int blocks = *nblock;
    for (int b = 0; b < blocks; ++b) {
        const int f = first[b];
        const int l = last[b];
        double quad = 0.0;
        double count = 0.0;
        if (f <= l) {
            for (int r = f; r <= l; ++r) {
                double row = 0.0;
                for (int c = f; c <= l; ++c)
                    row += rounded_product(ainv[(r - 1) + (c - 1) * ld],
                                           u[c - 1]);
                quad += rounded_product(row, u[r - 1]);
            }
            /* formed in double so that no range can overflow an int */
            count = static_cast<double>(l) - static_cast<double>(f) + 1.0;
        }
        const double shape = (rounded(*prior_shape + *prior_shape) + count) * 0.5;
        const double scale =
            1.0 / ((quad + rounded(*prior_scale + *prior_scale)) * 0.5);
        double draw;
        rgamma2_(&draw, &shape, &scale);
        varcomp[b] = 1.0 / draw;
    }
    fseedo_();
}

/*  vua_(factor, mat, last, first, nrow, spare, nblock): multiply columns
 *  first(b)..last(b) of the nrow-row matrix mat by factor(b), block by block
 *  in order (a column in two blocks gets both factors, in block order).
 *  Empty blocks and nrow <= 0 change nothing; 'spare' is never read.
 */
void vua_(const double *factor, double *mat, const int *last, const int *first,
          const int *nrow, const void *spare, const int *nblock)
{
    (void) spare;
    const int rows = *nrow;
    const int blocks = *nblock;
    if (rows <= 0) return;
    for (int b = 0; b < blocks; ++b) {
        const int f = first[b];
        const int l = last[b];
        if (f > l) continue;
        const double multiplier = factor[b];
        for (int j = f; j <= l; ++j) {
            double *column = mat + static_cast<std::ptrdiff_t>(j - 1) * rows;
            for (int r = 0; r < rows; ++r)
                column[r] *= multiplier;
        }
    }
}

} /* extern "C" */
