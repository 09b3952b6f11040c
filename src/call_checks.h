/*
 *  Checks of the arguments of the .Call entry points of the sampler's
 *  compiled helpers: each vector's type, its length against the sizes it
 *  is read by, and each index against the range it indexes.  A wrong
 *  length or an index out of range would otherwise be read (or written)
 *  outside the vector; each check stops with an R error that names the
 *  argument and says what was expected and what was given.
 *
 *  The index checks are one pass over the index without branches in the
 *  loop (an unsigned comparison or-ed into flags), the position of the
 *  first bad entry looked for only after one was seen, so that their cost
 *  on the sampler's path stays small beside the work they guard (about
 *  0.1 ns an index).
 */
#ifndef QUILLOMAREX_CALL_CHECKS_H
#define QUILLOMAREX_CALL_CHECKS_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace call_checks {

inline const char *type_name(SEXPTYPE type)
{
    return type == REALSXP ? "a double vector" : type == INTSXP ? "an integer vector"
                                                                : Rf_type2char(type);
}

inline void need_type(SEXP x, SEXPTYPE type, const char *name)
{
    if (TYPEOF(x) != type) {
        Rf_error("`%s` must be %s, got %s", name, type_name(type),
                 Rf_type2char(TYPEOF(x)));
    }
}

/* Exactly `len` entries; `what` says what they are. */
inline void need_length(SEXP x, R_xlen_t len, const char *name, const char *what)
{
    if (XLENGTH(x) != len) {
        Rf_error("`%s` must have length %lld (%s), got %lld", name, (long long) len, what,
                 (long long) XLENGTH(x));
    }
}

/* One entry for all, or one per observation; the length. */
inline int need_one_or_each(SEXP x, int n, const char *name, const char *what)
{
    const R_xlen_t len = XLENGTH(x);
    if (len != 1 && len != n) {
        Rf_error("`%s` must have length 1 or %d (%s), got %lld", name, n, what,
                 (long long) len);
    }
    return (int) len;
}

/* A single whole number of at least `min`, as R hands over an integer or a
   double. */
inline int need_count(SEXP x, const char *name, int min)
{
    if ((TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) || XLENGTH(x) != 1) {
        Rf_error("`%s` must be one whole number, got %s of length %lld", name,
                 Rf_type2char(TYPEOF(x)), (long long) XLENGTH(x));
    }
    const int v = Rf_asInteger(x);
    if (v == NA_INTEGER || v < min || (TYPEOF(x) == REALSXP && REAL(x)[0] != (double) v)) {
        Rf_error("`%s` must be a whole number of at least %d, got %g", name, min,
                 Rf_asReal(x));
    }
    return v;
}

/* Every idx[k], k < m, within lo..hi (inclusive); `what` says what they
   index. */
inline void need_range(const int *idx, R_xlen_t m, int lo, int hi, const char *name,
                       const char *what)
{
    const unsigned int span = (unsigned int) hi - (unsigned int) lo;
    // eight flags, or-ed in the loop over eight entries at a time, which the
    // compiler runs as vector instructions (three to four times the speed of
    // one flag); an index below lo wraps to above span
    unsigned int flags[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    R_xlen_t k = 0;
    for (; k + 8 <= m; k += 8) {
        for (int j = 0; j < 8; ++j) flags[j] |= ((unsigned int) idx[k + j] - (unsigned int) lo) > span;
    }
    unsigned int out = hi < lo;
    for (; k < m; ++k) out |= ((unsigned int) idx[k] - (unsigned int) lo) > span;
    for (int j = 0; j < 8; ++j) out |= flags[j];
    if (!out) return;
    for (R_xlen_t k = 0; k < m; ++k) {
        if (idx[k] == NA_INTEGER || idx[k] < lo || idx[k] > hi) {
            if (hi < lo) {
                Rf_error("`%s` must be empty (%s: none), got %lld entries", name, what,
                         (long long) m);
            }
            if (idx[k] == NA_INTEGER) {
                Rf_error("`%s` must hold %s, from %d to %d; got NA at position %lld", name, what,
                         lo, hi, (long long) k + 1);
            }
            Rf_error("`%s` must hold %s, from %d to %d; got %d at position %lld", name, what, lo,
                     hi, idx[k], (long long) k + 1);
        }
    }
}

/* Column pointers of `ncol` columns in compressed columns, 0-based: ncol +
   1 of them, from 0, never decreasing, the last the number of entries
   `nnz`. */
inline void need_pointers(SEXP p, int ncol, R_xlen_t nnz, const char *name,
                          const char *entries)
{
    need_type(p, INTSXP, name);
    if (XLENGTH(p) != (R_xlen_t) ncol + 1) {
        Rf_error("`%s` must have length %lld (one more than the %d columns), got %lld", name,
                 (long long) ncol + 1, ncol, (long long) XLENGTH(p));
    }
    const int *cp = INTEGER(p);
    if (cp[0] != 0) Rf_error("`%s` must start at 0, got %d", name, cp[0]);
    for (int j = 0; j < ncol; ++j) {
        if (cp[j + 1] < cp[j]) {
            Rf_error("`%s` must not decrease; got %d after %d at position %d", name, cp[j + 1],
                     cp[j], j + 2);
        }
    }
    if (cp[ncol] != nnz) {
        Rf_error("`%s` must end at the length of %s, %lld; got %d", name, entries,
                 (long long) nnz, cp[ncol]);
    }
}

}  // namespace call_checks

#endif
