# The package's main job on its bundled data: a random-intercept ordinal
# probit fit of the tasting scores, its summary and a few predictions.
library(Quillomarex)
set.seed(1)
fit <- ordinal_mcmc(rating ~ temp + contact + (1 | judge), data = tasting,
                    link = "normal", iter = 2000, burnin = 500, thin = 1,
                    chains = 2, verbose = FALSE)
print(summary(fit))
new <- data.frame(temp = c("cold", "warm"), contact = c("no", "yes"),
                  judge = c("J01", "a new judge"))
cat("\nCategory probabilities for two new tastings:\n")
p <- predict(fit, new, type = "prob")
print(round(p[, , drop = FALSE], 3))
