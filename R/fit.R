#' Bayesian threshold models for ordered categorical responses
#'
#' Fits an ordinal probit model (`link = "normal"`) or a Student-t link model
#' (`link = "t"`, carried by gamma mixing weights) with fixed effects,
#' random intercepts `(1 | g)` and random slopes `(1 + x | g)`, by Markov
#' chain Monte Carlo.
#'
#' **Model.** Observation i has a liability `z_i = x_i'beta + sum_b u_b[g_i] +
#' e_i` and falls in category k when `tau_{k-1} < z_i <= tau_k`. The first
#' threshold is fixed at 0 (the intercept carries the location) and the
#' residual variance is fixed at `sigma2` (1 by default) under the normal link
#' and at 1 under the t link, where `e_i` is Student-t with `df` degrees of
#' freedom. Each random-intercept term is a block of effects
#' `u_b ~ N(0, var(g) A_b^{-1})`, with `A_b` the identity or a precision
#' matrix given in `ainv`. By default the standard deviation `sqrt(var(g))`
#' has a half-t prior with 3 degrees of freedom and scale 1 (in units of the
#' latent residual sd); an inverse-gamma prior on `var(g)` with shape
#' `prior_shape` and scale `prior_scale` is used when either is given, and
#' `prior` names any choice (see [ordinal_prior()]). Fixed effects have
#' independent normal priors with mean 0 and variance `beta_prior_var`
#' (infinite, that is flat, by default); thresholds have a flat prior.
#'
#' **Random slopes and correlated terms.** Each column of a bar's left-hand
#' side is a block of effects, one per level: `(1 + x | g)` (or `(x | g)`)
#' has an intercept block `g:(Intercept)` and a slope block `g:x`, whose
#' effect for level l adds `u[l] * x_i` to the liability. In a `|` bar the
#' blocks are correlated: the effects `(u_1[l], ..., u_d[l])` of the d
#' blocks have covariance `Sigma (x) A^{-1}` over the levels, `Sigma` a d x
#' d covariance matrix and `A` the identity (or the precision matrix of
#' `ainv` for g). A `||` bar, `(1 + x || g)`, gives each block its own
#' variance. Bars with the same id between their bars, `(1 |p| animal) +
#' (1 |p| dam)`, are correlated with each other: their grouping factors must
#' share their levels and precision (both given the same `ainv`), which is
#' the direct-maternal animal model (the calf's own genetic effect and its
#' dam's maternal genetic effect, from one pedigree). By default `Sigma` has
#' the hierarchical half-t prior of Huang and Wand (2013) with `nu` the
#' half-t's degrees of freedom: every sd has the same half-t prior as a
#' block of its own and each correlation has the density proportional to
#' `(1 - r^2)^(nu / 2 - 1)` (uniform for `nu = 2`); with the inverse-gamma
#' prior, `Sigma` is inverse-Wishart with `2 shape + d - 1` degrees of
#' freedom and scale `2 scale I`, whose variances have that inverse-gamma
#' prior. The draws hold `var(g:(Intercept))`, `var(g:x)` and
#' `cov(g:(Intercept),g:x)`; [VarCorr()] adds the sds and correlations.
#'
#' **Sampler.** Each iteration (1) with `expand = TRUE`, stretches the
#' intercept and each threshold together with the liabilities they bound;
#' (2) draws all fixed and random effects jointly from their normal
#' full conditional through a Cholesky factor of the mixed-model equations
#' (dense for a few effects, sparse otherwise); when a term with a known
#' precision matrix has 1000 levels or more and other random terms exist
#' (an animal model with herd-year-seasons, say), the effects are drawn in
#' two blocks in turn, each from its full conditional given the other: the
#' fixed effects with the known-precision terms (and the terms correlated
#' with them), then the other random terms, whose separate factors cost a
#' fraction of the joint one; (3) with `expand = TRUE`, rescales
#' liabilities, thresholds and effects jointly; (4) draws the variance
#' components (under the half-t prior, a block of independent effects has
#' its variance drawn with its effects integrated out, then its effects
#' given the variance, and so does one with a known precision matrix and at
#' most 500 observed levels under the probit link, through the eigenvectors
#' of its observed levels' relationships; other known-precision terms by
#' parameter expansion) and the covariance matrix of each correlated term,
#' which then moves with its effects by a joint rescaling and by a joint
#' linear map (u_k to sum_l G_kl u_l, `Sigma` to `G Sigma G'`, accepted on
#' the prior of `Sigma`), so that the variances and the correlations travel
#' with effects that are many (direct and maternal genetic effects); (5) under
#' the t link, draws the mixing weights; (6) moves the free thresholds
#' jointly by a Metropolis-Hastings step whose proposal draws each threshold
#' from a normal truncated between its proposed lower and current upper
#' neighbour, with the liabilities integrated out; (7) with `expand = TRUE`,
#' moves the fixed effects and the free thresholds together by an
#' independence Metropolis-Hastings step on their posterior with the
#' liabilities integrated out (given the random effects and the mixing
#' weights): a multivariate t proposal (20 degrees of freedom) in the fixed
#' effects and the logarithms of the thresholds' increments, from the mean
#' and covariance of the burn-in's second half (with random effects, their
#' regression on the random terms' sums against the fixed design, held by
#' the step), first built at three quarters of the burn-in, fixed after it,
#' and left out if it was accepted less than 10 % of the time over the last
#' quarter of the burn-in (it needs a burn-in whose quarter has 50
#' iterations and 10 per parameter of its regression, and is not used with
#' nominal or scale effects). With random effects or mixing weights, a
#' rejected proposal is followed by a second one, accepted with the
#' delayed-rejection probability that keeps the step reversible (the
#' acceptance reported counts either). Without random effects, mixing weights,
#' nominal or scale effects, and where the step was accepted at least half
#' the time in the burn-in's last quarter, seven iterations in eight after
#' the burn-in are that step alone (the liabilities it leaves behind are
#' drawn anew before the next full iteration); (8) with `expand = TRUE`,
#' rescales each term with a known precision matrix whose variance step (4)
#' draws given the liabilities (the animal models' pedigree terms) jointly
#' with its variance, `u` to `c u` and the variance to `c^2` times it, `c`
#' drawn by slice sampling from its conditional with the liabilities
#' integrated out (the slice's width adapted during burn-in), which frees
#' the variance from the liabilities that pin it when the levels have few
#' records; (9) draws all liabilities from their truncated normals (the
#' first ones before the first iteration). The proposal deviation of the thresholds is adapted
#' during burn-in toward an acceptance rate of 0.3 to 0.45 and then frozen.
#' With `expand = TRUE` the stretch moves carry the thresholds, and step (6)
#' runs in every 10th iteration only. Under the t link the
#' thresholds are proposed by the t kernel given one category fewer, so
#' all links move the same thresholds (all but the first). Under the logit
#' link the mixing variance of each residual is `(2 psi)^2` with `psi`
#' Kolmogorov-Smirnov distributed (Andrews and Mallows 1974), drawn given
#' the residual by the exact rejection sampler of Holmes and Held (2006),
#' in place of step (5)'s gamma weights; the other moves are the t link's.
#'
#' **Nominal and scale effects.** `nominal = ~ w` relaxes the
#' proportional-odds (parallel-lines) assumption for `w`: it gives every
#' threshold an effect of its own, so that observation i falls in category
#' k when `tau_{k-1} + w_i'gamma_{k-1} < z_i <= tau_k + w_i'gamma_k`, as in
#' `ordinal::clm()`. A nominal term cannot also be a location term of
#' `formula` (its effect on all thresholds together is the location
#' effect). The thresholds must increase on every row of the data: the
#' posterior is 0 where they cross. The draws are named `1|2:w`, `2|3:w`,
#' ... for every threshold, the first included (its intercept stays fixed
#' at 0). `scale = ~ s` makes the latent residual sd of observation i
#' `exp(s_i'delta)` (times the link's residual scale), with draws named
#' `scale:s`; the scale formula has no intercept. Under the t and logit
#' links the scale multiplies the mixing scale. The fixed effects' prior
#' (`beta_prior_var`) applies to the nominal and scale effects too. Each
#' iteration moves each threshold's block (the threshold with its nominal
#' effects; for the first, the intercept with every higher threshold) and
#' the scale effects by random-walk Metropolis-Hastings steps with the
#' liabilities integrated out, their proposals adapted over the burn-in
#' (the threshold stretch and step (6) are left out under nominal
#' effects); the liabilities are then drawn within each observation's own
#' thresholds and scale. Whether a term's effect on the thresholds departs
#' from proportional odds can be judged by comparing the two fits'
#' expected predictive accuracy: `loo::loo_compare(fit, fit_nominal)`
#' (see the README).
#'
#' **Reproducibility.** Each chain runs on its own L'Ecuyer-CMRG stream
#' derived from the current R seed, so `set.seed()` followed by a fit gives
#' the same draws whether the chains run serially, on `cores` processes, on
#' a cluster `cl` or through futures (`future = TRUE`) under any
#' `future::plan()`.
#'
#' @param formula A formula `response ~ terms + (1 | g)`, with random slopes
#'   `(1 + x | g)`, `(1 + x || g)` or `(0 + x | g)` as in lme4. The response is an
#'   ordered factor, a factor (levels taken in their order) or integer codes
#'   (taken in increasing order); every category must be observed. The
#'   grouping side of a bar may be any expression of the data (`factor(g)`,
#'   an interaction `g:h`, of factors or integers); nesting `(1 | a/b)` is
#'   `(1 | a) + (1 | a:b)`. Covariates may be transformed (`poly()`,
#'   `scale()`, `splines::ns()`): predictions for new data use the
#'   transformation of the fit. `offset()` terms add a known part to the
#'   linear predictor. Without fixed effects (`y ~ 0 + (1 | g)`) the first
#'   threshold at 0 fixes the location.
#'
#'   **Several responses** make a multi-trait model: a list of formulas,
#'   `list(ease ~ parity + (1 |g| animal), weight ~ parity + sex + (1 |g|
#'   animal))`, or `cbind(y1, y2) ~ rhs` for the same terms in every
#'   trait. An ordered factor, a factor or integer codes with at most 10
#'   values is an ordinal (threshold) trait under its link (see `link`), another
#'   numeric response a Gaussian trait (see `family`; a trait of more
#'   whole-number values is said to be taken as Gaussian). Random terms over
#'   the same factor are correlated across traits when they share an id
#'   between the bars; the traits' residuals have one covariance matrix,
#'   an ordinal trait's residual variance fixed at 1, whose prior is
#'   inverse-Wishart(T + 1, I) for T traits (on the scale of each Gaussian
#'   trait's records divided by their sd, which is also the scale of the
#'   random terms' priors) held to those unit variances. A row with a
#'   missing record of a trait keeps its other records; rows with a
#'   missing covariate or grouping level are dropped. The draws are named
#'   by trait (`ease:parity2`, `ease:2|3`, `var(animal:ease)`,
#'   `cov(animal:ease,animal:weight)`, `var(residual:weight)`,
#'   `cov(residual:ease,residual:weight)`); [VarCorr()] gives the genetic
#'   and residual covariance and correlation matrices, [variance_ratio()]
#'   each trait's heritability. Each iteration draws all traits' effects
#'   jointly (through a factor of their joint equations; by the canonical
#'   transformation, one set of equations per trait, where the traits
#'   share their fixed terms, the fixed effects' prior is flat and the only
#'   random term is one correlated intercept per trait; or by conjugate
#'   gradients on the joint equations, as `solver` says, for a national
#'   pedigree: see **Large pedigrees**), every trait's missing records and
#'   liabilities given the
#'   others (an ordinal trait's thresholds by its single-trait moves on
#'   that conditional), the covariance matrices, and, with `expand`, a
#'   scale move of each ordinal trait and shears of every correlated set.
#'   An ordinal trait under the logit or t link has a mixing weight
#'   `lambda_it` per row, from its link's scale mixture of normals, and
#'   the residual vector of row i is `N(0, D_i^-1/2 R D_i^-1/2)` with
#'   `D_i = diag(lambda_i)` (1 for a probit or Gaussian trait): each
#'   ordinal trait's residual is then exactly its link's (logistic, or
#'   t with its df), and the residual correlations are those of the normal
#'   core: the draws `cov(residual:ease,residual:weight)` and [VarCorr()]'s
#'   residual matrix are those of `R` (of the scaled residuals
#'   `sqrt(lambda_it) e_it`), a logit or t trait's residual variance being
#'   its link's (`pi^2 / 3`, `df / (df - 2)`). The moves above then run on
#'   the scaled residuals given the weights (the effects with each row's
#'   weights), and the weights are drawn given the residuals (independence Metropolis-Hastings steps
#'   from the single-trait conditional); an estimated df is drawn given
#'   its trait's weights, then with the weights moving along, held at
#'   their quantiles. `log_lik()` integrates the weights out: the
#'   probability of such a trait's category given the row's Gaussian
#'   records (and the other ordinal record) by quadrature over the mixing
#'   distribution (32 points of its quantile function, to about 1e-6 of
#'   the probability), its link's probability exactly when it is the row's
#'   only record; a row with three or more ordinal records of which some
#'   have logit or t links has `NA` (without mixing weights any number of
#'   ordinal records has its probability, the normal box of their
#'   categories by a fixed lattice rule, to about 1e-5); `predict()`, `posterior_predict()`, `residuals()` and
#'   [variance_ratio()] use each trait's link (its residual variance
#'   `pi^2 / 3` or `df / (df - 2)`).
#'   `subset` and `weights` take rows as for one response; a trait's
#'   offset is an `offset()` term of its formula or its entry of `offset =
#'   list(weight = log(days))` (named by trait; a trait without one has
#'   none), which the scale move of an ordinal trait holds fixed while it
#'   scales the trait's effects. `na.action` and `sigma2` are for
#'   single-trait fits. `predict()`
#'   (each trait's category probabilities or expected value),
#'   `posterior_epred()` (the same at every draw), `posterior_predict()`,
#'   `log_lik()` (each row's records: the Gaussian records' density times
#'   the probability of the categories given them), `loo()`, `residuals()`
#'   and `simulate()` (lists by trait), `checkpoint` and [extend()] take
#'   multi-trait fits, as do `posterior_linpred()`, `pp_check()`,
#'   `model.matrix()`, `sigma()` ([multi_trait_draws]), `tidy()`,
#'   `conditional_effects()`, `kfold()` and emmeans, trait by trait
#'   (`resp` names a trait). In
#'   `predict()`, `posterior_epred()` and `posterior_predict()` of new
#'   data, a level of a random term that the fit did not see gets effects
#'   drawn at every draw: jointly for the terms of a correlated set, from
#'   its covariance matrix (so correlated across traits), given the
#'   effects of the fit's levels where those methods are given the new
#'   levels' relationships, `pedigree = list(animal = ped)` (a pedigree of
#'   the fit's animals and the new ones) or `ainv = list(animal = A)` (an
#'   inverse relationship matrix over both): a new animal whose parents are
#'   in the fit has the mean of its parents' effects and its Mendelian
#'   sampling covariance (half the covariance matrix for parents that are
#'   not inbred). Without them, or for a level they lack, a new level is
#'   unrelated: mean 0 and the covariance matrix. `log_lik()` of new data
#'   takes seen levels only (or `re_form = NA`).
#'
#'   **Censored Gaussian traits** are written as in brms, `days |
#'   cens(status) ~ terms`, alone or as one trait of a multi-trait list:
#'   `status` (a column of `data`) gives each record's censoring,
#'   `"none"`, `"right"` (the value is only known to be exceeded: days to
#'   an event not yet seen) or `"left"` (only known not to be exceeded),
#'   or brms's codes `0`, `1`, `-1` (and `FALSE`, `TRUE` for none and
#'   right); interval censoring is not available yet. A censored trait is
#'   a Gaussian trait (the sd that scales it is that of its uncensored
#'   records) whose censored records are drawn each iteration from their
#'   normal given the other traits, truncated to their interval; its draws,
#'   `predict()`, `posterior_predict()` and `simulate()` are a Gaussian
#'   trait's (of the uncensored values), and `log_lik()` gives a censored
#'   record the probability of its interval given the row's other records
#'   (with the ordinal records' intervals, one normal box). A
#'   censored trait alone is fitted by the multi-trait sampler as its
#'   one-trait case, with the multi-trait model's priors and methods.
#' @param data A data frame.
#' @param link `"normal"` (ordinal probit; `"probit"` is accepted as another
#'   name for it), `"logit"` (cumulative logit, the proportional-odds model of
#'   [MASS::polr()] and `ordinal::clm()`; `"logistic"` is another name for
#'   it) or `"t"` (Student-t residuals with `df` degrees of freedom: heavier
#'   tails than the probit). With several responses, one link for every
#'   ordinal trait (`link = "logit"`), or a named vector (or list) of the
#'   links of some ordinal traits, `link = c(ease = "logit")`, the
#'   unnamed ones under the normal link.
#' @param df Degrees of freedom of the t link: a positive number (fixed), or
#'   `"estimate"` (or `NULL`) to estimate them under the prior gamma(shape 2,
#'   rate 0.1) restricted to `df > 1` (the prior of brms's student family).
#'   An estimated df is drawn each iteration given the residuals of the
#'   liabilities, with the mixing weights integrated out (slice sampling on
#'   log df), then the weights given it; its draws are the column `df` of
#'   the fit, and the methods (predictions, `log_lik()`, residuals, variance
#'   ratios) use each draw's df. A finite df is needed (`df = Inf` is the
#'   normal link); a `df` given under another link is ignored, with a warning.
#'   With few observations an estimated df is hardly informed by the data;
#'   a fixed df is then the safer choice. With several responses, one value
#'   for every trait under the t link, or a named vector or list by trait
#'   (`df = list(ease = 4, score = "estimate")`) naming each t trait; an
#'   estimated df of trait `ease` is the column `ease:df` of the draws,
#'   drawn given that trait's mixing weights and then with the weights
#'   held at their prior quantiles (slice sampling on log df).
#' @param iter Number of iterations after burn-in (before thinning); each
#'   chain keeps `iter %/% thin` draws. A fit whose kept draws (over all
#'   chains), fixed-effects design or observations expanded by `weights`
#'   would take more memory than the machine has available (`MemAvailable`
#'   of `/proc/meminfo` on Linux; set `options(quillomarex.memory_available
#'   = bytes)` to give another figure) is refused before anything is
#'   allocated, with a message that says what takes it.
#' @param burnin Number of burn-in iterations (discarded, used to adapt the
#'   threshold proposal).
#' @param thin Keep every `thin`-th iteration after burn-in.
#' @param chains Number of chains.
#' @param verbose Show progress: `TRUE` a progress bar for serial runs, and
#'   one line for chains on `cores` processes or through futures
#'   (iterations done over all chains, time elapsed and an estimate of the
#'   time remaining; see **Chains through futures** for where); `FALSE`
#'   nothing. By default (`NULL`) the same in an interactive session, and
#'   elsewhere (`Rscript`, batch jobs) a line every 30 seconds of a fit
#'   that runs that long, with the iterations done, the time elapsed and
#'   the time left.
#' @param cores Number of processes for the chains (forked; 1 runs serially).
#' @param cl Optional `parallel` cluster to run the chains on.
#' @param future `TRUE` to run the chains through the future package, one
#'   future per chain, under the plan set with `future::plan()`
#'   (sequential, multisession, cluster, a scheduler through
#'   future.batchtools, ...); not together with `cores > 1` or `cl`, whose
#'   work the plan does. See **Chains through futures**.
#' @param solver How the location move draws the fixed and random effects:
#'   `"factor"` through a sparse (or, for small models, dense) Cholesky
#'   factor of their equations, exact; `"iterative"` by conjugate gradients
#'   (a perturbed right-hand side solved to `solver_tolerance`), whose
#'   memory grows with the entries of the equations and not with the
#'   factor's fill; `"auto"` (the default) takes conjugate gradients for the
#'   equations of a term of known precision (a pedigree's) with at least
#'   100 000 levels, and a factor otherwise. The same in multi-trait models,
#'   where `"factor"` keeps the canonical transformation where it applies
#'   and conjugate gradients solve the equations of all traits together.
#'   See **Large pedigrees**.
#' @param solver_tolerance The relative residual to which the
#'   conjugate-gradient draws are solved, measured in the scale of the
#'   equations' diagonal D: sqrt(r'D^-1 r / b'D^-1 b) with r = b - C theta
#'   (default `1e-6`).
#' @param sigma2 Residual variance under the normal link (fixed).
#' @param prior_shape,prior_scale `NULL` (the default): not used, and each
#'   random term's sd has the prior of `prior` (half-t(3, 1) by default).
#'   When either is given (and `prior` is not), every variance component has
#'   an inverse-gamma prior of this shape and scale (1 for the one not
#'   given), as in earlier versions.
#' @param beta_prior_var Prior variance of the fixed effects (`Inf`: flat).
#' @param prior Priors as [ordinal_prior()] gives them (fixed effects and
#'   the standard deviations of the random terms); when given, `prior_shape`,
#'   `prior_scale` and `beta_prior_var` must not be.
#' @param ainv Optional named list of precision matrices, one per grouping
#'   factor (for example an inverse relationship matrix), whose row names
#'   (or column names) cover the factor's levels: a base matrix or a sparse
#'   Matrix-package matrix, such as the `Ainv` of `nadiv::makeAinv()` or
#'   `MCMCglmm::inverseA()` (row names alone are taken for the columns too).
#'   The matrix is kept sparse: its checks (symmetry, positive definiteness
#'   by a sparse Cholesky factor) and the sampler never form a dense copy of
#'   a large one. Levels of the matrix without observations are part of the
#'   term: their effects are drawn too (breeding values of relatives).
#' @param pedigree Optional named list of pedigrees, one per grouping factor,
#'   as an alternative to `ainv` for that factor: `pedigree = list(animal =
#'   ped)` with `ped` a data frame of animal, sire and dam, whose inverse
#'   relationship matrix [pedigree_ainv()] computes. Every level of the
#'   factor must be an animal (or parent) of the pedigree; the other animals
#'   of the pedigree get predicted effects.
#' @param save_ranef Keep the draws of the random effects at every kept
#'   draw and include them in the coda output. The posterior mean and sd of
#'   every random effect always use every kept draw (`fit$ranef_summary`).
#'   Their draws, which the methods need for levels seen in the fit
#'   (`predict()`, `fitted()`, `residuals()`, `log_lik()`, `loo()`,
#'   `posterior_predict()`, `pp_check()`, `simulate()`, the intervals of
#'   `ranef()`), are kept in `fit$ranef`: at every kept draw with
#'   `save_ranef = TRUE` or when they take at most 1e7 numbers per chain
#'   (effects x kept draws, 80 MB); otherwise at every 2nd, 4th, 8th, ...
#'   kept draw, the smallest such thinning that brings them under 1e7
#'   numbers per chain, and a message says so. Those methods then use the
#'   draws that kept the effects (with `re_form = NA`, or for new levels
#'   only, `predict()` uses every draw).
#' @param expand Use the moves that speed up mixing (default `TRUE`): a joint
#'   rescaling of liabilities, thresholds and effects drawn from its
#'   conditional distribution; a stretch of each threshold together with the
#'   liabilities of its two adjacent categories; a stretch of the
#'   intercept together with all thresholds above the first; and the joint
#'   step of the fixed effects and thresholds on their marginal posterior
#'   (step 7 of the sampler). Each leaves the posterior unchanged;
#'   `FALSE` runs the plain sampler.
#' @param family For a multi-trait model: the family of each trait,
#'   `"ordinal"` or `"gaussian"`, named by trait (or one per trait in
#'   order), where the rule of `formula` should not decide; `NULL` for a
#'   single ordinal response. `family = "gaussian"` with one numeric
#'   response fits it as the one-trait case of the multi-trait model: a
#'   Bayesian linear mixed model (random terms, `pedigree`, `ainv`, `scale`
#'   effects for a residual sd by group, `subset`, `weights`, offsets), its
#'   draws named as a trait's (`y:x`, `var(residual:y)`).
#' @param nominal,scale One-sided formulas of nominal (category-specific)
#'   effects on the thresholds and of scale effects on the log of the latent
#'   residual sd, as in `ordinal::clm()` (see Details); `NULL` for none.
#'   For several responses, one formula applies to every trait that takes it
#'   (`nominal`: every ordinal trait; `scale`: every trait), and a named list
#'   gives each trait its own (`nominal = list(ease = ~ parity)`,
#'   `scale = list(weight = ~ herd)`). Draws are named `ease:2|3:parity2`
#'   and `scale:weight:herdB`. A Gaussian trait's scale effects make its
#'   residual sd `exp(s_i'delta)` times that of the reference group
#'   (heterogeneous residual variances), which also scales its residual
#'   covariances with the other traits.
#' @param subset,na.action As in [stats::lm()] (`subset` also for several
#'   responses, `na.action` for one).
#' @param weights Optional frequency weights: whole-number counts of
#'   identical rows, a column of `data` (`weights = n`) or a vector with one
#'   count per row, evaluated as in [stats::lm()] (after `subset`). Each row
#'   stands for as many observations as its count, and rows of count 0 are
#'   dropped: the model is fitted to the rows repeated by their counts, so
#'   that with the same seed the draws are those of a fit on the repeated
#'   rows. The fit, `nobs()`, `fitted()` and `predict()` without `newdata`
#'   all work on these expanded observations (each row repeated in place, in
#'   the order of the rows). Transformations that depend on the data
#'   (`scale()`, `poly()`, `splines::ns()`) are computed from the rows as
#'   given, before they are repeated. The same for several responses: each
#'   row, with all its records, is repeated.
#' @param offset As in [stats::lm()]: a known part of the linear predictor,
#'   one value per observation, evaluated in `data` (added to any `offset()`
#'   terms of the formula, and re-evaluated on new data by `predict`). With an
#'   offset the joint rescaling of `expand` is not used, since the offset does
#'   not scale with the effects; the other moves are. For several responses,
#'   a list named by trait, `offset = list(weight = log(days))`, each entry
#'   an offset of that trait as for one response (an expression of the data,
#'   evaluated again in new data); the scale move of an ordinal trait is
#'   kept, with the trait's offset held fixed.
#' @param checkpoint `NULL`, or the path of a directory where every chain
#'   keeps its complete state while it runs (one file per chain,
#'   `chain-1.rds`, `chain-2.rds`, ...; the directory is created when
#'   needed). See **Checkpoints**.
#' @param checkpoint_every,checkpoint_unit How often each chain writes its
#'   state: every `checkpoint_every` seconds (the default, once a minute) or
#'   iterations, as `checkpoint_unit` says. A chain also writes it when it
#'   completes.
#' @section Checkpoints: With `checkpoint`, each chain writes its state
#'   (parameters, linear predictor, mixing weights, proposal deviation and
#'   adaptation counters, the draws kept so far with the running WAIC and
#'   random-effect accumulators, and its generator state) to a temporary
#'   file in the directory, renamed over the previous one once complete, so
#'   that a fit killed at any moment leaves the last complete state of every
#'   chain. Running the same call again with the same `checkpoint` continues
#'   every chain from its state (a completed chain is not run again) and
#'   gives draws `identical()` to those of an uninterrupted run from the
#'   same seed, whether the chains run serially or on `cores` processes.
#'   A chain that had not started when the run stopped starts from the
#'   stream of the call's seed, so set the same seed before the call again.
#'   `iter` may be larger than in the run that wrote the checkpoint: the
#'   chains then run on to the new length. A checkpoint written for another
#'   model, other data, other settings (`link`, `df`, `burnin`, `thin`,
#'   `chains`, priors, `save_ranef`, `expand`) or another version of the
#'   package is refused; give a new path, or remove the directory, to start
#'   afresh. An interrupt (Ctrl-C) ends the fit with an error after every
#'   chain has written its state, to `checkpoint` or, without one, to a new
#'   directory of the session's temporary directory; the message names it
#'   and says how to continue. A completed fit is continued with
#'   [extend()].
#'
#'   With `future = TRUE` the chains write their snapshots and continue
#'   from them as with `cores`; see **Chains through futures** for where.
#'
#'   A checkpoint file is as trusted as the code that reads it: keep the
#'   directory where only you can write. Before a snapshot is used it is
#'   checked to hold plain data only (numbers, strings, logical values,
#'   matrices and lists of them: no environments, functions, calls,
#'   pointers or classed objects, which could run code), the fields and
#'   sizes this model's chains have, and the fingerprint; any other file is
#'   refused, naming it.
#'
#'   Every snapshot is written with a checksum of its bytes (a CRC-64),
#'   checked before anything in it is read: a file whose bytes have changed
#'   since it was written (a damaged disk, a copy cut short) is refused,
#'   naming it, and so is a snapshot written by a version of the package
#'   from before the checksum, saying so: finish that run with the version
#'   that wrote it, or remove the file to run that chain from its start.
#'
#'   One run at a time writes a checkpoint: while it runs it holds the
#'   directory `lock` in the checkpoint, naming its process, host and the
#'   time that process started. Another run on the same checkpoint is
#'   refused while that process runs; the lock of a process that has ended
#'   (a killed run), or whose id now belongs to a process started later,
#'   is taken over without being asked, as is a lock without its owner
#'   file a few seconds after it was made. A checkpoint directory that
#'   cannot be written is refused, saying so.
#' @section Chains through futures: With `future = TRUE` every chain is one
#'   future of the future package (a suggested package, installed
#'   separately), all created at once under the current `future::plan()`:
#'   `plan(multisession, workers = 2)` runs two chains at a time in
#'   background sessions, `plan(cluster, workers = ...)` on the machines
#'   named, `future.batchtools::batchtools_slurm` as jobs of a Slurm
#'   scheduler. Under a plan with fewer free workers than chains, creating a
#'   future waits for a worker, so the progress line starts once the last
#'   chain has one. Each worker loads the package, looking first in the
#'   library this session loaded it from (so workers of this machine that
#'   do not have that library on their own paths find it too), then in its
#'   own libraries; a worker that cannot load it, or that has another
#'   version loaded, costs its chain. The draws, and the generator of the
#'   session after the fit, are those of a serial run from the same seed;
#'   the chains set their own streams, and the futures are made with `seed
#'   = FALSE` and draw nothing from the workers' generators.
#'
#'   As on `cores` processes, a chain that fails, or whose worker dies,
#'   costs that chain only: the fit is made from the others, with a
#'   warning. The progress line and an interrupt go through files: the
#'   chains write their iteration counts, and on an interrupt (Ctrl-C) the
#'   session writes a stop marker that each chain looks for about once a
#'   second; the chains then write their states and the fit stops, after at
#'   most 30 s, with the message that says how to continue. These files,
#'   like the snapshots, are in the `checkpoint` directory (the progress
#'   counts without one in the session's temporary directory, the stop
#'   marker and states in a new directory there), so on workers of other
#'   machines give a `checkpoint` on a file system they share with the
#'   session; otherwise the line stays at the chains' start, an interrupt
#'   reaches no chain and the states are written where the session does not
#'   see them. A future cannot be cancelled: a chain that starts only after
#'   the interrupt (a job that was waiting in a scheduler's queue) stops
#'   about a second after it starts, writing its state; one whose worker
#'   does not see the marker runs to its end, and its result is dropped.
#' @section Large pedigrees: The Cholesky factor of an animal model's
#'   equations fills in faster than the pedigree grows: at 150 000 animals
#'   it has some 4 x 10^6 entries, at 1.5 x 10^6 more than memory holds. For
#'   such terms the location move draws the effects by perturbation and
#'   conjugate gradients: it draws b ~ N(M'Wz, C), from normals of the
#'   residuals, the fixed effects' prior and a square root of each term's
#'   precision (for a pedigree D^-1/2 (I - P), no denser than the pedigree
#'   itself), and solves C theta = b by conjugate gradients with a Jacobi
#'   preconditioner, starting from the current effects, until the relative
#'   residual (in the scale of the equations' diagonal) is at most
#'   `solver_tolerance`. The solution is a draw from the effects' full
#'   conditional, exact up to that residual; at the default `1e-6` a draw's
#'   error is a few millionths of its posterior spread, and the posterior
#'   agrees with the factor's to Monte Carlo error (tested, and measured on
#'   a 30 000-animal fit in `bench/pedigree-results.md`). Each further
#'   factor of 10 costs about 9 of the 50-80 steps of a solve in an animal
#'   model. A multi-trait model's equations of all traits are solved so
#'   together (`solver = "iterative"`, or `"auto"` with such a term): the
#'   residual normals of each row are drawn with the covariance R^-1 of its
#'   traits, a correlated set's penalty Sigma^-1 (x) A has the square root
#'   chol(Sigma^-1) (x) D^-1/2 (I - P), the products of the equations are
#'   taken from the traits' designs row by row and from A once for all
#'   traits of a correlated set, without forming the equations, and the
#'   preconditioner takes the 2 x 2 block of the two traits' effects of each
#'   level of a correlated pair (the stopping rule staying in the
#'   diagonal's scale). A two-trait animal model of 3 x 10^5 animals took
#'   0.8-1.0 s per iteration on one core, some 60 steps per solve, and 1.8
#'   GB while sampling (`bench/multi-trait-national.R`). Give the pedigree (`pedigree =`) rather than its inverse
#'   (`ainv =`) for such terms: the square root of a given inverse comes
#'   from its Cholesky factor. The fit records the method, the tolerance,
#'   the steps per solve and any solve that stopped short of the tolerance
#'   (`fit$solver`), `print()` says which terms were drawn so, and a solve
#'   that stops at its most steps short of the tolerance is warned about.
#'   The solves start from the chain's state, so a resumed or extended chain
#'   draws as an uninterrupted one.
#' @return An object of class `"ordinal_mcmc"`; see [summary.ordinal_mcmc()],
#'   [predict.ordinal_mcmc()], [as.mcmc.list.ordinal_mcmc()]. It keeps the
#'   arguments it was made with as `fit$args` (the data as given, which
#'   shares its columns with the caller's; `subset` and `weights` as their
#'   values), from
#'   which [`update()`][update.ordinal_mcmc()], [extend()] and
#'   [`kfold()`][ordinal_comparison] refit it.
#' @seealso
#' - [`print()`][ordinal_mcmc-methods], [`summary()`][ordinal_mcmc-methods],
#'   [`coef()`][ordinal_mcmc-methods], [`confint()`][ordinal_mcmc-methods] and
#'   the other methods of a fit: [ordinal_mcmc-methods];
#'   [predict.ordinal_mcmc()] for category probabilities and classes;
#'   [`residuals()`][ordinal_residuals] and [`simulate()`][ordinal_residuals].
#' - [ordinal_prior()] for the priors, [extend()] to run the chains of a
#'   fit further, [pedigree_ainv()] for the inverse relationship matrix of a
#'   pedigree.
#' - [`fixef()`][ordinal_effects], [`ranef()`][ordinal_effects] and
#'   [`VarCorr()`][ordinal_effects] for the effects and variance components,
#'   [variance_ratio()] for intraclass correlations and heritabilities.
#' - [ordinal_draws] for the draws as posterior objects, [log_lik()],
#'   [`loo()`][ordinal_draws], [posterior_predict()] and
#'   [`pp_check()`][ordinal_draws].
#' - The vignette, `vignette("quillomarex", package = "Quillomarex")`, works
#'   through a judge model and an animal model.
#' @concept fitting
#' @examples
#' set.seed(1)
#' fit <- ordinal_mcmc(rating ~ temp + contact, data = tasting,
#'                     iter = 300, burnin = 100, chains = 1, verbose = FALSE)
#' coef(fit)
#'
#' # a random intercept for each judge
#' set.seed(2)
#' fit_judge <- ordinal_mcmc(rating ~ temp + contact + (1 | judge),
#'                           data = tasting, iter = 300, burnin = 100,
#'                           chains = 1, verbose = FALSE)
#' fit_judge
#' VarCorr(fit_judge)
#'
#' # a random intercept and a random slope of temperature for each judge,
#' # correlated; (1 + temp || judge) would make them independent
#' set.seed(3)
#' fit_slope <- ordinal_mcmc(rating ~ temp + contact + (1 + temp | judge),
#'                           data = tasting, iter = 300, burnin = 100,
#'                           chains = 1, verbose = FALSE)
#' VarCorr(fit_slope)
#'
#' # an animal model: the additive genetic effects of a small simulated
#' # pedigree (20 founders, 60 offspring), through its inverse relationship
#' # matrix; the scores are drawn without genetic effects, so the
#' # heritability is near 0 (the vignette simulates breeding values)
#' set.seed(4)
#' ped <- data.frame(animal = sprintf("A%02d", 1:80),
#'                   sire = c(rep(NA, 20), sprintf("A%02d", sample(1:10, 60, TRUE))),
#'                   dam = c(rep(NA, 20), sprintf("A%02d", sample(11:20, 60, TRUE))))
#' calves <- data.frame(animal = rep(ped$animal[21:80], each = 3))
#' calves$score <- cut(rnorm(nrow(calves)), c(-Inf, -0.5, 0.5, Inf),
#'                     labels = c("low", "mid", "high"), ordered_result = TRUE)
#' fit_animal <- ordinal_mcmc(score ~ 1 + (1 | animal), data = calves,
#'                            ainv = list(animal = pedigree_ainv(ped)),
#'                            iter = 300, burnin = 100, chains = 1,
#'                            verbose = FALSE)
#' # the same model: ordinal_mcmc(score ~ 1 + (1 | animal), data = calves,
#' #                              pedigree = list(animal = ped), ...)
#' variance_ratio(fit_animal, "animal")   # heritability, liability scale
#' head(ranef(fit_animal)$animal)         # breeding values, founders too
#'
#' # the t link with 5 degrees of freedom (df = "estimate" estimates them)
#' set.seed(5)
#' fit_t <- ordinal_mcmc(rating ~ temp + contact + (1 | judge),
#'                       data = tasting, link = "t", df = 5, iter = 300,
#'                       burnin = 100, chains = 1, verbose = FALSE)
#' fixef(fit_t)
#'
#' # a censored Gaussian trait: days to an event, right-censored at 12 days
#' # for the animals not yet seen to have it
#' set.seed(6)
#' herd <- data.frame(x = rnorm(100))
#' days <- 10 + 2 * herd$x + rnorm(100, sd = 3)
#' herd$status <- ifelse(days > 12, "right", "none")
#' herd$days <- pmin(days, 12)
#' fit_cens <- ordinal_mcmc(days | cens(status) ~ x, data = herd, iter = 300,
#'                          burnin = 100, chains = 1, verbose = FALSE)
#' fixef(fit_cens)
#' @export
ordinal_mcmc <- function(formula, data, link = c("normal", "logit", "t", "probit", "logistic"),
                         df = 5,
                         iter = 2000, burnin = 500, thin = 1, chains = 2,
                         verbose = NULL, cores = 1L, cl = NULL,
                         sigma2 = 1, prior_shape = NULL, prior_scale = NULL,
                         beta_prior_var = Inf, ainv = NULL,
                         save_ranef = FALSE, expand = TRUE, subset, na.action,
                         weights = NULL, offset, prior = NULL, pedigree = NULL,
                         checkpoint = NULL, checkpoint_every = 60,
                         checkpoint_unit = c("seconds", "iterations"), family = NULL,
                         nominal = NULL, scale = NULL, future = FALSE,
                         solver = c("auto", "factor", "iterative"), solver_tolerance = 1e-6) {
  call <- match.call()
  # several responses, a censored one, or one Gaussian response: the
  # multi-trait model (one trait its T = 1 case)
  multi_trait <- is_multi_trait_formula(formula) || single_gaussian_family(family)
  # several responses take a link per ordinal trait (R/multi-trait-links.R),
  # resolved once the traits are known
  trait_link <- if (multi_trait) list(link = if (!missing(link)) link, df = df, df_given = !missing(df))
  link <- if (multi_trait) "normal" else link_name(link)
  if (!multi_trait && !is.null(family)) {
    stop_arg("family", "NULL for a single response (the link sets its model)", family)
  }
  if (!multi_trait && (!inherits(formula, "formula") || length(formula) != 3L)) {
    stop_arg("formula", "a two-sided formula such as `y ~ x + (1 | g)`", formula)
  }
  settings <- check_settings(link, df, iter, burnin, thin, chains, verbose,
                             cores, cl, sigma2, prior_shape, prior_scale,
                             beta_prior_var, save_ranef, expand, future)
  if (!multi_trait) note_unused_df(link, !missing(df))
  settings$checkpoint <- checkpoint_settings(checkpoint, checkpoint_every,
                                             checkpoint_unit)
  settings$solver <- match.arg(solver)
  settings$solver_tolerance <- check_solver_tolerance(solver_tolerance)
  if (multi_trait) {
    check_multi_trait_call(c(na.action = !missing(na.action), sigma2 = settings$sigma2 != 1))
    priors <- resolve_priors(prior, settings, given = c(
      prior_shape = !is.null(prior_shape), prior_scale = !is.null(prior_scale),
      beta_prior_var = !missing(beta_prior_var)))
    settings$prior <- priors$sd
    args <- fit_arguments(environment(), call, formula)
    # the links as given, by trait (`link` is "normal" for the settings)
    if (!is.null(args$link)) args$link <- trait_link$link
    fit <- fit_multi_trait(formula, data, family, settings, priors, ainv, pedigree, call,
                           parent.frame(), rows = args[intersect(c("subset", "weights"), names(args))],
                           offset = call$offset, trait_link = trait_link,
                           extra = list(nominal = nominal, scale = scale))
    fit$args <- args
    return(fit)
  }

  # the model is built in (a child of) the caller's frame, `subset`,
  # `offset` and `weights` evaluated as model.frame() evaluates them
  build <- call[c(1L, match(c("formula", "data", "subset", "na.action", "offset",
                              "weights"), names(call), 0L))]
  build[[1L]] <- ordinal_model
  build$formula <- formula
  # the data, `subset` and `weights` as the values the fit keeps, evaluated
  # once, here (the data bound under the name the call gives it)
  args <- fit_arguments(environment(), call, formula)
  build_env <- new.env(parent = parent.frame())
  if (!is.null(args$data)) {
    name <- if (is.name(call$data)) as.character(call$data) else "data"
    assign(name, args$data, envir = build_env)
    build$data <- as.name(name)
  }
  for (a in intersect(c("subset", "weights"), names(args))) {
    if (!is.null(args[[a]])) build[[a]] <- args[[a]]
  }
  build$link <- make_link(link, settings$df, settings$sigma2)
  if (!is.null(build$link$heavy_tail)) warning(build$link$heavy_tail, call. = FALSE)
  priors <- resolve_priors(prior, settings, given = c(
    prior_shape = !is.null(prior_shape), prior_scale = !is.null(prior_scale),
    beta_prior_var = !missing(beta_prior_var)))
  settings$prior <- priors$sd
  build$priors <- priors
  build$ainv <- ainv
  build$pedigree <- pedigree
  build$nominal <- nominal
  build$scale <- scale
  model <- prepare_sampler(eval(build, build_env), solver = settings$solver,
                           tolerance = settings$solver_tolerance)
  check_separation(model)
  fit <- sample_fit(model, settings, call, assemble_fit, after_chains = function(chains) {
    # with the stretch moves the thresholds move whatever the MH step does
    if (!settings$expand) warn_low_acceptance(chains, model$K, settings$iter)
  })
  fit$args <- args
  fit
}

# Samples `model` under `settings` and assembles the fit (`assemble(model,
# chains, call, settings)`), with what extend() continues the chains from
# and the run's warnings.  `width`: the numbers of one kept draw (the
# single-trait record's by default); `after_chains(chains)`: a check of
# the chains before the fit is assembled.
sample_fit <- function(model, settings, call, assemble, width = draws_width(model),
                       after_chains = NULL) {
  check_draws_memory(model, settings, width = width)
  note_ranef_thinning(model, settings)
  settings$fingerprint <- model_fingerprint(model, settings)
  chain_results <- run_chains(model, settings)
  if (!is.null(after_chains)) after_chains(chain_results)
  fit <- assemble(model, chain_results, call, settings)
  fit$continuation <- list(fingerprint = settings$fingerprint,
                           chains = lapply(chain_results, `[[`, "final"))
  warn_unconverged_solves(fit)
  warn_convergence(fit)
  fit
}

# The link's name as the fit knows it: "probit" is the normal link and
# "logistic" the logit link under the names other packages give them.  As
# with match.arg(), the default vector means the first link, and a unique
# prefix names a link.
link_name <- function(link) {
  offered <- c("normal", "logit", "t", "probit", "logistic")
  if (identical(link, offered)) return("normal")
  one_name <- is.character(link) && length(link) == 1L
  pos <- if (one_name) pmatch(link, offered) else NA_integer_
  if (is.na(pos)) {
    given <- if (one_name) sprintf('"%s"', link) else describe_value(link)
    stop(sprintf('`link` must be "normal" (or "probit"), "logit" (or "logistic") or "t"; got %s.',
                 given), call. = FALSE)
  }
  c(normal = "normal", logit = "logit", t = "t", probit = "normal",
    logistic = "logit")[[offered[pos]]]
}

check_settings <- function(link, df, iter, burnin, thin, chains, verbose,
                           cores, cl, sigma2, prior_shape, prior_scale,
                           beta_prior_var, save_ranef, expand, future = FALSE) {
  s <- list(
    link = link,
    # under another link df is ignored (note_unused_df() says so), whatever
    # it is
    df = if (link == "t") check_df(df) else tryCatch(check_df(df), error = function(e) NA_real_),
    iter = as_count(iter, "iter", min = 1),
    burnin = as_count(burnin, "burnin", min = 0),
    thin = as_count(thin, "thin", min = 1),
    chains = as_count(chains, "chains", min = 1),
    cores = as_count(cores, "cores", min = 1),
    sigma2 = as_positive_real(sigma2, "sigma2"),
    # the inverse-gamma prior's shape and scale, 1 where not given
    prior_shape = if (is.null(prior_shape)) 1 else as_positive_real(prior_shape, "prior_shape"),
    prior_scale = if (is.null(prior_scale)) 1 else as_positive_real(prior_scale, "prior_scale"),
    cl = cl
  )
  if (s$thin > s$iter) {
    stop_arg("thin", sprintf("at most `iter` (%d)", s$iter), given = format(s$thin))
  }
  if (!(is.numeric(beta_prior_var) && length(beta_prior_var) == 1L &&
        !is.na(beta_prior_var) && beta_prior_var > 0)) {
    stop_arg("beta_prior_var", "one positive number (Inf for a flat prior)", beta_prior_var)
  }
  s$beta_prior_var <- as.double(beta_prior_var)
  if (link != "normal" && s$sigma2 != 1) {
    stop_arg("sigma2", sprintf("1 under the %s link (its scale is fixed by the thresholds)", link),
             given = format(s$sigma2))
  }
  if (!is.null(verbose) && !(is.logical(verbose) && length(verbose) == 1L && !is.na(verbose))) {
    stop_arg("verbose", "NULL, TRUE or FALSE", verbose)
  }
  # NULL: a bar in an interactive session, periodic lines elsewhere
  s$verbose <- if (is.null(verbose)) (if (interactive()) TRUE else "lines") else verbose
  for (flag in c("save_ranef", "expand", "future")) {
    v <- get(flag)
    if (!(is.logical(v) && length(v) == 1L && !is.na(v))) {
      stop_arg(flag, "TRUE or FALSE", v)
    }
    s[[flag]] <- v
  }
  if (!is.null(cl) && !inherits(cl, "cluster")) {
    stop_arg("cl", "NULL or a cluster from parallel::makeCluster()", cl)
  }
  if (!is.null(cl)) check_cluster_open(cl)
  if (s$future) {
    if (s$cores > 1L || !is.null(cl)) {
      stop(sprintf("`future = TRUE` runs the chains where future::plan() says; give it without %s (set the workers in the plan, e.g. plan(multisession, workers = %d)).",
                   if (!is.null(cl)) "`cl`" else "`cores`",
                   if (!is.null(cl)) length(cl) else s$cores), call. = FALSE)
    }
    if (!future_available()) {
      stop("`future = TRUE` needs the future package: install it with install.packages(\"future\"), or run the chains with `cores` or `cl`.",
           call. = FALSE)
    }
  }
  s
}

check_solver_tolerance <- function(tol) {
  if (!(is.numeric(tol) && length(tol) == 1L && !is.na(tol) && tol > 0 && tol < 1)) {
    stop_arg("solver_tolerance", "one number between 0 and 1, such as 1e-6", tol)
  }
  as.double(tol)
}

# The future package is suggested, not imported: only `future = TRUE` uses
# it, and the package installs and runs without it.
future_available <- function() requireNamespace("future", quietly = TRUE)

# The t link's df: one positive number, or "estimate" (also given as NULL).
# A single number that is not one says which it is: an infinite df is the
# normal link, which has its own name.
check_df <- function(df) {
  if (is.null(df) || identical(df, "estimate")) return("estimate")
  expected <- 'one positive number, or "estimate" (or NULL) to estimate it'
  if (length(df) == 1L && is.atomic(df) && !is.factor(df) && is.na(df)) {
    stop_arg("df", expected, given = format(df))
  }
  if (is.character(df) && length(df) == 1L) stop_arg("df", expected, given = sprintf('"%s"', df))
  if (!(is.numeric(df) && length(df) == 1L && !is.factor(df))) stop_arg("df", expected, df)
  if (is.infinite(df) && df > 0) {
    stop('`df = Inf` is the normal link: give `link = "normal"` rather than the t link ',
         'with infinite degrees of freedom, or a finite positive `df`.', call. = FALSE)
  }
  if (!(df > 0)) stop_arg("df", expected, given = format(df))
  as.double(df)
}

# A `df` the user gave under a link that has none: said, since it changes
# nothing.
note_unused_df <- function(link, df_given) {
  if (!df_given || link == "t") return(invisible())
  warning(sprintf(paste("`df` is the t link's degrees of freedom and is ignored under the %s",
                        "link; give `link = \"t\"` for t residuals, or leave `df` out."), link),
          call. = FALSE)
}

# After burn-in the threshold proposal should be accepted now and then; a
# chain that almost never accepts has thresholds that do not move.  A rate
# over fewer than 100 iterations says too little to warn about.
warn_low_acceptance <- function(chains, K, iter) {
  if (K < 3L || iter < 100L) return(invisible())
  kept <- vapply(chains, function(ch) ch$acceptance[["kept"]], 0)
  # chains by their own number: after a lost chain the survivors keep theirs
  id <- vapply(seq_along(chains), function(i) {
    if (is.null(chains[[i]]$chain)) i else chains[[i]]$chain
  }, 0)
  low <- which(kept < 0.05)
  if (length(low)) {
    warning(sprintf("Threshold acceptance after burn-in was %s in chain(s) %s: the thresholds hardly move. Run a longer `burnin`, so that the proposal can adapt.",
                    paste(format(kept[low], digits = 2), collapse = ", "),
                    paste(id[low], collapse = ", ")), call. = FALSE)
  }
}

# The priors of a fit: `prior` when given; otherwise the inverse-gamma prior
# of `prior_shape`/`prior_scale` when either was given (what such calls have
# always meant), and the half-t prior on the sds when neither was.
resolve_priors <- function(prior, settings, given) {
  if (!is.null(prior)) {
    if (!inherits(prior, "ordinal_prior")) stop_arg("prior", "NULL or ordinal_prior()", prior)
    if (any(given)) {
      stop(sprintf("Give the priors through `prior` or through %s, not both.",
                   paste0("`", names(given)[given], "`", collapse = ", ")), call. = FALSE)
    }
    return(model_priors(prior$fixed_var, sd = prior$sd))
  }
  sd <- if (given[["prior_shape"]] || given[["prior_scale"]]) {
    inverse_gamma(settings$prior_shape, settings$prior_scale)
  } else {
    half_t()
  }
  model_priors(settings$beta_prior_var, sd = sd)
}
