# The suite's fits are short by design: the warning about unconverged
# chains that follows every fit is tested on its own (test-convergence.R)
# and kept out of the other tests' way.
options(quillomarex.warn_convergence = FALSE)
