library(testthat)
library(Quillomarex)

test_check("Quillomarex")
