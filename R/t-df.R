# The t link's degrees of freedom as a parameter of the chain: its prior
# and its move.  The move draws df given the residuals of the liabilities
# with the mixing weights integrated out (each residual r_i is then t(df)),
# and runs just before the weights are drawn given df, so that df and the
# weights are drawn together from their conditional.

# The prior of an estimated df: gamma(shape 2, rate 0.1) restricted to
# df > 1, where the residual has a mean (brms's prior of the student
# family's df).
t_df_prior <- list(shape = 2, rate = 0.1, lower = 1)

# Log prior of df, on log df (with the Jacobian df).
log_prior_t_df <- function(df, prior) {
  if (!(df > prior$lower && is.finite(df))) return(-Inf)
  prior$shape * log(df) - prior$rate * df
}

# Log density of n residuals with squares r2 under t(df), up to a constant.
log_t_residuals <- function(df, r2) {
  length(r2) * (lgamma((df + 1) / 2) - lgamma(df / 2) - 0.5 * log(df)) -
    (df + 1) / 2 * sum(log1p(r2 / df))
}

# One slice-sampling update of df given the residuals r, on log df.
draw_t_df <- function(df, r, prior) {
  r2 <- r * r
  log_density <- function(log_df) {
    v <- exp(log_df)
    lp <- log_prior_t_df(v, prior)
    if (is.finite(lp)) lp + log_t_residuals(v, r2) else lp
  }
  exp(slice_1d(log(df), log_density, width = 1))
}
