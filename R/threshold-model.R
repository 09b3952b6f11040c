# The threshold model of an ordinal response: where each row's category
# bounds lie and on what scale its liability's residual is.  Its two parts
# are chosen once, when the model is built, and the sampler asks them
# rather than which effects the model has:
#
#   bounds  "common": the thresholds tau, the same for every row (the
#           proportional-odds model); "nominal": tau_k + N_i gamma_k, a
#           threshold of its own for every row (R/nominal-scale.R)
#   scale   "link": the link's own residual scale; "effects": the link's
#           scale times exp(S_i delta) (R/nominal-scale.R)
#
# `common` is TRUE for common bounds at the link's scale: the moves that
# integrate the liabilities out over the thresholds every row shares (the
# joint step of effects and thresholds, the variances' rescaling) take
# only that model.

threshold_model <- function(nominal = NULL, scale = NULL) {
  bounds <- if (is.null(nominal)) common_bounds() else nominal_bounds()
  scale <- if (is.null(scale)) link_scale() else scale_effects()
  structure(list(bounds = bounds, scale = scale,
                 common = bounds$kind == "common" && scale$kind == "link"),
            class = "threshold_model")
}

# ---- the bounds ----
#
#   cuts(state, model)     each row's bounds of its category less eta
#   draw(state, model)     the liabilities' kernel call (sd from the scale)
#   moves(model, expand)   the bounds' moves: `before` the location move
#                          (the stretch moves) and `after` the link's moves
#   varies                 whether the bounds differ from row to row
#   prepare(model)         the constants of its moves (NULL for none)
#   fits(state, model)     whether a (snapshot's) state has its parameters

common_bounds <- function() {
  list(
    kind = "common", varies = FALSE,
    prepare = function(model) NULL,
    fits = function(state, model) is.null(state$nominal),
    cuts = function(state, model) {
      y <- model$y
      cut <- c(-Inf, state$tau, Inf)
      list(lo = cut[y] - state$eta, hi = cut[y + 1L] - state$eta)
    },
    draw = function(state, model) {
      sp <- model$sampler
      by <- model$thresholds$scale$kernel_sd(state, model)
      sampler_liabilities(by$kernel, sp$ystore, sp$codes, model$K, 1L, model$K,
                          state$eta, state$tau, by$sd, z = state$eta, prob = state$eta)
    },
    moves = function(model, expand) {
      # the stretch moves hold liabilities at their places between
      # thresholds common to all observations
      list(before = if (expand && model$K > 2L) list(stretch = move_stretch),
           after = if (model$K > 2L) {
             list(thresholds = if (expand) move_thresholds_now_and_then else move_thresholds)
           })
    })
}

nominal_bounds <- function() {
  list(
    kind = "nominal", varies = TRUE,
    prepare = nominal_blocks,
    fits = function(state, model) {
      is.double(state$nominal) && identical(dim(state$nominal), c(ncol(model$nominal$X), model$K - 1L))
    },
    cuts = function(state, model) {
      y <- model$y
      rows <- seq_len(model$n)
      cut <- rbind(-Inf, threshold_columns(model, state$tau, state$nominal), Inf)
      list(lo = cut[cbind(y, rows)] - state$eta, hi = cut[cbind(y + 1L, rows)] - state$eta)
    },
    draw = function(state, model) {
      sp <- model$sampler
      sampler_row_liabilities(sp$ystore, sp$codes, model$K, 1L, model$K, state$eta,
                              threshold_columns(model, state$tau, state$nominal),
                              liability_sd_by_observation(model, state),
                              z = state$eta, prob = state$eta)
    },
    # the nominal thresholds move by their own steps
    moves = function(model, expand) list(before = NULL, after = list(nominal = move_nominal_thresholds)))
}

# ---- the scale ----
#
#   precision(w, state)    the residual precisions given the link's `w`
#   sd(sd, state, n)       each row's liability sd given the link's `sd`
#   kernel_sd(state, model) the liability kernel and its sd argument
#   residuals(state, model) the residuals on the link's scale, as list(z,
#                          eta) (the residual is z - eta), which the mixing
#                          weights and an estimated df are drawn from
#   constant               whether it leaves the residual precisions the
#                          same from one iteration to the next
#   restore(state, model)  a state from a snapshot with what it derives
#   fits(state, model)     whether a (snapshot's) state has its parameters
#   moves                  the scale's moves, after the bounds'

link_scale <- function() {
  list(
    kind = "link", constant = TRUE,
    fits = function(state, model) is.null(state$delta),
    precision = function(w, state) w,
    sd = function(sd, state, n) rep_len(sd, n),
    kernel_sd = function(state, model) {
      list(kernel = model$link$kernel, sd = model$link$liability_sd(state$lambda))
    },
    residuals = function(state, model) list(z = state$z, eta = state$eta),
    restore = function(state, model) state,
    moves = NULL)
}

scale_effects <- function() {
  list(
    kind = "effects", constant = FALSE,
    fits = function(state, model) is.double(state$delta) && length(state$delta) == ncol(model$scale$X),
    precision = function(w, state) w / state$scale_sd^2,
    sd = function(sd, state, n) sd * state$scale_sd,
    kernel_sd = function(state, model) {
      list(kernel = "per_observation", sd = liability_sd_by_observation(model, state))
    },
    residuals = function(state, model) {
      list(z = (state$z - state$eta) / state$scale_sd, eta = double(model$n))
    },
    # a snapshot keeps delta; exp(S delta) is formed again
    restore = function(state, model) with_scale_effects(state, model, state$delta),
    moves = list(scale_effects = move_scale_effects))
}

# Whether the model's thresholds are common to every row at the link's
# scale.
common_thresholds <- function(model) model$thresholds$common

# The threshold model of a fit (that of its model; a fit of an earlier
# version has it from its nominal and scale parts).
fit_thresholds <- function(fit) {
  if (!is.null(fit$thresholds)) return(fit$thresholds)
  threshold_model(fit[["nominal"]], fit[["scale"]])
}
