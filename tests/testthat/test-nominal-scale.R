# Nominal (category-specific) and scale effects: the liability draw with a
# row of thresholds per observation against its plain-R model, each new
# move alone against exact posteriors, whole fits against exact posteriors,
# and the methods on such fits.

# The per-row draw as acumt's reference (helper-reference.R) run row by row:
# one uniform per observation in index order, the log-likelihood summed in
# that order.
ref_row_threshold_liabilities <- function(cs, tau) {
  z <- cs$z
  prob <- cs$prob
  loglik <- 0
  for (i in seq_along(cs$y)) {
    r <- ref_acum(cs$y[i], z[i], cs$codes, cs$top, cs$bottom, cs$ncat, prob[i], cs$eta[i],
                  tau[i, ], cs$sd[i])
    z[i] <- r$z
    prob[i] <- r$prob
    loglik <- loglik + r$loglik
  }
  list(z = z, prob = prob, loglik = loglik)
}

rows_case <- function(y, codes, eta, sd) {
  list(y = as.integer(y), codes = as.integer(codes), top = as.integer(codes[length(codes)]),
       bottom = as.integer(codes[1]), ncat = length(codes), n = length(y), eta = as.double(eta),
       sd = as.double(sd), z = rep(-7, length(y)), prob = rep(0.25, length(y)))
}

run_row_threshold_liabilities <- function(cs, tau) {
  r <- .C("row_threshold_liabilities", y = cs$y, z = cs$z, codes = cs$codes, top = cs$top,
          bottom = cs$bottom, ncat = cs$ncat, n = cs$n, prob = cs$prob, eta = cs$eta,
          tau = t(tau), scale = cs$sd, loglik = 123, NAOK = TRUE, PACKAGE = "Quillomarex")
  r[c("z", "prob", "loglik")]
}

test_that("the liability draw with thresholds by row matches its plain-R model", {
  set.seed(7)
  n <- 30
  base <- c(0, 0.6, 1.5, 2.1)
  rows <- matrix(base, n, 4, byrow = TRUE) + outer(rnorm(n, 0, 0.3), c(0, 1, 0.5, 1.2))
  cases <- list(
    "five categories" = list(cs = rows_case(rep(1:5, 6), 1:5, rnorm(n), sd = runif(n, 0.5, 2)),
                             tau = rows),
    "two categories" = list(cs = rows_case(c(3, 8, 8, 3), c(3, 8), c(-1, 0, 2, 0.3),
                                           sd = c(1, 2, 0.5, 1)),
                            tau = matrix(c(0.4, -0.2, 1, 0.3), 4, 1)),
    # a code of no category keeps its outputs, and its uniform is used up
    "unmatched code" = list(cs = rows_case(c(2, 9, 4, 1), 1:4, c(0.1, -0.3, 0.5, 0),
                                           sd = c(1, 1, 2, 0.5)),
                            tau = rbind(c(0, 1, 2), c(-1, 0, 1), c(0.2, 0.9, 3), c(0, 0.5, 1))))
  for (nm in names(cases)) {
    cs <- cases[[nm]]$cs
    tau <- cases[[nm]]$tau
    expect_same_draws(function() run_row_threshold_liabilities(cs, tau), function() ref_row_threshold_liabilities(cs, tau))
  }
  # every row the same threshold vector: acumt's draws, stream included
  cs <- cases[["five categories"]]$cs
  same <- matrix(base, length(cs$y), length(base), byrow = TRUE)
  acumt <- function() {
    .C("acumt", y = cs$y, z = cs$z, codes = cs$codes, top = cs$top, bottom = cs$bottom,
       ncat = cs$ncat, n = cs$n, prob = cs$prob, eta = cs$eta, tau = base, scale = cs$sd,
       loglik = 0, PACKAGE = "Quillomarex")[c("z", "prob", "loglik")]
  }
  expect_same_draws(function() run_row_threshold_liabilities(cs, same), acumt)
  # no observation: the stream does not move and the log-likelihood is 0
  empty <- rows_case(integer(0), 1:3, double(0), sd = double(0))
  expect_same_draws(function() run_row_threshold_liabilities(empty, matrix(0, 0, 2)),
                    function() list(z = double(0), prob = double(0), loglik = 0))
})

# ---- exact posteriors of small models ----
#
# With a binary covariate x and flat priors, y ~ 1 with `nominal = ~ x` is
# two independent threshold models, one per group: group 0 has thresholds
# (-b0, t2 - b0), group 1 (g1 - b0, t2 + g2 - b0), a linear map of the
# model's (b0, t2, g1, g2) onto the groups' (mu, t2) of grid_posterior().

ns_x <- rep(0:1, each = 12)
ns_y <- c(rep(1:3, each = 4), rep(1:3, times = c(2, 4, 6)))
ns_base <- double(24)
ns_data <- data.frame(y = factor(ns_y), x = factor(ns_x, labels = c("a", "b")))

nominal_grids <- lapply(0:1, function(g) {
  rows <- ns_x == g
  grid_posterior(ns_y[rows], ns_base[rows], rep(1, sum(rows)), list(c(-3.5, 4), c(0, 7)),
                 size = 220, intercept = TRUE)
})

# Exact draws of (b0, t2, g1, g2) from the two groups' exact draws of
# (mu, t2).
nominal_exact_draws <- function(N) {
  d0 <- exact_draws(nominal_grids[[1]], N)
  d1 <- exact_draws(nominal_grids[[2]], N)
  m <- min(nrow(d0), nrow(d1))
  d0 <- d0[seq_len(m), ]
  d1 <- d1[seq_len(m), ]
  cbind(b0 = d0[, 1], t2 = d0[, 2], g1 = d0[, 1] - d1[, 1],
        g2 = (d1[, 2] - d1[, 1]) - (d0[, 2] - d0[, 1]))
}

nominal_exact_mean <- function() {
  m0 <- nominal_grids[[1]]$mean
  m1 <- nominal_grids[[2]]$mean
  c(b0 = m0[1], t2 = m0[2], g1 = m0[1] - m1[1], g2 = (m1[2] - m1[1]) - (m0[2] - m0[1]))
}

ns_model <- function(link = normal_link(1), ...) {
  prepare_sampler(ordinal_model(y ~ 1, ns_data, link = link, ...))
}

# A state of the model at the parameters `par` with the proposal frozen
# (the iteration past its adaptation).
ns_state <- function(model, par, fields) {
  state <- initial_state(model, 1L, 1L, 0L)
  state$iteration <- 1L
  state$theta[1] <- par[["b0"]]
  state$tau <- c(0, par[["t2"]])
  state$eta <- linear_predictor(model, state$theta)
  for (f in names(fields)) state[[f]] <- fields[[f]](par)
  state
}

# Applies `move` `rounds` times to every exact draw (rows of `draws`) and
# checks that every column keeps its mean and second moment (paired
# differences against the draws, within k standard errors) and moves.
expect_move_keeps <- function(draws, step, rounds = 3L, k = 4.5) {
  after <- draws
  for (r in seq_len(nrow(draws))) {
    par <- draws[r, ]
    for (j in seq_len(rounds)) par <- step(par)
    after[r, ] <- par
  }
  for (j in seq_len(ncol(draws))) {
    for (power in 1:2) {
      diff <- after[, j]^power - draws[, j]^power
      expect_lt(abs(mean(diff)) / (stats::sd(diff) / sqrt(length(diff))), k,
                label = sprintf("moment %d of %s", power, colnames(draws)[j]))
    }
  }
  moved <- colMeans(abs(after - draws))
  expect_true(all(moved > 0.1 * apply(draws, 2, stats::sd)), label = "the move moves every parameter")
}

test_that("the nominal threshold steps alone keep the exact posterior", {
  model <- ns_model(nominal = ~ x)
  set.seed(21)
  draws <- nominal_exact_draws(2500)
  state0 <- ns_state(model, draws[1, ], list(nominal = function(p) matrix(c(p[["g1"]], p[["g2"]]), 1L)))
  # proposals of about the posterior's size, frozen
  for (k in 1:2) state0$ns_prop[[k]]$chol <- diag(0.6, 2)
  step <- function(par) {
    st <- state0
    st$theta[1] <- par[["b0"]]
    st$tau <- c(0, par[["t2"]])
    st$eta <- linear_predictor(model, st$theta)
    st$nominal[] <- par[c("g1", "g2")]
    st <- move_nominal_thresholds(st, model)
    # the intercept's step moves the linear predictor with it
    stale <<- max(stale, abs(st$eta - linear_predictor(model, st$theta)))
    c(b0 = st$theta[1], t2 = st$tau[2], g1 = st$nominal[1, 1], g2 = st$nominal[1, 2])
  }
  stale <- 0
  expect_move_keeps(draws, step)
  expect_lt(stale, 1e-12)
})

# y ~ 1 with `scale = ~ x`: group 1's liabilities have sd exp(d); the exact
# posterior of (b0, t2, d) on a grid, flat priors.
scale_grid <- local({
  size <- 60
  edges <- list(b0 = seq(-3, 3.5, length.out = size + 1), t2 = seq(0, 8, length.out = size + 1),
                d = seq(-2.5, 2.5, length.out = size + 1))
  mids <- lapply(edges, function(e) (e[-1] + e[-length(e)]) / 2)
  pts <- as.matrix(expand.grid(mids))
  logp <- double(nrow(pts))
  for (i in seq_along(ns_y)) {
    cut <- cbind(-Inf, 0, pts[, "t2"], Inf)
    s <- if (ns_x[i] == 1) exp(pts[, "d"]) else 1
    m <- ns_base[i] + pts[, "b0"]
    logp <- logp + log(pnorm((cut[, ns_y[i] + 1] - m) / s) - pnorm((cut[, ns_y[i]] - m) / s))
  }
  prob <- exp(logp - max(logp))
  prob <- prob / sum(prob)
  list(points = pts, prob = prob, width = vapply(edges, function(e) e[2] - e[1], 0),
       mean = colSums(pts * prob))
})

scale_exact_draws <- function(N) {
  idx <- sample.int(nrow(scale_grid$points), N, replace = TRUE, prob = scale_grid$prob)
  jitter <- matrix(runif(N * 3) - 0.5, N) %*% diag(scale_grid$width)
  out <- scale_grid$points[idx, ] + jitter
  out[out[, "t2"] > 0, , drop = FALSE]
}

test_that("the scale-effect steps alone keep the exact posterior", {
  model <- ns_model(scale = ~ x)
  set.seed(22)
  draws <- scale_exact_draws(2500)
  state0 <- ns_state(model, draws[1, ], list())
  state0$ns_prop$scale$chol <- matrix(0.5)
  step <- function(par) {
    st <- state0
    st$theta[1] <- par[["b0"]]
    st$tau <- c(0, par[["t2"]])
    st$eta <- linear_predictor(model, st$theta)
    st <- with_scale_effects(st, model, par[["d"]])
    st <- move_scale_effects(st, model)
    c(b0 = par[["b0"]], t2 = par[["t2"]], d = st$delta)
  }
  after <- draws
  for (r in seq_len(nrow(draws))) after[r, ] <- step(step(draws[r, ]))
  for (power in 1:2) {
    diff <- after[, "d"]^power - draws[, "d"]^power
    expect_lt(abs(mean(diff)) / (sd(diff) / sqrt(length(diff))), 4.5,
              label = sprintf("moment %d of d", power))
  }
  # given b0 and t2 the step draws d from its conditional: its correlation
  # with the start falls well below that of a move that barely moves
  expect_lt(cor(after[, "d"], draws[, "d"]), 0.9)
  expect_gt(mean(abs(after[, "d"] - draws[, "d"])), 0.1 * sd(draws[, "d"]))
})

test_that("whole fits with nominal or with scale effects have the exact posterior", {
  cases <- list(
    nominal = list(args = list(nominal = ~ x), exact = nominal_exact_mean(),
                   cols = c("(Intercept)", "2|3", "1|2:xb", "2|3:xb")),
    scale = list(args = list(scale = ~ x), exact = scale_grid$mean,
                 cols = c("(Intercept)", "2|3", "scale:xb")))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    set.seed(23)
    fit <- do.call(ordinal_mcmc, c(list(y ~ 1, data = ns_data, iter = 20000,
                                        burnin = 2000, chains = 1, verbose = FALSE), cs$args))
    draws <- as.matrix(fit$draws)[, cs$cols]
    se <- apply(draws, 2, sd) / sqrt(coda::effectiveSize(draws))
    expect_lt(max(abs(colMeans(draws) - cs$exact) / se), 4.5,
              label = sprintf("%s: largest |mean - exact| / se", nm))
  }
})

test_that("every link fits nominal and scale effects with a random term, and the methods follow", {
  set.seed(24)
  d <- simulate_ordinal(300, groups = 15)
  d$w <- factor(sample(c("p", "q"), nrow(d), TRUE))
  for (link in c("probit", "logit", "t")) {
    set.seed(25)
    fit <- ordinal_mcmc(y ~ x1 + (1 | g), data = d, nominal = ~ x2, scale = ~ w, link = link,
                        iter = 300, burnin = 200, chains = 2, verbose = FALSE, save_ranef = TRUE)
    thr <- c("1|2", "2|3", "3|4")
    expect_true(all(c(paste0(thr, ":x2"), "scale:wq") %in% colnames(as.matrix(fit$draws))),
                label = link)
    # the running WAIC is that of the methods' log-likelihood: the sampler's
    # probabilities and the methods' bounds and scales agree
    ll <- log_lik(fit)
    expect_equal(suppressWarnings(loo::waic(ll))$estimates["waic", "Estimate"],
                 unname(fit$waic["waic"]), tolerance = 1e-8, label = link)
    p <- predict(fit, summary = FALSE)
    expect_equal(apply(p, c(1, 2), sum), matrix(1, dim(p)[1], dim(p)[2]),
                 ignore_attr = TRUE, tolerance = 1e-12, label = link)
    # the draws of the own rows' category probabilities are the log-likelihood's
    rows <- cbind(rep(seq_len(dim(p)[1]), nrow(d)), rep(seq_len(nrow(d)), each = dim(p)[1]),
                  rep(as.integer(d$y), each = dim(p)[1]))
    expect_equal(log(p[rows]), as.vector(ll), tolerance = 1e-8, label = link)
    expect_true(all(is.finite(residuals(fit))), label = link)
    pp <- posterior_predict(fit, newdata = d[1:5, ], re_form = NA)
    expect_true(all(pp %in% 1:4), label = link)
    expect_output(print(fit), "Nominal effects")
    expect_output(print(summary(fit)), "Scale effects")
  }
  # new data: the nominal and scale designs are built from it, and a level
  # the fit did not see is refused
  nd <- data.frame(x1 = 0, x2 = c(0, 1), w = c("p", "q"))
  pr <- predict(fit, newdata = nd, re_form = NA)
  expect_equal(rowSums(pr), c(1, 1), ignore_attr = TRUE)
  expect_error(predict(fit, newdata = data.frame(x1 = 0, x2 = 1, w = "r"), re_form = NA),
               "level.*'r' of 'w'")
  expect_error(predict(fit, newdata = data.frame(x1 = 0, x2 = 1), re_form = NA),
               "lacks the model's variable 'w'")
})

test_that("nominal and scale terms that the model cannot identify are refused", {
  set.seed(26)
  d <- simulate_ordinal(60)
  d$g <- factor(rep(1:3, 20))
  cases <- list(
    list(args = list(y ~ x1 + x2, nominal = ~ x2), msg = "must\\s+not also be a location term"),
    list(args = list(y ~ x1, nominal = ~ 1), msg = "at least one term"),
    list(args = list(y ~ x1, scale = ~ 1), msg = "at least one term"),
    list(args = list(y ~ x1, scale = ~ I(0 * x1 + 2)), msg = "constant"),
    list(args = list(y ~ x1, nominal = ~ (1 | g)), msg = "fixed terms"),
    list(args = list(y ~ x1, nominal = y ~ x2), msg = "one-sided formula"),
    list(args = list(list(y ~ x1, x2 ~ x1), nominal = ~ x1), msg = "cannot be told apart"))
  for (cs in cases) {
    expect_error(do.call(ordinal_mcmc, c(cs$args, list(data = d, iter = 10, burnin = 5,
                                                       chains = 1, verbose = FALSE))),
                 cs$msg, label = cs$msg)
  }
})
