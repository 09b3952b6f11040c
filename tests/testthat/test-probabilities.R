prob_case <- function(y, codes, eta, tau, tau_new, scale = rep(1, length(y)),
                      top = codes[length(codes)], bottom = codes[1],
                      n = length(y)) {
  list(y = as.integer(y), codes = as.integer(codes), top = as.integer(top),
       bottom = as.integer(bottom), ncat = length(codes), n = as.integer(n),
       eta = as.double(eta), tau = as.double(tau), tau_new = as.double(tau_new),
       scale = as.double(scale), prob = seq_along(y) / 10,
       prob_new = -seq_along(y) / 10)
}

run_probtau <- function(cs, link) {
  args <- list(paste0("probtau", link), cs$y, prob = cs$prob,
               prob_new = cs$prob_new, cs$codes, cs$top, cs$bottom,
               as.integer(cs$ncat), cs$n, cs$eta, cs$tau, cs$tau_new)
  if (link == "t") args <- c(args, list(cs$scale))
  do.call(call_kernel, args)[c("prob", "prob_new")]
}

ref_run_probtau <- function(cs, link) {
  keep <- seq_len(max(cs$n, 0))
  r <- ref_probtau(cs$y[keep], cs$prob[keep], cs$prob_new[keep], cs$codes,
                   cs$top, cs$bottom, cs$ncat, cs$eta[keep], cs$tau,
                   cs$tau_new, if (link == "t") cs$scale[keep])
  rest <- setdiff(seq_along(cs$y), keep)
  list(prob = c(r$prob, cs$prob[rest]), prob_new = c(r$prob_new, cs$prob_new[rest]))
}

set.seed(99)
prob_cases <- list(
  "five categories" = prob_case(rep(1:5, 3), 1:5, rnorm(15), c(0, 0.4, 1, 1.9),
                                c(0, 0.6, 0.9, 2.5), runif(15, 0.3, 3)),
  "two categories" = prob_case(c(5, 6, 6), c(5, 6), c(0, 1, -1), 0.2, -0.1,
                               c(1, 2, 0.5)),
  "duplicated middle codes" = prob_case(c(2, 3, 1), c(1, 2, 2, 3, 4),
                                        c(0, 0, 0), c(0, 1, 2, 3),
                                        c(0, 1.5, 2.2, 3.1)),
  "consecutive codes from a negative start" = prob_case(c(-1, 1, 0, 2, -2, 3), -1:2,
                                                        rnorm(6), c(0, 0.7, 1.5),
                                                        c(0, 0.5, 1.8)),
  "unmatched and end codes" = prob_case(c(9, 7, 1, 4), c(7, 1, 4, 8),
                                        c(0, 0, 0, 0), c(0, 1, 2), c(0, 1, 2),
                                        top = 4, bottom = 1),
  "top equals bottom" = prob_case(c(3, 3), c(3, 1, 3), c(0, 1), c(0, 1),
                                  c(0, 2), top = 3, bottom = 3),
  "far tails and infinite thresholds" = prob_case(c(1, 3, 2, 2), 1:3,
                                                  c(50, -50, 0, 0),
                                                  c(-Inf, Inf), c(0, 1)),
  "thresholds out of order" = prob_case(c(2, 2), 1:3, c(0, 1), c(1, 0),
                                        c(2, 0.5)),
  "non-positive scales" = prob_case(c(1, 2, 3), 1:3, c(0, 0, 0), c(0, 1),
                                    c(0, 1), c(0, -1, NaN)),
  "n zero" = prob_case(integer(0), 1:3, double(0), c(0, 1), c(0, 1)),
  "negative n" = prob_case(1:3, 1:3, c(0, 0, 0), c(0, 1), c(0, 1), n = -1)
)

test_that("two-set probabilities match the plain-R model and draw nothing", {
  for (name in names(prob_cases)) {
    cs <- prob_cases[[name]]
    for (link in c("N", "t")) {
      expect_same_draws(function() run_probtau(cs, link),
                        function() ref_run_probtau(cs, link), seed = 1)
    }
  }
})

test_that("unit scales reproduce the normal link; equal sets give equal outputs", {
  cs <- prob_cases[["five categories"]]
  cs$scale <- rep(1, length(cs$y))
  expect_identical(run_probtau(cs, "t"), run_probtau(cs, "N"))
  cs$tau_new <- cs$tau
  r <- run_probtau(cs, "N")
  expect_identical(r$prob, r$prob_new)
})

test_that("the probabilities of all categories add up to one", {
  cs <- prob_case(1:5, 1:5, rep(0.3, 5), c(0, 0.4, 1, 1.9), c(0, 0.4, 1, 1.9),
                  scale = rep(1.4, 5))
  expect_equal(sum(run_probtau(cs, "t")$prob), 1, tolerance = 1e-15)
  two <- prob_case(1:2, 1:2, c(0.3, 0.3), 0.1, 0.1)
  r <- run_probtau(two, "N")$prob
  expect_identical(r[2], 1 - r[1])
})
