/*
 *  Rounding barriers for the few places where the last bits are fixed.
 *
 *  A compiler may contract a * b + c into one fused multiply-add, which
 *  rounds once instead of twice and so changes the last bit of the result
 *  (GCC does so by default wherever the target has FMA instructions).  The
 *  kernels promise the result of a separately rounded product, so every
 *  product that is then added goes through rounded_product(): the volatile
 *  store forces the product to be rounded to a double before the addition
 *  can see it.  x + x is also kept apart with rounded(), since a compiler
 *  may rewrite it as 2 * x and fuse that into the next addition, which
 *  differs when x + x overflows.  This works with any conforming compiler and needs no flag.
 *  The cost is one store and one load, small beside the distribution
 *  functions that surround every use.
 */
#ifndef QUILLOMAREX_ROUNDING_H
#define QUILLOMAREX_ROUNDING_H

static inline double rounded(double value)
{
    volatile double stored = value;
    return stored;
}

static inline double rounded_product(double a, double b)
{
    return rounded(a * b);
}

#endif
