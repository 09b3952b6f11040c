# Simulates the bundled data set `tasting`: Rscript data-raw/tasting.R (from the package root).
set.seed(20261222)
judges <- 12
per_judge <- 24
judge <- factor(rep(sprintf("J%02d", seq_len(judges)), each = per_judge))
temp <- factor(rep(c("cold", "warm"), length.out = judges * per_judge))
contact <- factor(rep(rep(c("no", "yes"), each = 2), length.out = judges * per_judge))
u <- rnorm(judges, 0, 0.6)
liability <- 1.2 * (temp == "warm") + 0.8 * (contact == "yes") +
  u[as.integer(judge)] + rnorm(length(judge))
cuts <- c(-Inf, 0, 0.9, 1.8, 2.6, Inf)
rating <- cut(liability + 0.3, cuts, labels = c("1", "2", "3", "4", "5"),
              ordered_result = TRUE)
tasting <- data.frame(rating = rating, temp = temp, contact = contact, judge = judge)
save(tasting, file = "data/tasting.rda", compress = "xz")
