#' Simulated tasting scores
#'
#' Ratings of a drink on a five-point scale by 12 judges, each tasting 24
#' samples served cold or warm and with or without skin contact. Simulated
#' from an ordinal probit model with a random judge intercept (sd 0.6),
#' effects 1.2 (warm) and 0.8 (contact), by `data-raw/tasting.R` in the source repository.
#'
#' @format A data frame with 288 rows: `rating` (ordered factor, 1 to 5),
#'   `temp` (cold, warm), `contact` (no, yes), `judge` (factor, 12 levels).
#' @examples
#' str(tasting)
#' with(tasting, table(temp, rating))
#' @concept data
"tasting"
