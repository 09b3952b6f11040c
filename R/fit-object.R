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
    thresholds = model$thresholds,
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

# The arguments a fit was made with, as values: what its refits (kfold(),
# update(), extend()) call ordinal_mcmc() with, so that they fit the model
# the fit holds rather than whatever the names of its call mean where the
# refit runs.  `env` is ordinal_mcmc()'s frame and `call` its match.call().
# Only the arguments given are kept: a default given explicitly could be
# refused where the default is not (`beta_prior_var` with `prior`).
# `data` is the value given (the same object, not a copy); `subset` and
# `weights` are the values of their expressions, evaluated as
# model.frame() evaluates them (in the data, then in the formula's
# environment), once; `na.action` is its value; `offset` stays the
# expression, which the model keeps to evaluate on new data as it does the
# formula's variables.
fit_arguments <- function(env, call, formula) {
  given <- intersect(names(call)[-1L], names(formals(ordinal_mcmc)))
  by_row <- c("subset", "weights", "offset")
  args <- mget(setdiff(given, by_row), envir = env)
  data <- args[["data"]]
  # a multi-trait fit's list of formulas: the first formula's environment
  several <- is.list(formula) && !inherits(formula, "formula") && length(formula) &&
    inherits(formula[[1L]], "formula")
  where <- if (several) environment(formula[[1L]])
           else if (inherits(formula, "formula")) environment(formula)
  for (a in intersect(c("subset", "weights"), given)) {
    expr <- call[[a]]
    args[a] <- list(if (is.null(expr) || is.null(where)) {
      expr
    } else if (!"data" %in% given) {
      eval(expr, where)
    } else if (is.list(data) || is.environment(data)) {
      eval(expr, data, where)
    } else {
      expr
    })
  }
  if ("offset" %in% given) args["offset"] <- list(call$offset)
  args
}

# The arguments a fit was made with, for a refit by `what`; a fit made by
# a version of the package that did not keep them is refused rather than
# refitted from the names of its call.
stored_arguments <- function(fit, what) {
  args <- fit$args
  if (is.null(args)) {
    stop(sprintf("%s refits the model from the formula, data and settings the fit keeps, and this fit keeps none (it was made by an earlier version of the package): refit it with this version first.",
                 what), call. = FALSE)
  }
  args
}

# ordinal_mcmc() on the kept arguments `args` (values, not names to look up
# again), under the environment of the formula: where the model looks up
# what is not in the data, as the fit did.  The refit is known by `call`.
refit_from_arguments <- function(args, call) {
  f <- args$formula
  env <- environment(if (is.list(f) && !inherits(f, "formula")) f[[1L]] else f)
  if (is.null(env)) env <- globalenv()
  fit <- do.call(ordinal_mcmc, args, envir = env)
  fit$call <- call
  fit
}

# `call` with its argument `name` set to `value`, or without it for NULL.
set_call_argument <- function(call, name, value) {
  if (!is.null(value)) {
    call[[name]] <- value
  } else if (name %in% names(call)) {
    call[[name]] <- NULL
  }
  call
}

# The arguments of a refit: `args` with `changes` (arguments of
# ordinal_mcmc(), named) in place of their own; a change to NULL is given
# as NULL, `drop` are left out.
change_arguments <- function(args, changes, what) {
  if (length(changes)) {
    nm <- names(changes)
    if (is.null(nm) || !all(nzchar(nm))) {
      stop(sprintf("%s: give the changes of the refit as named arguments of ordinal_mcmc(), such as chains = 1.",
                   what), call. = FALSE)
    }
    unknown <- setdiff(nm, names(formals(ordinal_mcmc)))
    if (length(unknown)) {
      stop(sprintf("%s: `%s` is not an argument of ordinal_mcmc()%s.", what, unknown[1L],
                   if (unknown[1L] == "envir") paste(" (the refits are made from the formula and data",
                                                     "the fit keeps, not from its call evaluated in an",
                                                     "environment)") else ""),
           call. = FALSE)
    }
    args[nm] <- changes
  }
  args
}

#' Refitting a threshold model with changes
#'
#' `update(fit, ...)` fits the model again from what the fit keeps
#' (`fit$args`: its formula, data, priors, `ainv` or pedigree and settings,
#' as the values it was made with), with the arguments of [ordinal_mcmc()]
#' given in `...` in place of its own; `formula.` changes the formula as
#' [stats::update.formula()] does (`. ~ . + x`). The names in the fit's call
#' are not looked up again, so a fit made inside a function, or from data
#' changed since, is refitted as the model it is. `subset`, `weights` and
#' `offset` are taken as in [ordinal_mcmc()], as expressions of the data;
#' with new `data`, a `subset` or `weights` of the fit (values for the rows
#' of its own data) must be given again, or as `NULL`. The refit runs
#' without the fit's checkpoint unless `checkpoint` is given.
#'
#' @param object A fit from [ordinal_mcmc()].
#' @param formula. Changes to the formula, as in [stats::update.formula()];
#'   a multi-trait fit's formulas in full.
#' @param ... Arguments of [ordinal_mcmc()], named, that replace the fit's own.
#' @return The new fit, whose call is the fit's call with the changes.
#' @examples
#' set.seed(1)
#' fit <- ordinal_mcmc(rating ~ temp, data = tasting, iter = 200, burnin = 100,
#'                     chains = 1, verbose = FALSE)
#' wider <- update(fit, . ~ . + contact, iter = 300)
#' wider$call
#' @concept fitting
#' @export
update.ordinal_mcmc <- function(object, formula., ...) {
  args <- stored_arguments(object, "update()")
  by_row <- c("subset", "weights", "offset")
  exprs <- as.list(substitute(list(...)))[-1L]
  nm <- names(exprs)
  if (length(exprs) && (is.null(nm) || !all(nzchar(nm)))) {
    stop("update(): give the changes as named arguments of ordinal_mcmc(), such as iter = 4000.",
         call. = FALSE)
  }
  # the row arguments as expressions of the data, the others as values
  changes <- stats::setNames(vector("list", length(exprs)), nm)
  for (i in seq_along(exprs)) {
    changes[i] <- list(if (nm[i] %in% by_row) exprs[[i]] else ...elt(i))
  }
  if ("data" %in% nm) {
    stale <- setdiff(intersect(c("subset", "weights"), names(args)), nm)
    if (length(stale)) {
      stop(sprintf("update() with new `data`: the fit's %s %s values for the rows of its own data; give %s again for the new data (or as NULL).",
                   paste0("`", stale, "`", collapse = " and "),
                   if (length(stale) > 1L) "are" else "is", if (length(stale) > 1L) "them" else "it"),
           call. = FALSE)
    }
  }
  call <- object$call
  if (!missing(formula.)) {
    # a multi-trait fit's formulas are given in full (a censored trait alone has one)
    multi <- is_multi_trait_formula(args$formula) && !has_censoring(args$formula)
    if (multi && inherits(formula., "formula") && "." %in% all.names(formula.)) {
      stop("update() of a multi-trait fit takes its formulas in full, as `formula = list(...)`, not changes written with `.`.",
           call. = FALSE)
    }
    args$formula <- if (multi || !inherits(formula., "formula")) formula.
                    else stats::update(args$formula, formula.)
    call <- set_call_argument(call, "formula", args$formula)
  }
  if (!"checkpoint" %in% nm) {
    args$checkpoint <- NULL
    call <- set_call_argument(call, "checkpoint", NULL)
  }
  args <- change_arguments(args, changes, "update()")
  for (a in by_row) if (a %in% names(args) && is.null(args[[a]])) args[[a]] <- NULL
  for (i in seq_along(exprs)) call <- set_call_argument(call, nm[i], exprs[[i]])
  refit_from_arguments(args, call)
}
