# Direct access to a native routine, with every argument as given.
call_kernel <- function(name, ...) {
  .C(name, ..., NAOK = TRUE, PACKAGE = "Quillomarex")
}
