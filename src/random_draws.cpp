/*
 *  Address-based access to R's random-number generator.
 *
 *  R's generator state lives in R: it is loaded with GetRNGstate() and
 *  stored back with PutRNGstate().  fseedi_() and fseedo_() open and close
 *  that bracket; runif2_() and rgamma2_() make one draw each inside a
 *  bracket that their caller opened, and store it through an address.
 *  The output address comes first in both draw routines.
 *
 *  rgamma2_(draw, gamma_shape, gamma_scale):
 *    one draw from the gamma distribution with shape 'gamma_shape' and
 *    SCALE 'gamma_scale' (mean = gamma_shape * gamma_scale), exactly
 *    R's rgamma(1, shape = gamma_shape, scale = gamma_scale).  A caller
 *    that holds a rate passes its reciprocal.
 *
 *  runif2_(draw):
 *    one uniform draw on (0, 1), exactly R's runif(1).
 *
 *  Neither draw routine opens or closes the bracket, and neither checks
 *  its parameters: whatever R returns for them is stored.
 */
#include <cmath>
#define R_NO_REMAP
#include <R.h>
#include <Rmath.h>
#include <R_ext/Random.h>

#include "quillomarex.h"

extern "C" {

void fseedi_(void)
{
    GetRNGstate();
}

void fseedo_(void)
{
    PutRNGstate();
}

void runif2_(double *draw)
{
    *draw = Rf_runif(0.0, 1.0);
}

void rgamma2_(double *draw, const double *gamma_shape,
              const double *gamma_scale)
{
    *draw = Rf_rgamma(*gamma_shape, *gamma_scale);
}

} /* extern "C" */
