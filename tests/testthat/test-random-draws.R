test_that("all fifteen routines are found by name in the library", {
  routines <- c("acumN", "acumt", "probtauN", "probtaut", "calcpN", "calcpt",
                "taunN", "taunt", "fseedi_", "fseedo_", "runif2_",
                "rgamma2_", "gslambda_", "part_", "vua_")
  for (name in routines) {
    expect_true(is.loaded(name, PACKAGE = "Quillomarex"), info = name)
  }
})

test_that("uniform draws inside one bracket are R's own runif", {
  draws <- function() {
    call_kernel("fseedi_")
    out <- vapply(1:5, function(i) call_kernel("runif2_", draw = 99)$draw, 0)
    call_kernel("fseedo_")
    out
  }
  expect_same_draws(draws, function() runif(5), seed = 11)
})

test_that("gamma draws take a scale, not a rate", {
  draws <- function() {
    call_kernel("fseedi_")
    out <- c(call_kernel("rgamma2_", draw = -1, 2, 0.5)[[1]],
             call_kernel("rgamma2_", draw = -1, 0.3, 4)[[1]],
             call_kernel("rgamma2_", draw = -1, 7, 1e-3)[[1]])
    call_kernel("fseedo_")
    out
  }
  expect_same_draws(draws, function() {
    c(rgamma(1, shape = 2, scale = 0.5), rgamma(1, shape = 0.3, scale = 4),
      rgamma(1, shape = 7, scale = 1e-3))
  }, seed = 12)
  set.seed(12)
  rate_draw <- rgamma(1, shape = 2, rate = 0.5)
  set.seed(12)
  call_kernel("fseedi_")
  got <- call_kernel("rgamma2_", draw = 0, 2, 0.5)$draw
  call_kernel("fseedo_")
  expect_false(identical(got, rate_draw))
})

test_that("an empty bracket leaves the stream where it was", {
  set.seed(13)
  call_kernel("fseedi_")
  call_kernel("fseedo_")
  after <- runif(3)
  set.seed(13)
  expect_identical(after, runif(3))
})
