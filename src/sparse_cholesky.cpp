/*
 *  The location move's draw through a sparse Cholesky factor whose pattern
 *  and fill-reducing permutation were found once (by the Matrix package's
 *  symbolic analysis, R/solvers.R): each iteration refactors numerically
 *  and solves here, in one call.  Through the Matrix package a numeric
 *  update and two solves of a 19 000-entry factor (a 3000-animal
 *  pedigree's block) took about 0.9 ms, most of it outside the arithmetic.
 *
 *  A = C[perm, perm] by its lower triangle in compressed columns (0-based
 *  rows, the values gathered from C's stored upper triangle through `ids`),
 *  L = the lower Cholesky factor of A in the given pattern (columns start
 *  at Lp[j] with Lnz[j] entries, the diagonal first and the rows
 *  increasing; every entry of A within it).  Left-looking: column j of L is
 *  A(j:n, j) less L(j:n, k) L(j, k) for every earlier column k with an
 *  entry in row j, found by linking each column to the row of its next
 *  entry.
 */
#include <cmath>
#include <cstddef>
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "call_checks.h"
#include "rounding.h"

namespace {

void need_kind(SEXP x, SEXPTYPE type, const char *what)
{
    if (TYPEOF(x) != type) {
        Rf_error("%s must be %s", what, type == REALSXP ? "a double vector" : "an integer vector");
    }
}

/* L from A; false at a pivot that is not positive (A not positive
   definite), with `bad` the column. */
bool factorize(int n, const int *ap, const int *ai, const double *ax, const int *lp,
               const int *lnz, const int *li, double *lx, double *w, int *next, int *head,
               int *link, int *bad)
{
    for (int i = 0; i < n; ++i) {
        w[i] = 0.0;
        head[i] = -1;
    }
    for (int j = 0; j < n; ++j) {
        for (int e = ap[j]; e < ap[j + 1]; ++e) w[ai[e]] = ax[e];
        int k = head[j];
        while (k >= 0) {
            const int after = link[k];
            const int at = next[k];
            const int end = lp[k] + lnz[k];
            const double ljk = lx[at];
            for (int e = at; e < end; ++e) w[li[e]] -= rounded_product(lx[e], ljk);
            if (at + 1 < end) {
                next[k] = at + 1;
                const int row = li[at + 1];
                link[k] = head[row];
                head[row] = k;
            }
            k = after;
        }
        const int start = lp[j];
        const double pivot = w[j];
        w[j] = 0.0;
        if (!(pivot > 0.0) || !std::isfinite(pivot)) {
            *bad = j;
            return false;
        }
        const double d = std::sqrt(pivot);
        lx[start] = d;
        for (int e = start + 1; e < start + lnz[j]; ++e) {
            lx[e] = w[li[e]] / d;
            w[li[e]] = 0.0;
        }
        if (lnz[j] > 1) {
            next[j] = start + 1;
            const int row = li[start + 1];
            link[j] = head[row];
            head[row] = j;
        }
    }
    return true;
}

/* x = L^-1 x in place. */
void lower_solve(int n, const int *lp, const int *lnz, const int *li, const double *lx, double *x)
{
    for (int j = 0; j < n; ++j) {
        const int start = lp[j];
        const double xj = x[j] / lx[start];
        x[j] = xj;
        for (int e = start + 1; e < start + lnz[j]; ++e) x[li[e]] -= rounded_product(lx[e], xj);
    }
}

/* x = L'^-1 x in place. */
void upper_solve(int n, const int *lp, const int *lnz, const int *li, const double *lx, double *x)
{
    for (int j = n - 1; j >= 0; --j) {
        const int start = lp[j];
        double s = x[j];
        for (int e = start + 1; e < start + lnz[j]; ++e) s -= rounded_product(lx[e], x[li[e]]);
        x[j] = s / lx[start];
    }
}

}  // namespace

extern "C" {

/*  cholesky_draw_call(Cx, ids, Ap, Ai, perm, Lp, Lnz, Li, r, e): a draw
 *  from N(C^-1 r, C^-1) as C^-1 r + P' L'^-1 e (C = P' L L' P, perm
 *  0-based: A = C[perm + 1, perm + 1] in R's indexing), e the caller's
 *  standard normals.  Stops if C is not positive definite.
 */
SEXP cholesky_draw_call(SEXP Cx, SEXP ids, SEXP Ap, SEXP Ai, SEXP perm, SEXP Lp, SEXP Lnz,
                        SEXP Li, SEXP r, SEXP e)
{
    need_kind(Cx, REALSXP, "Cx"); need_kind(ids, INTSXP, "ids");
    need_kind(Ap, INTSXP, "Ap"); need_kind(Ai, INTSXP, "Ai"); need_kind(perm, INTSXP, "perm");
    need_kind(Lp, INTSXP, "Lp"); need_kind(Lnz, INTSXP, "Lnz"); need_kind(Li, INTSXP, "Li");
    need_kind(r, REALSXP, "r"); need_kind(e, REALSXP, "e");
    const int n = LENGTH(r);
    call_checks::need_length(e, n, "e", "one standard normal per equation, as `r`");
    call_checks::need_length(perm, n, "perm", "one place per equation, as `r`");
    call_checks::need_length(Lp, n, "Lp", "one column start per equation, as `r`");
    call_checks::need_length(Lnz, n, "Lnz", "one column count per equation, as `r`");
    call_checks::need_pointers(Ap, n, XLENGTH(Ai), "Ap", "`Ai`");
    call_checks::need_length(ids, XLENGTH(Ai), "ids", "one position in `Cx` per entry of `Ai`");
    const int *ap = INTEGER(Ap), *ai = INTEGER(Ai), *id = INTEGER(ids), *pm = INTEGER(perm);
    const int *lp = INTEGER(Lp), *lnz = INTEGER(Lnz), *li = INTEGER(Li);
    const int entries = ap[n];
    const int cx_len = LENGTH(Cx), li_len = LENGTH(Li);
    call_checks::need_range(id, entries, 1, cx_len, "ids", "positions in `Cx`");
    for (int j = 0; j < n; ++j) {
        for (int t = ap[j]; t < ap[j + 1]; ++t) {
            if (ai[t] < j || ai[t] >= n) {
                Rf_error("`Ai` must hold the rows of a lower triangle, from the column's own "
                         "to %d (0-based); got row %d in column %d", n - 1, ai[t], j);
            }
        }
    }
    call_checks::need_range(pm, n, 0, n - 1, "perm", "0-based places of the equations");
    {
        int *seen = reinterpret_cast<int *>(R_alloc(n > 0 ? n : 1, sizeof(int)));
        for (int i = 0; i < n; ++i) seen[i] = 0;
        for (int i = 0; i < n; ++i) {
            if (seen[pm[i]]++) {
                Rf_error("`perm` must be a permutation of 0..%d; got %d again at position %d",
                         n - 1, pm[i], i + 1);
            }
        }
    }
    for (int j = 0; j < n; ++j) {
        if (lnz[j] < 1 || lp[j] < 0 || static_cast<R_xlen_t>(lp[j]) + lnz[j] > li_len ||
            li[lp[j]] != j) {
            Rf_error("the factor's pattern (`Lp`, `Lnz`, `Li`) is malformed at column %d: its "
                     "entries must lie within the %d of `Li` and start at the diagonal",
                     j + 1, li_len);
        }
        for (int t = lp[j] + 1; t < lp[j] + lnz[j]; ++t) {
            if (li[t] <= li[t - 1] || li[t] >= n) {
                Rf_error("the factor's rows (`Li`) do not increase within column %d", j + 1);
            }
        }
    }
    const double *cx = REAL(Cx);
    double *ax = reinterpret_cast<double *>(R_alloc(entries > 0 ? entries : 1, sizeof(double)));
    for (int t = 0; t < entries; ++t) ax[t] = cx[id[t] - 1];
    double *lx = reinterpret_cast<double *>(R_alloc(li_len > 0 ? li_len : 1, sizeof(double)));
    double *w = reinterpret_cast<double *>(R_alloc(3 * static_cast<std::size_t>(n > 0 ? n : 1),
                                                   sizeof(double)));
    double *mean = w + n, *noise = w + 2 * static_cast<std::size_t>(n);
    int *ints = reinterpret_cast<int *>(R_alloc(3 * static_cast<std::size_t>(n > 0 ? n : 1),
                                                sizeof(int)));
    int bad = -1;
    if (!factorize(n, ap, ai, ax, lp, lnz, li, lx, w, ints, ints + n, ints + 2 * n, &bad)) {
        Rf_error("the location equations are not positive definite (pivot %d of %d)", bad + 1, n);
    }
    const double *rv = REAL(r), *ev = REAL(e);
    for (int i = 0; i < n; ++i) {
        mean[i] = rv[pm[i]];
        noise[i] = ev[i];
    }
    lower_solve(n, lp, lnz, li, lx, mean);
    upper_solve(n, lp, lnz, li, lx, mean);
    upper_solve(n, lp, lnz, li, lx, noise);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    double *theta = REAL(out);
    for (int i = 0; i < n; ++i) theta[pm[i]] = mean[i] + noise[i];
    UNPROTECT(1);
    return out;
}

}  // extern "C"
