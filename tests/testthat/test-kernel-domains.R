# The checked kernels refuse input outside the domain the native routines
# are written for, name the argument, and draw nothing before refusing;
# input at the edge of each domain still goes through.

expect_refused <- function(cases, env = parent.frame()) {
  for (case in cases) {
    set.seed(91)
    before <- .Random.seed
    expect_error(eval(case[[1]], env), case[[2]])
    expect_identical(.Random.seed, before)
  }
}

increasing <- "must be a numeric vector of strictly increasing values"

test_that("liabilities and probabilities refuse unordered thresholds and repeated codes", {
  y <- c(1, 2, 3, 2)
  eta <- c(0, 0.3, -0.2, 1)
  expect_refused(list(
    list(quote(draw_liabilities(y, eta, c(1, 0), codes = 1:3)),
         paste0("`tau` ", increasing, "; got 0 at position 2 after 1")),
    list(quote(draw_liabilities(y, eta, c(0.5, 0.5), codes = 1:3, link = "t", scale = rep(1, 4))),
         paste0("`tau` ", increasing)),
    list(quote(draw_liabilities(y, eta, c(Inf, Inf), codes = 1:3)), paste0("`tau` ", increasing)),
    list(quote(category_probabilities(y, eta, c(1, 0), codes = 1:3)), paste0("`tau` ", increasing)),
    list(quote(category_probabilities(y, eta, c(0, 1), c(0, -Inf), codes = 1:3)),
         paste0("`tau_new` ", increasing)),
    list(quote(draw_liabilities(y, eta, c(0, 1), codes = c(1, 2, 2))),
         "`codes` must be distinct category codes; got 2 again at position 3"),
    list(quote(category_probabilities(y, eta, c(0, 1), codes = c(3, 1, 3))),
         "`codes` must be distinct")
  ))
})

test_that("threshold proposals refuse unordered thresholds and a lower limit above tau[2]", {
  expect_refused(list(
    list(quote(propose_thresholds(c(0, 1, 0.5, Inf), 0.1)),
         paste0("`tau` ", increasing, "; got 0.5 at position 3 after 1")),
    list(quote(propose_thresholds(c(0, 1, 1, Inf), 0.1, link = "t")), paste0("`tau` ", increasing)),
    list(quote(propose_thresholds(c(0, Inf, Inf), 0.1)), paste0("`tau` ", increasing)),
    list(quote(propose_thresholds(c(0, 1, 2, Inf), 0.1, lower = 1.5)),
         "`lower` must be a number at most `tau\\[2\\]`.*got 1.5 with `tau\\[2\\]` = 1"),
    list(quote(propose_thresholds(c(0, Inf), 0.1, lower = Inf)), "`lower` must be"),
    list(quote(proposal_bounds(c(0, 2, 1, Inf), c(0, 1, 2, Inf), 0.1)), paste0("`tau` ", increasing)),
    list(quote(proposal_bounds(c(0, 1, 2, Inf), c(0, 1, 1, Inf), 0.1)), paste0("`tau_new` ", increasing))
  ))
})

test_that("variance components refuse precision blocks that are not symmetric semi-definite", {
  indefinite <- matrix(c(1, 2, 2, 1), 2)
  lopsided <- matrix(c(2, 0, 1, 2), 2)
  # the second block is indefinite, the first is fine
  late <- as.matrix(Matrix::bdiag(diag(2), indefinite))
  expect_refused(list(
    list(quote(draw_variance_components(1:2, 1, 2, ainv = indefinite)),
         "`ainv` must be positive semi-definite on each block's diagonal sub-matrix; got an indefinite sub-matrix at rows and columns 1:2"),
    list(quote(draw_variance_components(1:4, c(1, 3), c(2, 4), ainv = late)),
         "indefinite sub-matrix at rows and columns 3:4"),
    list(quote(draw_variance_components(1, 1, 1, ainv = matrix(-1))), "`ainv` must be positive semi-definite"),
    list(quote(draw_variance_components(1:2, 1, 2, ainv = lopsided)),
         "`ainv` must be symmetric on each block's diagonal sub-matrix; got an asymmetric sub-matrix at rows and columns 1:2"),
    list(quote(draw_variance_components(1:2, 1, 2, ainv = Matrix::Diagonal(2))),
         "`ainv` must be a numeric matrix; got a ddiMatrix of 2 x 2")
  ))
})

test_that("block ranges refuse empty blocks with far-off ends", {
  big <- .Machine$integer.max
  expect_refused(list(
    list(quote(draw_variance_components(1:3, big, -big)),
         "`first\\[1\\]:last\\[1\\]` must be an empty range with both ends within 0..4; got 2147483647:-2147483647"),
    list(quote(draw_variance_components(1:3, c(1, 5), c(3, 4))), "`first\\[2\\]:last\\[2\\]` must be an empty range"),
    list(quote(draw_variance_components(1:3, 1, -1)), "`first\\[1\\]:last\\[1\\]` must be an empty range"),
    list(quote(scale_column_blocks(matrix(1, 2, 3), 2, big, -big)), "must be an empty range with both ends within 0..4")
  ))
})

test_that("input at the edge of each domain still works", {
  # infinite end thresholds: the top category above Inf has probability 0
  p <- category_probabilities(1:3, c(0, 0, 0), c(0, Inf), c(-Inf, 0), codes = 1:3)
  expect_identical(p, list(prob = c(0.5, 0.5, 0), prob_new = c(0, 0.5, 0.5)))
  r <- draw_liabilities(c(1, 2), c(0, 0), c(-1e-9, 1e-9, Inf), codes = 1:4)
  expect_true(abs(r$z[2]) <= 1e-9 && is.finite(r$loglik))

  # `lower` may equal tau[2] or be -Inf; the proposal stays ordered
  for (lower in c(0.6, -Inf)) {
    set.seed(5)
    prop <- propose_thresholds(c(0, 0.6, 1.4, Inf), 0.3, lower = lower)
    expect_identical(prop[c(1, 4)], c(lower, Inf))
    expect_true(all(diff(prop) > 0))
  }
  # nothing moves between two neighbours: an empty table, not an error
  expect_identical(proposal_bounds(c(0, Inf), c(0, Inf), 0.1),
                   matrix(double(0), 0, 4, dimnames = list(NULL, c(
                     "upper_forward", "lower_forward", "upper_reverse", "lower_reverse"))))

  # a singular semi-definite block is a precision structure; entries
  # outside the blocks are never read, so they need not make `ainv` definite
  u <- c(0.5, -1, 2, 1)
  ones <- as.matrix(Matrix::bdiag(matrix(1, 2, 2), diag(2)))
  stray <- ones
  stray[1, 4] <- stray[4, 1] <- 50
  draw <- function(a) { set.seed(8); draw_variance_components(u, c(1, 3), c(2, 4), ainv = a) }
  expect_true(all(draw(ones) > 0))
  expect_identical(draw(stray), draw(ones))

  # empty blocks at either end of the range are prior draws or no-ops
  set.seed(9)
  v <- draw_variance_components(u, c(1, 5), c(0, 4))
  expect_true(length(v) == 2L && all(v > 0))
  m <- matrix(1:6, 2)
  expect_identical(scale_column_blocks(m, c(2, 3), c(1, 4), c(0, 3)), m + 0)
})

test_that("kernel draws refuse a count whose draws cannot be held, and a long call can be stopped", {
  # 2^31 - 1 draws take 17 GB: refused before anything is drawn, whatever the memory
  expect_refused(list(
    list(quote(kernel_runif(2^31 - 1)),
         "`n` must be a number of draws whose result fits in memory: at most [0-9]+ here"),
    list(quote(kernel_rgamma(.Machine$integer.max, 2)), "got 2147483647, whose draws would take 17.2 GB")
  ))
  # the limit is half the memory available (the fits' figure, which an option sets)
  withr::with_options(list(quillomarex.memory_available = 20 * 2^20),
                      expect_error(kernel_runif(1310721), "at most 1310720 here"))
  expect_identical(kernel_draw_count(1310720, available = 20 * 2^20), 1310720L)
  expect_error(kernel_draw_count(1310721, available = 20 * 2^20),
               "at most 1310720 here \\(8 bytes a draw, in half of the 21 MB available.*got 1310721, whose draws would take 10.5 MB")
  # (8 GiB taken as available where the memory cannot be read)
  expect_error(kernel_draw_count(2^29 + 1, available = NA), "at most 536870912 here")
  # counts on both sides of the interrupt check's stride draw as R does, to the stream
  for (n in c(0, 1, 65535, 65536, 70000)) {
    set.seed(92)
    ours <- list(kernel_runif(n), kernel_rgamma(n, 1.5, 0.2), .Random.seed)
    set.seed(92)
    expect_identical(ours, list(runif(n), rgamma(n, 1.5, scale = 0.2), .Random.seed), label = n)
  }
  # a long call gives way to an interrupt (here an elapsed-time limit): the
  # bracket is closed, the stream stands after the draws made
  set.seed(93)
  before <- .Random.seed
  on.exit(setTimeLimit(), add = TRUE)
  setTimeLimit(elapsed = 0.2)
  expect_error(kernel_rgamma(3e7, 2), "time limit")
  setTimeLimit()
  expect_false(identical(.Random.seed, before))
})
