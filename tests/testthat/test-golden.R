test_that("fixed-seed fits give the stored draws, random effects and WAIC", {
  golden <- readRDS(test_path("fixtures", "golden-draws.rds"))
  cases <- golden_cases(golden_data())
  expect_setequal(names(cases), names(golden))
  for (name in names(cases)) {
    expect_identical(golden_run(cases[[name]]), golden[[name]], label = name)
  }
})
