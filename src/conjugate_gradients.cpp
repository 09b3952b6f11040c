/*
 *  Preconditioned conjugate gradients on a sparse symmetric positive
 *  definite matrix, for the location move's draws of large systems
 *  (animal models of national pedigrees), whose Cholesky factor would fill
 *  in far beyond the matrix itself.
 *
 *  The matrix is its upper triangle in compressed columns (0-based
 *  pointers and row indices, row indices increasing within a column, the
 *  diagonal stored), as the Matrix package keeps a dsCMatrix.  The
 *  preconditioner is the diagonal D (Jacobi), and the residual is measured
 *  in its scale, r'D^-1 r against b'D^-1 b, so that an equation with a
 *  large diagonal (an intercept summing a million records) does not set
 *  the tolerance of all the others.  Every sum starts at 0 and adds one
 *  separately rounded product at a time, in the order the loops below
 *  run, so that a plain-R transcription gives the same doubles.
 */
#include <cfloat>
#include <cmath>
#include <cstddef>
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "call_checks.h"
#include "quillomarex.h"
#include "rounding.h"

namespace {

/* q = C p for C given by its upper triangle, with p and q interleaved in
   pq (p_i at 2i, q_i at 2i + 1): an off-diagonal entry (i, j) reads p_i and
   updates q_i, which then share a cache line; in a pedigree's equations i
   (a parent) lies anywhere, so this halves the scattered memory reads.

   q_j is summed in a local: column j is the first to reach it (an earlier
   column holds rows before its own only) and no other column adds to it
   while column j runs, so the sum is 0 + its column's terms in entry order,
   then the later columns' terms, as when it is added to in place; held in
   pq, each term's addition would wait on the store of the one before, as
   the compiler cannot tell that pq[ii + 1] is not pq[jj + 1]. */
void symmetric_upper_product(int k, const int *colptr, const int *rowind,
                             const double *values, double *pq)
{
    for (int j = 0; j < k; ++j) {
        const std::size_t jj = 2 * static_cast<std::size_t>(j);
        const double pj = pq[jj];
        double qj = 0.0;
        for (int e = colptr[j]; e < colptr[j + 1]; ++e) {
            const std::size_t ii = 2 * static_cast<std::size_t>(rowind[e]);
            if (ii == jj) {
                qj += rounded_product(values[e], pj);
            } else {
                pq[ii + 1] += rounded_product(values[e], pj);
                qj += rounded_product(values[e], pq[ii]);
            }
        }
        pq[jj + 1] = qj;
    }
}

/* Stops unless colptr and rowind are an upper triangle of k columns (each
   row index between 0 and its column), which the product above needs: it
   sets q_j at column j, before any later column adds to it; and unless
   there is one value per row index.  The pointers are checked whole
   before any row index is read. */
void need_upper_triangle(SEXP colptr, SEXP rowind, SEXP values, int k)
{
    call_checks::need_type(rowind, INTSXP, "rowind");
    call_checks::need_type(values, REALSXP, "values");
    call_checks::need_pointers(colptr, k, XLENGTH(rowind), "colptr", "`rowind`");
    call_checks::need_length(values, XLENGTH(rowind), "values", "one per entry of `rowind`");
    const int *cp = INTEGER(colptr), *ri = INTEGER(rowind);
    for (int j = 0; j < k; ++j) {
        for (int e = cp[j]; e < cp[j + 1]; ++e) {
            if (ri[e] < 0 || ri[e] > j) {
                Rf_error("`rowind` must hold the rows of an upper triangle, 0 to the column's "
                         "own; got row %d in column %d (0-based): the matrix is not an upper "
                         "triangle", ri[e], j);
            }
        }
    }
}

/* The diagonal (Jacobi) preconditioner D.  apply() sets z = D^-1 r and
   returns r'z (summed in index order), which is also r'D^-1 r (*rd);
   step() updates x and r by alpha along p and q of the interleaved pq,
   fused in one pass with z and r'z. */
struct DiagonalPreconditioner {
    const double *diagonal;

    double apply(int n, const double *r, double *z, double *rd) const
    {
        double rz = 0.0;
        for (int i = 0; i < n; ++i) {
            z[i] = r[i] / diagonal[i];
            rz += rounded_product(r[i], z[i]);
        }
        *rd = rz;
        return rz;
    }

    double step(int n, double alpha, const double *pq, double *x, double *r, double *z,
                double *rd) const
    {
        double rz = 0.0;
        for (int i = 0; i < n; ++i) {
            const std::size_t ii = 2 * static_cast<std::size_t>(i);
            x[i] += rounded_product(alpha, pq[ii]);
            r[i] -= rounded_product(alpha, pq[ii + 1]);
            z[i] = r[i] / diagonal[i];
            rz += rounded_product(r[i], z[i]);
        }
        *rd = rz;
        return rz;
    }
};

/* A preconditioner of pairs: the diagonal D, and for each pair g of
   equations (first[g], second[g]) the inverse of their 2 x 2 block of C,
   (inv11, inv12; inv12, inv22), in place of D's entries of the pair (the
   two traits' effects of one level of a correlated set, which C couples).
   alpha and beta come from r'z, the stopping rule from r'D^-1 r (the
   diagonal's scale, so that the tolerance means what it means under the
   diagonal alone). */
struct PairPreconditioner {
    const double *diagonal;
    int pairs;
    const int *first, *second;
    const double *inv11, *inv12, *inv22;

    /* z = B^-1 r; returns r'D^-1 r (summed in index order) in *rd and r'z
       (the same order) as the value. */
    double apply(int n, const double *r, double *z, double *rd) const
    {
        double jacobi = 0.0;
        for (int i = 0; i < n; ++i) {
            z[i] = r[i] / diagonal[i];
            jacobi += rounded_product(r[i], z[i]);
        }
        for (int g = 0; g < pairs; ++g) {
            const double a = r[first[g]], c = r[second[g]];
            z[first[g]] = rounded_product(inv11[g], a) + rounded_product(inv12[g], c);
            z[second[g]] = rounded_product(inv12[g], a) + rounded_product(inv22[g], c);
        }
        double rz = 0.0;
        for (int i = 0; i < n; ++i) rz += rounded_product(r[i], z[i]);
        *rd = jacobi;
        return rz;
    }

    double step(int n, double alpha, const double *pq, double *x, double *r, double *z,
                double *rd) const
    {
        for (int i = 0; i < n; ++i) {
            const std::size_t ii = 2 * static_cast<std::size_t>(i);
            x[i] += rounded_product(alpha, pq[ii]);
            r[i] -= rounded_product(alpha, pq[ii + 1]);
        }
        return apply(n, r, z, rd);
    }
};

/* The preconditioned recursion itself, for any product and
   preconditioner: product(pq) sets the q entries of the interleaved pq
   (p_i at 2i, q_i at 2i + 1) to C p.  It stops once r'D^-1 r <=
   tolerance^2 b'D^-1 b and returns the residual in that scale; what
   conjugate_gradients_() below says of the work vectors holds for every
   product. */
template <class Product, class Preconditioner>
void cg_recursion(int n, const Product &product, const Preconditioner &prec, const double *b,
                  double *x, double tolerance, int max_iterations, double *work,
                  int *iterations, double *residual)
{
    double *r = work;
    double *z = work + n;
    double *pq = work + 2 * static_cast<std::size_t>(n);
    const double *diagonal = prec.diagonal;

    double bdb = 0.0;
    for (int i = 0; i < n; ++i) bdb += rounded_product(b[i], b[i] / diagonal[i]);
    const double goal = rounded_product(rounded_product(tolerance, tolerance), bdb);
    for (int i = 0; i < n; ++i) pq[2 * static_cast<std::size_t>(i)] = x[i];
    product(pq);
    for (int i = 0; i < n; ++i) r[i] = b[i] - pq[2 * static_cast<std::size_t>(i) + 1];
    double rd = 0.0;
    double rz = prec.apply(n, r, z, &rd);
    int step = 0;
    if (rd > goal) {
        for (int i = 0; i < n; ++i) pq[2 * static_cast<std::size_t>(i)] = z[i];
        while (step < max_iterations) {
            ++step;
            product(pq);
            double curvature = 0.0;
            for (int i = 0; i < n; ++i) {
                const std::size_t ii = 2 * static_cast<std::size_t>(i);
                curvature += rounded_product(pq[ii], pq[ii + 1]);
            }
            /* a direction of no curvature (the residual lost to rounding
               below what the tolerance asks) ends the solve */
            if (!(curvature > 0.0) || !(rz > 0.0)) break;
            const double alpha = rz / curvature;
            const double rz_next = prec.step(n, alpha, pq, x, r, z, &rd);
            const double beta = rz_next / rz;
            rz = rz_next;
            if (rd <= goal) break;
            for (int i = 0; i < n; ++i) {
                const std::size_t ii = 2 * static_cast<std::size_t>(i);
                pq[ii] = z[i] + rounded_product(beta, pq[ii]);
            }
        }
    }
    *iterations = step;
    *residual = bdb > 0.0 ? std::sqrt(rd / bdb) : 0.0;
}

/* One correlated set's part of the penalty, Sigma^-1 (x) A over its d
   blocks of L levels each: A by its upper triangle (colptr, rowind,
   values), the 0-based position in the equations of each block's first
   level (`starts`), Sigma^-1 (d x d, by columns) and a work area of 2 L d
   doubles. */
struct CorrelatedSet {
    int levels, blocks;
    const int *colptr, *rowind, *starts;
    const double *values, *sigma_inv;
    double *vu;
};

/* The pass over A of correlated_set_product() for D blocks known when
   compiled (two, the common case): u_j summed in locals while column j runs (no other column adds
   to it then: column j holds rows up to j, and u_j is 0 until column j, as
   an earlier column holds rows before its own only), which gives the same
   sums in the same order as the general loop below. */
template <int D>
void set_pass(const CorrelatedSet &set, double *vu)
{
    for (int j = 0; j < set.levels; ++j) {
        const std::size_t jd = static_cast<std::size_t>(j) * D;
        double vj[D], uj[D];
        for (int l = 0; l < D; ++l) {
            vj[l] = vu[2 * (jd + l)];
            uj[l] = vu[2 * (jd + l) + 1];
        }
        for (int e = set.colptr[j]; e < set.colptr[j + 1]; ++e) {
            const int i = set.rowind[e];
            const double a = set.values[e];
            if (i == j) {
                for (int l = 0; l < D; ++l) uj[l] += rounded_product(a, vj[l]);
            } else {
                double *vi = vu + 2 * static_cast<std::size_t>(i) * D;
                for (int l = 0; l < D; ++l) {
                    vi[2 * l + 1] += rounded_product(a, vj[l]);
                    uj[l] += rounded_product(a, vi[2 * l]);
                }
            }
        }
        for (int l = 0; l < D; ++l) vu[2 * (jd + l) + 1] = uj[l];
    }
}

/* q += (Sigma^-1 (x) A) p over a set's blocks, with one pass over A for
   all blocks: the blocks' entries of p gathered by level (v at 2(jd + l),
   u = A v at 2(jd + l) + 1), u summed entry by entry in column order (for
   entry (i, j), i < j: u_i += a v_j, then u_j += a v_i; the diagonal
   u_j += a v_j), then q_k(j) += sum_l (Sigma^-1)_kl u_l(j), the sum from
   0 in l order. */
void correlated_set_product(const CorrelatedSet &set, double *pq)
{
    const int L = set.levels, d = set.blocks;
    double *vu = set.vu;
    for (int j = 0; j < L; ++j) {
        for (int l = 0; l < d; ++l) {
            const std::size_t at = 2 * (static_cast<std::size_t>(j) * d + l);
            vu[at] = pq[2 * (static_cast<std::size_t>(set.starts[l]) + j)];
            vu[at + 1] = 0.0;
        }
    }
    if (d == 2) {
        set_pass<2>(set, vu);
    } else {
        for (int j = 0; j < L; ++j) {
            const std::size_t jd = static_cast<std::size_t>(j) * d;
            for (int e = set.colptr[j]; e < set.colptr[j + 1]; ++e) {
                const int i = set.rowind[e];
                const double a = set.values[e];
                const std::size_t id = static_cast<std::size_t>(i) * d;
                if (i == j) {
                    for (int l = 0; l < d; ++l) vu[2 * (jd + l) + 1] += rounded_product(a, vu[2 * (jd + l)]);
                } else {
                    for (int l = 0; l < d; ++l) {
                        vu[2 * (id + l) + 1] += rounded_product(a, vu[2 * (jd + l)]);
                        vu[2 * (jd + l) + 1] += rounded_product(a, vu[2 * (id + l)]);
                    }
                }
            }
        }
    }
    for (int j = 0; j < L; ++j) {
        const std::size_t jd = static_cast<std::size_t>(j) * d;
        for (int k = 0; k < d; ++k) {
            double s = 0.0;
            for (int l = 0; l < d; ++l) {
                s += rounded_product(set.sigma_inv[k + static_cast<std::size_t>(d) * l], vu[2 * (jd + l) + 1]);
            }
            pq[2 * (static_cast<std::size_t>(set.starts[k]) + j) + 1] += s;
        }
    }
}

/* The product of the equations of several traits, C p = P p + S p + sum_ts
   M_t' W_ts M_s p, without forming M'WM or the correlated sets' Kronecker
   products: P (the fixed effects' prior and the terms of their own
   variance) by its upper triangle, S the correlated sets (in order, each
   by correlated_set_product()), then the records row by row.  Row i's
   entries of the design are rowptr[i] to rowptr[i + 1] - 1, each a
   column, a value and the trait whose design holds it; the row's weights
   W are one T x T matrix for all rows (`per_row` false) or row i's own,
   weights[i + n (t + T s)] (an n x T x T array).  For a row: m_s = sum of
   value p_col over its entries of trait s, in entry order; y_t = sum_s
   W_ts m_s in s order; then each entry adds value y_trait to q_col, in
   entry order. */
struct TraitProduct {
    int k, n, traits;
    const int *colptr, *rowind;
    const double *values;
    const CorrelatedSet *sets;
    int nsets;
    const int *rowptr, *cols, *trait;
    const double *entries, *weights;
    bool per_row;
    double *m, *y;

    void operator()(double *pq) const
    {
        symmetric_upper_product(k, colptr, rowind, values, pq);
        for (int s = 0; s < nsets; ++s) correlated_set_product(sets[s], pq);
        const std::size_t nn = static_cast<std::size_t>(n);
        for (int i = 0; i < n; ++i) {
            for (int s = 0; s < traits; ++s) m[s] = 0.0;
            for (int e = rowptr[i]; e < rowptr[i + 1]; ++e) {
                m[trait[e]] += rounded_product(entries[e], pq[2 * static_cast<std::size_t>(cols[e])]);
            }
            for (int t = 0; t < traits; ++t) {
                double yt = 0.0;
                for (int s = 0; s < traits; ++s) {
                    const std::size_t ts = static_cast<std::size_t>(t) + static_cast<std::size_t>(traits) * s;
                    const double w = per_row ? weights[static_cast<std::size_t>(i) + nn * ts] : weights[ts];
                    yt += rounded_product(w, m[s]);
                }
                y[t] = yt;
            }
            for (int e = rowptr[i]; e < rowptr[i + 1]; ++e) {
                pq[2 * static_cast<std::size_t>(cols[e]) + 1] += rounded_product(entries[e], y[trait[e]]);
            }
        }
    }
};

}  // namespace

extern "C" {

/*  conjugate_gradients_(k, colptr, rowind, values, diagonal, b, x,
 *                       tolerance, max_iterations, work, iterations,
 *                       residual)
 *
 *  Solves C x = b from the start x (overwritten by the solution) until
 *  r'D^-1 r <= tolerance^2 b'D^-1 b (r = b - C x, D the diagonal),
 *  max_iterations steps, or a step that rounding has left without a
 *  descent (p'Cp or r'D^-1 r not positive).  `work` holds 4k doubles: the
 *  residual, the preconditioned residual, then the direction and its
 *  product interleaved.  On return `iterations` is the number of steps
 *  taken and `residual` the relative residual sqrt(r'D^-1 r / b'D^-1 b) of
 *  the recursion.
 */
void conjugate_gradients_(const int *k, const int *colptr, const int *rowind,
                          const double *values, const double *diagonal,
                          const double *b, double *x, const double *tolerance,
                          const int *max_iterations, double *work,
                          int *iterations, double *residual)
{
    const int n = *k;
    const auto product = [n, colptr, rowind, values](double *pq) {
        symmetric_upper_product(n, colptr, rowind, values, pq);
    };
    const DiagonalPreconditioner prec = {diagonal};
    cg_recursion(n, product, prec, b, x, *tolerance, *max_iterations, work, iterations,
                 residual);
}

/*  conjugate_gradients_call(colptr, rowind, values, diagonal, b, x,
 *                           tolerance, max_iterations): the solve above
 *  through .Call, reading the matrix and b where R holds them (.C copied
 *  the matrix in and out at every draw, 75 MB for a national pedigree's
 *  equations); list(x, iterations, residual), x a new vector.
 */
SEXP conjugate_gradients_call(SEXP colptr, SEXP rowind, SEXP values, SEXP diagonal, SEXP b,
                              SEXP x, SEXP tolerance, SEXP max_iterations)
{
    call_checks::need_type(colptr, INTSXP, "colptr");
    if (LENGTH(colptr) < 1) Rf_error("`colptr` must have one more entry than the columns, got none");
    const int k = LENGTH(colptr) - 1;
    need_upper_triangle(colptr, rowind, values, k);
    call_checks::need_type(diagonal, REALSXP, "diagonal");
    call_checks::need_type(b, REALSXP, "b");
    call_checks::need_type(x, REALSXP, "x");
    call_checks::need_length(diagonal, k, "diagonal", "one per equation of the matrix");
    call_checks::need_length(b, k, "b", "one per equation of the matrix");
    call_checks::need_length(x, k, "x", "one per equation of the matrix");
    if (XLENGTH(tolerance) != 1) Rf_error("`tolerance` must be one number");
    const double tol = Rf_asReal(tolerance);
    const int max_steps = call_checks::need_count(max_iterations, "max_iterations", 0);
    const char *fields[] = {"x", "iterations", "residual", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, fields));
    SEXP xs = SET_VECTOR_ELT(out, 0, Rf_duplicate(x));
    double *work = reinterpret_cast<double *>(R_alloc(4 * static_cast<std::size_t>(k > 0 ? k : 1),
                                                      sizeof(double)));
    int steps = 0;
    double residual = 0.0;
    conjugate_gradients_(&k, INTEGER(colptr), INTEGER(rowind), REAL(values), REAL(diagonal),
                         REAL(b), REAL(xs), &tol, &max_steps, work, &steps, &residual);
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(steps));
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(residual));
    UNPROTECT(1);
    return out;
}

/*  trait_conjugate_gradients_call(colptr, rowind, values, sets, rowptr,
 *                                 cols, trait, entries, weights, traits,
 *                                 diagonal, pairs, b, x, tolerance,
 *                                 max_iterations): the solve of
 *  conjugate_gradients_call() for the equations of several traits (see
 *  TraitProduct): the penalty P by its upper triangle (colptr, rowind,
 *  values; no entries in the columns of the correlated sets), `sets` a
 *  list of the correlated sets, each list(colptr, rowind, values, starts,
 *  sigma_inv) (A's upper triangle, the 0-based first position of each of
 *  its d blocks, Sigma^-1 as d x d values), the design by rows (rowptr,
 *  0-based columns `cols` and traits `trait`, values `entries`), the
 *  weights a T x T matrix (T^2 values, T = `traits`) or one per row (n T^2
 *  values, an n x T x T array), preconditioned by the diagonal and the
 *  inverse 2 x 2 blocks of `pairs` (PairPreconditioner; list(first,
 *  second, inv11, inv12, inv22), no pairs for the diagonal alone).
 *  list(x, iterations, residual).
 */
SEXP trait_conjugate_gradients_call(SEXP colptr, SEXP rowind, SEXP values, SEXP sets,
                                    SEXP rowptr, SEXP cols, SEXP trait, SEXP entries,
                                    SEXP weights, SEXP traits, SEXP diagonal, SEXP pairs,
                                    SEXP b, SEXP x, SEXP tolerance, SEXP max_iterations)
{
    call_checks::need_type(colptr, INTSXP, "colptr");
    if (LENGTH(colptr) < 1) Rf_error("`colptr` must have one more entry than the columns, got none");
    const int k = LENGTH(colptr) - 1;
    need_upper_triangle(colptr, rowind, values, k);
    call_checks::need_type(sets, VECSXP, "sets");
    const int nsets = LENGTH(sets);
    CorrelatedSet *set = reinterpret_cast<CorrelatedSet *>(
        R_alloc(nsets > 0 ? nsets : 1, sizeof(CorrelatedSet)));
    for (int s = 0; s < nsets; ++s) {
        SEXP one = VECTOR_ELT(sets, s);
        if (TYPEOF(one) != VECSXP || LENGTH(one) != 5) {
            Rf_error("`sets[[%d]]` must be a list of 5 (colptr, rowind, values, starts, sigma_inv)",
                     s + 1);
        }
        SEXP scp = VECTOR_ELT(one, 0), sri = VECTOR_ELT(one, 1), sx = VECTOR_ELT(one, 2);
        SEXP st = VECTOR_ELT(one, 3), si = VECTOR_ELT(one, 4);
        call_checks::need_type(scp, INTSXP, "sets colptr");
        if (LENGTH(scp) < 1) Rf_error("`sets[[%d]]` colptr must have one more entry than the levels", s + 1);
        const int L = LENGTH(scp) - 1;
        need_upper_triangle(scp, sri, sx, L);
        call_checks::need_type(st, INTSXP, "sets starts");
        const int d = LENGTH(st);
        call_checks::need_type(si, REALSXP, "sets sigma_inv");
        call_checks::need_length(si, static_cast<R_xlen_t>(d) * d, "sets sigma_inv",
                                 "a d x d matrix for the set's d blocks");
        for (int l = 0; l < d; ++l) {
            const int at = INTEGER(st)[l];
            if (at == NA_INTEGER || at < 0 || at > k - L) {
                Rf_error("`sets[[%d]]` starts must place each block's %d levels within the %d "
                         "equations; got %d", s + 1, L, k, at);
            }
        }
        set[s] = {L, d, INTEGER(scp), INTEGER(sri), INTEGER(st), REAL(sx), REAL(si),
                  reinterpret_cast<double *>(R_alloc(2 * static_cast<std::size_t>(L > 0 ? L : 1) * (d > 0 ? d : 1),
                                                     sizeof(double)))};
    }
    call_checks::need_type(rowptr, INTSXP, "rowptr");
    if (LENGTH(rowptr) < 1) Rf_error("`rowptr` must have one more entry than the rows, got none");
    const int n = LENGTH(rowptr) - 1;
    call_checks::need_type(cols, INTSXP, "cols");
    call_checks::need_type(trait, INTSXP, "trait");
    call_checks::need_type(entries, REALSXP, "entries");
    call_checks::need_type(weights, REALSXP, "weights");
    call_checks::need_pointers(rowptr, n, XLENGTH(cols), "rowptr", "`cols`");
    call_checks::need_length(trait, XLENGTH(cols), "trait", "one per entry of `cols`");
    call_checks::need_length(entries, XLENGTH(cols), "entries", "one per entry of `cols`");
    const int nt = call_checks::need_count(traits, "traits", 1);
    call_checks::need_range(INTEGER(cols), XLENGTH(cols), 0, k - 1, "cols",
                            "0-based columns of the equations");
    call_checks::need_range(INTEGER(trait), XLENGTH(trait), 0, nt - 1, "trait",
                            "0-based traits");
    const R_xlen_t square = static_cast<R_xlen_t>(nt) * nt;
    const bool per_row = XLENGTH(weights) != square;
    if (per_row && XLENGTH(weights) != square * n) {
        Rf_error("`weights` must have length %lld (a %d x %d matrix) or %lld (one such matrix "
                 "per row), got %lld", (long long) square, nt, nt, (long long) square * n,
                 (long long) XLENGTH(weights));
    }
    call_checks::need_type(diagonal, REALSXP, "diagonal");
    call_checks::need_type(b, REALSXP, "b");
    call_checks::need_type(x, REALSXP, "x");
    call_checks::need_length(diagonal, k, "diagonal", "one per equation of the matrix");
    /* the pairs: list(first, second, inv11, inv12, inv22), 0-based */
    call_checks::need_type(pairs, VECSXP, "pairs");
    if (LENGTH(pairs) != 5) Rf_error("`pairs` must be a list of 5 (first, second, inv11, inv12, inv22)");
    SEXP first = VECTOR_ELT(pairs, 0), second = VECTOR_ELT(pairs, 1);
    call_checks::need_type(first, INTSXP, "pairs first");
    call_checks::need_type(second, INTSXP, "pairs second");
    const R_xlen_t npairs = XLENGTH(first);
    call_checks::need_length(second, npairs, "pairs second", "one per pair");
    for (int j = 2; j < 5; ++j) {
        call_checks::need_type(VECTOR_ELT(pairs, j), REALSXP, "pairs inverse");
        call_checks::need_length(VECTOR_ELT(pairs, j), npairs, "pairs inverse", "one per pair");
    }
    call_checks::need_range(INTEGER(first), npairs, 0, k - 1, "pairs first", "0-based equations");
    call_checks::need_range(INTEGER(second), npairs, 0, k - 1, "pairs second", "0-based equations");
    const PairPreconditioner prec = {REAL(diagonal), static_cast<int>(npairs), INTEGER(first),
                                     INTEGER(second), REAL(VECTOR_ELT(pairs, 2)),
                                     REAL(VECTOR_ELT(pairs, 3)), REAL(VECTOR_ELT(pairs, 4))};
    call_checks::need_length(b, k, "b", "one per equation of the matrix");
    call_checks::need_length(x, k, "x", "one per equation of the matrix");
    if (XLENGTH(tolerance) != 1) Rf_error("`tolerance` must be one number");
    const double tol = Rf_asReal(tolerance);
    const int max_steps = call_checks::need_count(max_iterations, "max_iterations", 0);
    const char *fields[] = {"x", "iterations", "residual", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, fields));
    SEXP xs = SET_VECTOR_ELT(out, 0, Rf_duplicate(x));
    double *work = reinterpret_cast<double *>(R_alloc(4 * static_cast<std::size_t>(k > 0 ? k : 1),
                                                      sizeof(double)));
    double *local = reinterpret_cast<double *>(R_alloc(2 * static_cast<std::size_t>(nt),
                                                       sizeof(double)));
    const TraitProduct product = {k, n, nt, INTEGER(colptr), INTEGER(rowind), REAL(values),
                                  set, nsets, INTEGER(rowptr), INTEGER(cols), INTEGER(trait),
                                  REAL(entries), REAL(weights), per_row, local, local + nt};
    int steps = 0;
    double residual = 0.0;
    cg_recursion(k, product, prec, REAL(b), REAL(xs), tol, max_steps, work, &steps,
                      &residual);
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(steps));
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(residual));
    UNPROTECT(1);
    return out;
}

/*  symmetric_quad_form_call(colptr, rowind, values, u): u'Cu for C by its
 *  upper triangle, as R's sum(u * as.vector(C %*% u)) gives it for a
 *  dsCMatrix: the product's sums in the order above (the order of the
 *  Matrix package's product), then each u_i q_i rounded and added in a
 *  long double in index order, +-Inf beyond the double range.  For the
 *  variance steps of a pedigree term at every iteration.
 */
SEXP symmetric_quad_form_call(SEXP colptr, SEXP rowind, SEXP values, SEXP u)
{
    call_checks::need_type(colptr, INTSXP, "colptr");
    if (LENGTH(colptr) < 1) Rf_error("`colptr` must have one more entry than the columns, got none");
    const int k = LENGTH(colptr) - 1;
    need_upper_triangle(colptr, rowind, values, k);
    call_checks::need_type(u, REALSXP, "u");
    call_checks::need_length(u, k, "u", "one per column of the matrix");
    const int *cp = INTEGER(colptr), *ri = INTEGER(rowind);
    const double *uv = REAL(u);
    double *pq = reinterpret_cast<double *>(R_alloc(2 * static_cast<std::size_t>(k > 0 ? k : 1),
                                                    sizeof(double)));
    for (int i = 0; i < k; ++i) pq[2 * static_cast<std::size_t>(i)] = uv[i];
    symmetric_upper_product(k, cp, ri, REAL(values), pq);
    long double total = 0.0L;
    for (int i = 0; i < k; ++i) total += rounded_product(uv[i], pq[2 * static_cast<std::size_t>(i) + 1]);
    double out;
    if (total > DBL_MAX) out = R_PosInf;
    else if (total < -DBL_MAX) out = R_NegInf;
    else out = static_cast<double>(total);
    return Rf_ScalarReal(out);
}

}  // extern "C"
