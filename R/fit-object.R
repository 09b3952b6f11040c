# The fitted object, built from the chains' results, and the record of a
# chain read back from it (what extend() continues from).

threshold_names <- function(lev) {
  paste(lev[-length(lev)], lev[-1L], sep = "|")
}

# The fitted object: the draws as coda objects, WAIC, and what the methods
# need of the model description under the model's own names (terms, `re`
# with its covariance structures, `re_sets`, the `link` object).  Its size
# is O(n + q): the covariance structures are plain sparse data.
assemble_fit <- function(model, chains, call, s) {
  thr <- threshold_names(model$levels)
  beta_names <- as.character(colnames(model$X))
  vc_names <- c(vapply(model$re, `[[`, "", "variance_name"),
                unlist(lapply(model$re_sets, `[[`, "covariance_names")))
  re_names <- unlist(lapply(model$re, `[[`, "effect_names"))
  link_names <- link_parameter_names(model$link)
  nominal_names <- as.character(model$nominal$names)
  scale_names <- as.character(model$scale$names)
  p <- model$p
  start <- s$burnin + s$thin
  # the draws of the random effects are named once: that copy is both
  # `fit$ranef` and what the coda output binds
  ranef <- if (model$q && !is.null(chains[[1]]$ranef)) {
    lapply(chains, function(ch) {
      re <- ch$ranef
      colnames(re) <- re_names
      re
    })
  }
  one_chain <- function(i) {
    ch <- chains[[i]]
    cols <- cbind(ch$beta, ch$tau[, -1L, drop = FALSE], ch$varcomp, ch$link_par)
    colnames(cols) <- c(beta_names, thr[-1L], nominal_names, scale_names, vc_names, link_names)
    if (s$save_ranef && length(re_names)) cols <- cbind(cols, ranef[[i]])
    coda::mcmc(cols, start = start, thin = s$thin)
  }
  draws <- coda::mcmc.list(lapply(seq_along(chains), one_chain))
  moments <- if (model$q) moments_combine(lapply(chains, `[[`, "ranef_moments"))
  ranef_summary <- if (model$q) {
    cbind(mean = moments$mean,
          sd = if (moments$m > 1) sqrt(moments$m2 / (moments$m - 1)) else NA_real_)
  }
  if (!is.null(ranef_summary)) rownames(ranef_summary) <- re_names
  loglik <- coda::mcmc.list(lapply(chains, function(ch) {
    coda::mcmc(matrix(ch$loglik, ncol = 1L, dimnames = list(NULL, "loglik")),
               start = start, thin = s$thin)
  }))
  structure(list(
    call = call, formula = model$formula, terms = model$terms,
    link = model$link, df = s$df, sigma2 = s$sigma2, levels = model$levels,
    fixed_threshold = stats::setNames(0, thr[1]),
    draws = draws, ranef = ranef, ranef_thin = if (model$q) chains[[1]]$ranef_thin,
    ranef_summary = ranef_summary, loglik = loglik,
    # with two categories no threshold is proposed: no acceptance rate
    acceptance = do.call(rbind, lapply(chains, function(ch) {
      if (model$K > 2L) ch$acceptance else ch$acceptance * NA
    })),
    sd_prop = vapply(chains, `[[`, 0, "sd_prop"),
    # acceptance of the nominal and scale effects' steps, a matrix per chain
    ns_acceptance = if (!is.null(chains[[1]]$ns_acceptance)) lapply(chains, `[[`, "ns_acceptance"),
    # of the marginal step of the fixed effects and thresholds: a row per
    # chain that took it (burn-in, kept, and whether it ran after burn-in)
    marginal_acceptance = marginal_acceptance_table(chains),
    waic = waic_combine(lapply(chains, `[[`, "waic")),
    re = model$re, re_sets = model$re_sets,
    X = model$X, offset = model$offset, offset_call = model$offset_call,
    xlevels = model$xlevels, contrasts = model$contrasts,
    nobs = model$n, y = factor(model$levels[model$y], levels = model$levels),
    model = model$frame, settings = s[setdiff(names(s), "cl")],
    beta_names = beta_names, threshold_names = thr[-1L], vc_names = vc_names,
    link_names = link_names, scale = model$scale,
    # the transposed design is the sampler's
    nominal = if (!is.null(model$nominal)) model$nominal[setdiff(names(model$nominal), "Xt")],
    nominal_names = nominal_names, scale_names = scale_names,
    solver = iterative_solver_record(model, chains, s)
  ), class = "ordinal_mcmc")
}

# What the conjugate-gradient draws of the location move did, over all
# chains: the terms whose equations they solved, the tolerance, the solves,
# the mean steps per solve, the solves that stopped short of the tolerance
# and the largest final relative residual.  NULL when every draw went
# through a factor.
iterative_solver_record <- function(model, chains, s) {
  solver <- model$sampler$solver
  parts <- if (inherits(solver, "blocked_solver")) solver$blocks
           else list(list(solver = solver, terms = seq_along(model$re)))
  iterative <- Filter(function(part) inherits(part$solver, "iterative_solver"), parts)
  if (!length(iterative)) return(NULL)
  terms <- unlist(lapply(iterative, `[[`, "terms"))
  tallies <- Filter(Negate(is.null), lapply(chains, function(ch) ch$final$state$cg))
  total <- function(name) sum(vapply(tallies, `[[`, 0, name))
  solves <- total("solves")
  list(method = "conjugate gradients", terms = vapply(model$re[terms], `[[`, "", "label"),
       tolerance = s$solver_tolerance, solves = solves,
       steps_per_solve = if (solves > 0) total("steps") / solves else NA_real_,
       unconverged = total("unconverged"),
       largest_residual = max(0, vapply(tallies, `[[`, 0, "residual")))
}

# A warning when some conjugate-gradient solve stopped at its most steps
# short of the tolerance: those draws are not exact to it.
warn_unconverged_solves <- function(fit) {
  rec <- fit$solver
  if (is.null(rec) || !(rec$unconverged > 0)) return(invisible())
  warning(sprintf(paste("%d of the %d conjugate-gradient solves of the location move stopped short",
                        "of the relative tolerance %g (at most %d steps; largest residual %.2g), so",
                        "those draws are not exact to it; loosen `solver_tolerance` or use",
                        "`solver = \"factor\"`."),
                  as.integer(rec$unconverged), as.integer(rec$solves), rec$tolerance,
                  iterative_max_steps, rec$largest_residual), call. = FALSE)
}

# The record of chain `i` of a fit, as record_contents() gives it, from the
# fit's draws (the inverse of one_chain()'s column layout above) and the
# chain's final accumulators.
fitted_record <- function(fit, i, final) {
  m <- unclass(fit$draws[[i]])
  attr(m, "mcpar") <- NULL
  saved_record(kept = nrow(m),
               beta = m[, fit$beta_names, drop = FALSE],
               ranef = if (!is.null(fit$ranef)) unname(fit$ranef[[i]]),
               tau = cbind(0, m[, c(fit$threshold_names, fit$nominal_names, fit$scale_names),
                                drop = FALSE]),
               varcomp = m[, fit$vc_names, drop = FALSE],
               link_par = m[, fit$link_names, drop = FALSE],
               loglik = as.vector(unclass(fit$loglik[[i]])),
               ranef_moments = final$ranef_moments, waic = final$waic,
               ranef_thin = ranef_thin_of(fit))
}

# Every how many kept draws the fit kept the random effects' draws (1 for a
# fit made before they were thinned, which kept all of them or none).
ranef_thin_of <- function(fit) {
  if (is.null(fit$ranef_thin)) 1L else fit$ranef_thin
}

# The rows of posterior_matrix(fit) (chains one after the other) at which
# the fit kept the draws of the random effects, in the order of the rows of
# its `ranef` matrices bound together.
ranef_draw_rows <- function(fit) {
  n <- coda::niter(fit$draws)
  t <- ranef_thin_of(fit)
  unlist(lapply(seq_along(fit$ranef), function(c) {
    (c - 1L) * n + t * seq_len(nrow(fit$ranef[[c]]))
  }))
}
