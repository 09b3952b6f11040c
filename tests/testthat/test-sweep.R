# The moves that change the effects keep the linear predictor in the state
# up to date by hand (an intercept shift, a rescaling, one term's change):
# after every move of the sweep it must equal the predictor of the effects.

# One iteration as run_chain() runs it: the marginal step alone where it
# runs alone, otherwise the sweep (with a new chain's first liabilities),
# `check` called after every move.
checked_iteration <- function(state, model, sweep, check) {
  if (marginal_only_iteration(state, model)) return(check(move_marginal_only(state, model), "marginal alone"))
  if (is.null(state$z)) state <- sweep$liabilities(state, model)
  for (move in names(sweep)) state <- check(sweep[[move]](state, model), move)
  state
}

test_that("the state's linear predictor follows the effects after every move", {
  set.seed(51)
  n <- 240
  d <- data.frame(y = factor(sample(1:4, n, TRUE, prob = c(3, 2, 2, 3))),
                  x = round(rnorm(n), 2), o = runif(n, -0.5, 0.5),
                  g = factor(sample(sprintf("g%02d", 1:12), n, TRUE)),
                  h = factor(sample(sprintf("h%02d", 1:20), n, TRUE)),
                  k = factor(sample(c("a", "b"), n, TRUE)))
  A <- Matrix::bandSparse(12, k = c(0, 1), diagonals = list(rep(2.2, 12), rep(-1, 11)),
                          symmetric = TRUE)
  dimnames(A) <- list(levels(d$g), levels(d$g))
  # `burnin`: the iterations before the checked ones at the end, long
  # enough for the marginal step of effects and thresholds to be built
  cases <- list(
    list(name = "two independent terms (collapsed variances)", f = y ~ x + (1 | g) + (1 | h)),
    list(name = "correlated slopes, t link", f = y ~ x + (1 + x | g), link = t_link(4)),
    list(name = "logit link", f = y ~ x + (1 | g) + (1 | h), link = logit_link()),
    list(name = "t link, estimated df", f = y ~ x + (1 | g), link = t_link_estimated(),
         runs = c("link", "weights")),
    list(name = "known precision (collapsed variance)", f = y ~ x + (1 | g), ainv = list(g = A)),
    list(name = "known precision under the t link (expanded variance, rescaling)",
         f = y ~ x + (1 | g), ainv = list(g = A), link = t_link(4), runs = "variance_scales"),
    list(name = "inverse-gamma variances", f = y ~ x + (1 | g) + (1 | h),
         priors = model_priors(sd = inverse_gamma(1, 1))),
    list(name = "offset, no rescaling", f = y ~ x + offset(o) + (1 | h)),
    list(name = "blocked solver", f = y ~ x + (1 | h) + (1 + x | g), ainv = list(g = A),
         blocked = TRUE),
    list(name = "no intercept", f = y ~ 0 + x + (1 | g)),
    list(name = "nominal effects", f = y ~ x + (1 | h), nominal = ~ k, runs = "nominal"),
    list(name = "scale effects", f = y ~ x + (1 | h), scale = ~ k, runs = "scale_effects"),
    list(name = "joint step of effects and thresholds after burn-in", f = y ~ x + k, burnin = 400L,
         runs = c("marginal", "marginal alone")),
    list(name = "joint step with a random term", f = y ~ x + (1 | g), burnin = 600L,
         runs = "marginal")
  )
  for (case in cases) {
    link <- if (is.null(case$link)) normal_link() else case$link
    priors <- if (is.null(case$priors)) model_priors(sd = half_t()) else case$priors
    model <- prepare_sampler(ordinal_model(case$f, d, link = link, priors = priors,
                                           ainv = case$ainv, nominal = case$nominal,
                                           scale = case$scale),
                             blocked = if (is.null(case$blocked)) NA else case$blocked)
    sweep <- model_sweep(model, expand = TRUE)
    burnin <- if (is.null(case$burnin)) 0L else case$burnin
    state <- initial_state(model, 1L, 1L, burnin)
    if (burnin) expect_false(is.null(state$marginal), label = paste(case$name, "builds the joint step"))
    ran <- character(0)
    for (it in seq_len(burnin + 12L)) {
      state$iteration <- it
      state <- checked_iteration(state, model, sweep, function(st, move) {
        ran <<- union(ran, move)
        if (it > burnin || it <= 3L) {
          expect_equal(st$eta, linear_predictor(model, st$theta), tolerance = 1e-12,
                       label = sprintf("%s, iteration %d, after the %s move", case$name, it, move))
        }
        st
      })
    }
    for (move in case$runs) expect_true(move %in% ran, label = sprintf("%s ran the %s move", case$name, move))
  }
})

test_that("a multi-trait state's linear predictor follows the effects after every move", {
  set.seed(52)
  n <- 200
  animals <- factor(sprintf("a%03d", sample(1:40, n, TRUE)))
  d <- data.frame(ease = factor(sample(1:3, n, TRUE)), birth = rnorm(n, 40, 4),
                  score = factor(sample(1:4, n, TRUE)), x = rnorm(n), animal = animals,
                  herd = factor(sample(c("h1", "h2", "h3"), n, TRUE)))
  d$birth[sample(n, 20)] <- NA
  cases <- list(
    list(name = "ordinal and Gaussian, correlated animal effects",
         f = list(ease ~ x + (1 |a| animal), birth ~ x + herd + (1 |a| animal))),
    list(name = "canonical form", f = cbind(ease, birth) ~ x + (1 |a| animal)),
    list(name = "two ordinal traits, own terms", f = list(ease ~ x + (1 | herd), score ~ x + (1 | animal))),
    list(name = "nominal and scale effects", f = list(ease ~ x + (1 |a| animal), birth ~ x + (1 |a| animal)),
         nominal = list(ease = ~ herd), scale = ~ herd)
  )
  for (case in cases) {
    model <- prepare_multi_trait(multi_trait_model(multi_trait_formulas(case$f), d,
                                                   priors = model_priors(sd = half_t()),
                                                   nominal = case$nominal, scale = case$scale))
    sweep <- multi_trait_sweep(model, expand = TRUE)
    state <- multi_trait_state(model, 1L, 1L, 0L)
    for (it in 1:8) {
      state$iteration <- it
      state <- checked_iteration(state, model, sweep, function(st, move) {
        expect_equal(st$eta, mt_linear_predictor(model, st$theta), tolerance = 1e-12,
                     label = sprintf("%s, iteration %d, after the %s move", case$name, it, move))
        st
      })
    }
  }
})
