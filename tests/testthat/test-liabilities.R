acum_case <- function(y, codes, eta, tau, sd, top = codes[length(codes)],
                      bottom = codes[1], ncat = length(codes),
                      z = rep(-7, length(y)), prob = rep(0.25, length(y)),
                      n = length(y)) {
  list(y = as.integer(y), codes = as.integer(codes), top = as.integer(top),
       bottom = as.integer(bottom), ncat = as.integer(ncat), n = as.integer(n),
       eta = as.double(eta), tau = as.double(tau), sd = as.double(sd),
       z = as.double(z), prob = as.double(prob))
}

run_acum <- function(cs, link) {
  sd_arg <- if (link == "N") cs$sd^2 else cs$sd
  if (link == "N") sd_arg <- cs$sigma2 %||% sd_arg
  r <- call_kernel(paste0("acum", link), cs$y, z = cs$z, cs$codes, cs$top,
                   cs$bottom, cs$ncat, cs$n, prob = cs$prob, cs$eta, cs$tau,
                   sd_arg, loglik = 123)
  r[c("z", "prob", "loglik")]
}

ref_run_acum <- function(cs, link) {
  sd <- if (link == "N") sqrt(cs$sigma2 %||% cs$sd^2) else cs$sd
  n <- max(cs$n, 0)
  keep <- seq_len(n)
  r <- ref_acum(cs$y[keep], cs$z[keep], cs$codes, cs$top, cs$bottom, cs$ncat,
                cs$prob[keep], cs$eta[keep], cs$tau, sd)
  rest <- setdiff(seq_along(cs$y), keep)
  r$z <- c(r$z, cs$z[rest])
  r$prob <- c(r$prob, cs$prob[rest])
  r
}

`%||%` <- function(a, b) if (is.null(a)) b else a

set.seed(2024)
acum_cases <- list(
  "five categories" = acum_case(rep(1:5, 4), 1:5, rnorm(20), c(0, 0.5, 1.2, 2),
                                sd = runif(20, 0.5, 2)),
  "two categories" = acum_case(c(3, 8, 8, 3), c(3, 8), c(-1, 0, 2, 0.3), 0.4,
                               sd = c(1, 2, 0.5, 1)),
  "duplicated middle codes" = acum_case(c(2, 2, 4, 1), c(1, 2, 2, 4),
                                        c(0, 0.3, -0.2, 1), c(0, 1, 2),
                                        sd = rep(1.3, 4)),
  "unmatched codes" = acum_case(c(9, 1, 0, 3, 5), 1:3, rep(0.2, 5), c(0, 1),
                                sd = rep(1, 5), prob = c(0.5, 0.1, 0.2, 0.3, 0.4)),
  # consecutive codes take a direct lookup in the kernel; it must find what
  # the scan finds, codes[0] unread and without overflow at the ends
  "consecutive codes from a negative start" = acum_case(c(-2, 0, 2, 3, -3, 1, -1, -5), -2:2,
                                                        rnorm(8), c(0, 0.5, 1.2, 2),
                                                        sd = rep(1.1, 8)),
  "consecutive codes but the unread first" = acum_case(1:4, c(99, 2, 3, 4), c(0, 0.2, 0.4, 0.6),
                                                       c(0, 1, 2), sd = rep(1, 4), bottom = 1),
  "codes at the ends of the integer range" = acum_case(
    c(-2147483647, -2147483646, 2147483647, -2147483645, 0),
    c(-2147483647, -2147483646, -2147483645), rep(0.1, 5), c(0, 1), sd = rep(1, 5)),
  "code that is top and bottom" = acum_case(c(4, 4, 2), c(4, 2, 4),
                                            c(0, 1, -1), c(0, 1), sd = rep(1, 3),
                                            top = 4, bottom = 4),
  "far tails" = acum_case(c(1, 3, 3, 1, 2), 1:3, c(40, -40, -9, 9, 0),
                          c(0, 1), sd = rep(1, 5)),
  "infinite thresholds" = acum_case(c(1, 2, 3, 4), 1:4, c(0, 0, 0, 0),
                                    c(-Inf, 0, Inf), sd = rep(1, 4)),
  "thresholds out of order" = acum_case(c(2, 3, 1), 1:4, c(0, 0.5, 1),
                                        c(0, 2, 1), sd = rep(1, 3)),
  "n zero" = acum_case(integer(0), 1:3, double(0), c(0, 1), sd = double(0)),
  "negative n" = acum_case(c(1, 2), 1:3, c(0, 0), c(0, 1), sd = c(1, 1), n = -3),
  "non-positive and non-finite scales" = acum_case(
    c(1, 2, 3, 2, 1), 1:3, c(0, 0, NaN, Inf, 0), c(0, 1),
    sd = c(0, -1, 1, 1, Inf))
)

test_that("liability draws match the plain-R model for both links", {
  for (name in names(acum_cases)) {
    cs <- acum_cases[[name]]
    expect_same_draws(function() run_acum(cs, "t"),
                      function() ref_run_acum(cs, "t"), seed = 7)
    if (length(unique(cs$sd)) <= 1 || name == "five categories") {
      # acumN takes a variance shared by every observation
      cs_n <- cs
      cs_n$sigma2 <- if (length(cs$sd)) cs$sd[1]^2 else 1
      expect_same_draws(function() run_acum(cs_n, "N"),
                        function() ref_run_acum(cs_n, "N"), seed = 8)
    }
  }
})

test_that("acumN with a negative or infinite variance matches the model", {
  for (s2 in c(-1, 0, Inf, NaN)) {
    cs <- acum_case(c(1, 2, 3), 1:3, c(0, 1, 2), c(0, 1), sd = 1)
    cs$sigma2 <- s2
    expect_same_draws(function() run_acum(cs, "N"),
                      function() ref_run_acum(cs, "N"), seed = 9)
  }
})

test_that("acumt with every scale sqrt(sigma2) equals acumN", {
  cs <- acum_cases[["five categories"]]
  cs$sigma2 <- 1.7
  cs$sd <- rep(sqrt(1.7), length(cs$y))
  set.seed(3); a <- run_acum(cs, "N")
  set.seed(3); b <- run_acum(cs, "t")
  expect_identical(a, b)
})

test_that("liabilities fall in their category's interval; far tails as documented", {
  cs <- acum_cases[["five categories"]]
  set.seed(4)
  r <- run_acum(cs, "t")
  lo <- c(-Inf, cs$tau)[cs$y]
  hi <- c(cs$tau, Inf)[cs$y]
  expect_true(all(r$z > lo & r$z < hi))
  far <- run_acum(acum_cases[["far tails"]], "t")
  # lowest category 40 sd above: probability 0, liability -Inf, loglik -Inf
  expect_identical(far$prob[1], 0)
  expect_identical(far$z[1], -Inf)
  expect_identical(far$loglik, -Inf)
  # highest category 40 sd below the threshold: probability 1 - 1 = 0, z = +Inf
  expect_identical(far$z[2], Inf)
  ooo <- run_acum(acum_cases[["thresholds out of order"]], "t")
  expect_lt(ooo$prob[2], 0)
  expect_true(is.nan(ooo$loglik))
})

test_that("a second call moves the liabilities but not the probabilities", {
  cs <- acum_cases[["five categories"]]
  set.seed(5)
  a <- run_acum(cs, "t")
  b <- run_acum(cs, "t")
  expect_false(identical(a$z, b$z))
  expect_identical(a$prob, b$prob)
  expect_identical(a$loglik, b$loglik)
})
