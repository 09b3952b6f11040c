/*
 *  Quillomarex: native kernels of the Bayesian threshold-model sampler.
 *
 *  Every routine is called from R through .C() and so receives the address
 *  of every argument, scalars included.  Inputs are const, outputs are not.
 *  The routines check nothing: the R layer (R/native.R and the exported
 *  wrappers) guarantees types and lengths.  Nothing is allocated, nothing
 *  is kept between calls, and all randomness comes from R's generator.
 *
 *  Every .cpp of the library includes this header, so a definition whose
 *  signature disagrees with its declaration fails to compile, and the names
 *  are exported unmangled.
 */
#ifndef QUILLOMAREX_H
#define QUILLOMAREX_H

extern "C" {

/* Liabilities, category probabilities, truncation terms (liabilities.cpp) */
void acumN(const int *y, double *z, const int *codes, const int *top_code,
           const int *bottom_code, const int *ncat, const int *n, double *prob,
           const double *eta, const double *tau, const double *sigma2,
           double *loglik);
void acumt(const int *y, double *z, const int *codes, const int *top_code,
           const int *bottom_code, const int *ncat, const int *n, double *prob,
           const double *eta, const double *tau, const double *scale,
           double *loglik);
void probtauN(const int *y, double *prob, double *prob_new, const int *codes,
              const int *top_code, const int *bottom_code, const int *ncat,
              const int *n, const double *eta, const double *tau,
              const double *tau_new);
void probtaut(const int *y, double *prob, double *prob_new, const int *codes,
              const int *top_code, const int *bottom_code, const int *ncat,
              const int *n, const double *eta, const double *tau,
              const double *tau_new, const double *scale);
void calcpN(const double *tau, const double *tau_new, const double *sd_prop,
            double *trunc_cdf, const int *nthr);
void calcpt(const double *tau, const double *tau_new, const double *sd_prop,
            double *trunc_cdf, const int *nthr);

/* Threshold proposal (thresholds.cpp).  tau and tau_new may be the same
   vector, so neither is declared restrict. */
void taunN(double *tau_new, const double *tau, const double *sd_prop,
           const int *ncat);
void taunt(double *tau_new, const double *tau, const double *sd_prop,
           const int *ncat);

/* Address-based access to R's generator (random_draws.cpp) */
void fseedi_(void);
void fseedo_(void);
void runif2_(double *draw);
void rgamma2_(double *draw, const double *gamma_shape,
              const double *gamma_scale);

/* Mixing weights, variance components, column-block scaling (variance.cpp) */
void gslambda_(double *lambda, const double *nu, const double *z,
               const double *x, const double *beta, const int *n,
               const int *p);
void part_(const double *ainv, const int *q, const double *u, double *varcomp,
           const double *prior_shape, const double *prior_scale,
           const int *nblock, const int *first, const int *last);
void vua_(const double *factor, double *mat, const int *last, const int *first,
          const int *nrow, const void *spare, const int *nblock);

/* ------------------------------------------------------------------------
 * Sampler helpers: not kernels.  Each serves one step of the sampler
 * whole and opens and closes its own bracket on R's generator.
 * ------------------------------------------------------------------------ */

/* Exact draw of the logistic link's mixing variances, returned as residual
   precisions 1 / lambda (logistic_mixing.cpp) */
void logistic_mixing_(double *weight, const double *z, const double *eta,
                      const int *n);

/* Probability of each observation's category under the logistic link, for
   WAIC (logistic_probabilities.cpp) */
void logistic_category_prob_(double *prob, const int *y, const double *cut,
                             const double *eta, const int *n, const int *k);

/* The liability draw with thresholds of their own for every observation,
   the nominal thresholds' (liabilities.cpp, beside the kernels) */
void row_threshold_liabilities(const int *y, double *z, const int *codes,
                               const int *top_code, const int *bottom_code,
                               const int *ncat, const int *n, double *prob,
                               const double *eta, const double *tau,
                               const double *scale, double *loglik);

/* Preconditioned conjugate gradients on a sparse symmetric matrix given by
   its upper triangle, for the location move of large systems
   (conjugate_gradients.cpp) */
void conjugate_gradients_(const int *k, const int *colptr, const int *rowind,
                          const double *values, const double *diagonal,
                          const double *b, double *x, const double *tolerance,
                          const int *max_iterations, double *work,
                          int *iterations, double *residual);

} /* extern "C" */

#endif
