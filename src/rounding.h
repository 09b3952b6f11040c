/*
 *  Rounding barriers for the few places where the last bits are fixed.
 *
 *  A compiler may contract a * b + c into one fused multiply-add, which
 *  rounds once instead of twice and so changes the last bit of the result
 *  (GCC does so by default wherever the target has FMA instructions).  The
 *  kernels promise the result of a separately rounded product, so every
 *  product that is then added goes through rounded_product(), which makes
 *  the rounded product opaque to the optimizer before the addition sees it:
 *  an empty asm statement on GCC-compatible compilers for x86-64 and
 *  AArch64 (free), a volatile store and load elsewhere.  Neither form needs
 *  a compiler flag.  x + x is also kept apart with rounded(), since a
 *  compiler may rewrite it as 2 * x and fuse that into the next addition,
 *  which differs when x + x overflows.
 */
#ifndef QUILLOMAREX_ROUNDING_H
#define QUILLOMAREX_ROUNDING_H

static inline double rounded(double value)
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2_MATH__)
    /* An empty asm that claims to change the value in its SSE register:
       the compiler must materialize the rounded double, at no cost. */
    __asm__("" : "+x"(value));
    return value;
#elif defined(__GNUC__) && defined(__aarch64__)
    __asm__("" : "+w"(value));
    return value;
#else
    volatile double stored = value;
    return stored;
#endif
}

static inline double rounded_product(double a, double b)
{
    return rounded(a * b);
}

#endif
