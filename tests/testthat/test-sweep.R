# The moves that change the effects keep the linear predictor in the state
# up to date by hand (an intercept shift, a rescaling, one term's change):
# after every move of the sweep it must equal the predictor of the effects.

test_that("the state's linear predictor follows the effects after every move", {
  set.seed(51)
  n <- 240
  d <- data.frame(y = factor(sample(1:4, n, TRUE, prob = c(3, 2, 2, 3))),
                  x = round(rnorm(n), 2), o = runif(n, -0.5, 0.5),
                  g = factor(sample(sprintf("g%02d", 1:12), n, TRUE)),
                  h = factor(sample(sprintf("h%02d", 1:20), n, TRUE)))
  A <- Matrix::bandSparse(12, k = c(0, 1), diagonals = list(rep(2.2, 12), rep(-1, 11)),
                          symmetric = TRUE)
  dimnames(A) <- list(levels(d$g), levels(d$g))
  cases <- list(
    list(name = "two independent terms (collapsed variances)", f = y ~ x + (1 | g) + (1 | h)),
    list(name = "correlated slopes, t link", f = y ~ x + (1 + x | g), link = t_link(4)),
    list(name = "logit link", f = y ~ x + (1 | g) + (1 | h), link = logit_link()),
    list(name = "known precision (expanded variance)", f = y ~ x + (1 | g), ainv = list(g = A)),
    list(name = "inverse-gamma variances", f = y ~ x + (1 | g) + (1 | h),
         priors = model_priors(sd = inverse_gamma(1, 1))),
    list(name = "offset, no rescaling", f = y ~ x + offset(o) + (1 | h)),
    list(name = "blocked solver", f = y ~ x + (1 | h) + (1 + x | g), ainv = list(g = A),
         blocked = TRUE),
    list(name = "no intercept", f = y ~ 0 + x + (1 | g))
  )
  for (case in cases) {
    link <- if (is.null(case$link)) normal_link() else case$link
    priors <- if (is.null(case$priors)) model_priors(sd = half_t()) else case$priors
    model <- prepare_sampler(ordinal_model(case$f, d, link = link, priors = priors,
                                           ainv = case$ainv),
                             blocked = if (is.null(case$blocked)) NA else case$blocked)
    sweep <- model_sweep(model, expand = TRUE)
    state <- move_liabilities(initial_state(model, 1L, 1L, 0L), model)
    for (it in 1:12) {
      state$iteration <- it
      for (move in names(sweep)) {
        state <- sweep[[move]](state, model)
        expect_equal(state$eta, linear_predictor(model, state$theta), tolerance = 1e-12,
                     label = sprintf("%s, iteration %d, after the %s move", case$name, it, move))
      }
    }
  }
})
