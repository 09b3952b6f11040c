# A trait's threshold moves and its liabilities' draw alone, each from the
# chain state (the sweep runs them together in ordinal_trait_moves()).
trait_threshold_moves <- function(state, model, t, cond, expand) {
  own <- trait_view(state, model, t, cond)
  trait_view_back(state, model, t, trait_threshold_step(own$state, own$view, model, t, expand))
}

trait_liabilities <- function(state, model, t, cond) {
  own <- trait_view(state, model, t, cond)
  vs <- move_liabilities(own$state, own$view)
  state$z[model$observed[[t]], t] <- vs$z
  state
}
