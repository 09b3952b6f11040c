run_taun <- function(link, tau_new, tau, sd, ncat) {
  call_kernel(paste0("taun", link), tau_new = as.double(tau_new),
              as.double(tau), as.double(sd), as.integer(ncat))$tau_new
}

test_that("threshold proposals match the plain-R model", {
  cases <- list(
    list(tau = c(0, 0.5, 1.1, 2, 3.5), lower = 0, sd = 0.2, ncat = 5),
    list(tau = c(0, 0.5, 1.1, Inf), lower = 0, sd = 0.5, ncat = 4),
    list(tau = c(0, 1, 1, 1), lower = 1, sd = 0.3, ncat = 4),   # equal limits
    list(tau = c(99, 0.2, 0.7), lower = -0.4, sd = 1, ncat = 3),
    list(tau = c(0, 2, 1, 3), lower = 0, sd = 0.1, ncat = 4),  # out of order
    list(tau = c(0, 1, 2), lower = 0, sd = -1, ncat = 3),
    list(tau = c(0, 1), lower = 0, sd = 1, ncat = 2),            # nothing moves
    list(tau = c(0, 1), lower = 0, sd = 1, ncat = -4)
  )
  for (cs in cases) {
    moved <- cs$ncat - 2
    start <- c(cs$lower, rep(-5, length(cs$tau) - 2))
    expect_same_draws(function() run_taun("N", start, cs$tau, cs$sd, cs$ncat),
                      function() ref_taun(start, cs$tau, cs$sd, moved), seed = 3)
    # taunt given m does what taunN does given m + 1
    expect_same_draws(function() run_taun("t", start, cs$tau, cs$sd, cs$ncat - 1),
                      function() run_taun("N", start, cs$tau, cs$sd, cs$ncat),
                      seed = 4)
  }
})

test_that("proposals keep their order and honour the limits", {
  tau <- c(0, 0.5, 1.1, 2, Inf)
  set.seed(5)
  prop <- run_taun("t", c(0, 0, 0, 0), tau, 2, 4)
  expect_true(all(diff(prop) > 0))
  expect_identical(prop[1], 0)
  equal <- run_taun("N", c(1, 0, 0), c(0, 1, 1, 1), 0.3, 4)
  expect_equal(equal[2:3], c(1, 1), tolerance = 1e-12)
  # tau[0] is never read; the caller's entry 0 moves the whole chain
  set.seed(6); a <- run_taun("N", c(0, 0, 0, 0), c(0, 1, 2, 3, 4), 1, 5)
  set.seed(6); b <- run_taun("N", c(0, 0, 0, 0), c(-50, 1, 2, 3, 4), 1, 5)
  set.seed(6); d <- run_taun("N", c(0.9, 0, 0, 0), c(0, 1, 2, 3, 4), 1, 5)
  expect_identical(a, b)
  expect_true(all(a[2:4] != d[2:4]))
})

test_that("truncation terms match the plain-R model and mirror under exchange", {
  cases <- list(
    list(tau = c(0, 0.5, 1.1, 2), tau_new = c(0, 0.7, 1, 2), sd = 0.3),
    list(tau = c(-Inf, 0, Inf), tau_new = c(-1, 0.2, Inf), sd = 1),
    list(tau = c(0, 2, 1, 3), tau_new = c(0, 1, 2, 3), sd = 0),
    list(tau = c(0, 1), tau_new = c(0, 1), sd = 1)
  )
  for (cs in cases) {
    nthr <- length(cs$tau) - 2L
    for (link in c("N", "t")) {
      got <- function() {
        call_kernel(paste0("calcp", link), cs$tau, cs$tau_new, cs$sd,
                    trunc_cdf = rep(-1, 4 * nthr), nthr)$trunc_cdf
      }
      expect_same_draws(got, function() ref_calcp(cs$tau, cs$tau_new, cs$sd, nthr))
    }
  }
  tau <- c(0, 0.5, 1.1, 2); tau_new <- c(0, 0.7, 1, 2)
  fwd <- matrix(call_kernel("calcpN", tau, tau_new, 0.3, trunc_cdf = double(8), 2L)$trunc_cdf, 2)
  rev <- matrix(call_kernel("calcpt", tau_new, tau, 0.3, trunc_cdf = double(8), 2L)$trunc_cdf, 2)
  expect_identical(fwd[, c(3, 4, 1, 2)], rev)
  neg <- call_kernel("calcpN", tau, tau_new, 0.3, trunc_cdf = c(5, 6), -2L)$trunc_cdf
  expect_identical(neg, c(5, 6))
})
