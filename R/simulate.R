#' Simulate a household SIR transmission study
#'
#' Simulates daily infection states (1 = susceptible, 2 = infectious,
#' 3 = recovered) for every member of \code{n_hh} households, coupled through
#' infection pressure inside the household, together with sparse daily test
#' results (1 = negative, 2 = positive, -1 = missing). Returns the data list
#' expected by \code{model_hmm} or, with \code{covariates = TRUE}, by
#' \code{model_hmm_cov}.
#'
#' A susceptible member r becomes infectious on day t with probability
#' \code{1 - (1 - eh_r) * (1 - ih_r)^n}, where n is the number of infectious
#' housemates on day t - 1; infectious members recover with daily probability
#' \code{gamma}. Without covariates \code{eh_r = eh} and \code{ih_r = ih}; with
#' covariates \code{eh_r = plogis(qlogis(eh) + x_eh[r, ] \%*\% beta_eh)} and
#' \code{ih_r = plogis(qlogis(ih) + x_ih[r, ] \%*\% beta_ih)}, where
#' \code{x_ih} holds a child indicator and \code{x_eh} a child indicator and a
#' "works outside home" indicator.
#'
#' @param n_hh Number of households.
#' @param params List with \code{eh} (daily external infection probability),
#'   \code{ih} (daily probability that one infectious housemate infects a
#'   susceptible), \code{gamma} (daily recovery probability),
#'   \code{init_probs} (day-1 state probabilities) and, for the covariate
#'   model, \code{beta_ih} (length 1) and \code{beta_eh} (length 2) on the
#'   logit scale.
#' @param seed Random seed, or \code{NULL} to use the current RNG state. The
#'   caller's RNG state is restored on exit when a seed is given.
#' @param covariates If \code{TRUE}, add individual covariates and return the
#'   data list of the covariate model.
#' @param tmax_range Range of follow-up lengths in days (\code{hh_tmax}).
#' @param test_rate Range from which each member's daily testing probability
#'   is drawn.
#' @param miss_rate Probability that a test result is missing.
#' @param size_probs Sampling probabilities of household sizes 1 to 5.
#' @return A named list of model data, with attribute \code{"truth"} holding
#'   the parameter values used (natural and logit scale), the simulated hidden
#'   states and infection counts.
#' @examples
#' d <- simulate_households(12, seed = 1)
#' attr(d, "truth")$logit_params
#' @export
simulate_households <- function(n_hh,
                                params = list(eh = 0.01, ih = 0.06,
                                              gamma = 0.12,
                                              init_probs = c(0.95, 0.04, 0.01),
                                              beta_ih = 0.5,
                                              beta_eh = c(-0.3, 0.7)),
                                seed = NULL, covariates = FALSE,
                                tmax_range = c(30L, 60L),
                                test_rate = c(0.6, 0.7), miss_rate = 0.05,
                                size_probs = c(0.10, 0.25, 0.30, 0.25, 0.10)) {
  if (!is.null(seed)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      old_seed <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
      on.exit(assign(".Random.seed", old_seed, envir = globalenv()))
    } else {
      on.exit(rm(".Random.seed", envir = globalenv()))
    }
    set.seed(seed)
  }
  n_hh <- as.integer(n_hh)
  n_states <- 3L
  init_probs <- as.numeric(params$init_probs)
  stopifnot(n_hh >= 1L, length(init_probs) == n_states)

  # emission probabilities [category, state]: negative / positive test
  emis <- matrix(c(0.99, 0.01,
                   0.10, 0.90,
                   0.97, 0.03), 2, n_states)

  hh_size <- sample.int(5L, n_hh, replace = TRUE, prob = size_probs)
  hh_tmax <- as.integer(tmax_range[1]) - 1L +
    sample.int(as.integer(diff(tmax_range)) + 1L, n_hh, replace = TRUE)
  n_ind <- sum(hh_size)
  hh_of <- rep(seq_len(n_hh), hh_size)

  # per-individual infection probabilities
  beta0_eh <- stats::qlogis(params$eh)
  beta0_ih <- stats::qlogis(params$ih)
  if (covariates) {
    child <- stats::rbinom(n_ind, 1, 0.3)
    works <- ifelse(child == 1, 0, stats::rbinom(n_ind, 1, 0.6))
    x_ih <- matrix(as.numeric(child), n_ind, 1L,
                   dimnames = list(NULL, "child"))
    x_eh <- matrix(as.numeric(c(child, works)), n_ind, 2L,
                   dimnames = list(NULL, c("child", "works")))
    eh_r <- stats::plogis(beta0_eh + drop(x_eh %*% params$beta_eh))
    ih_r <- stats::plogis(beta0_ih + drop(x_ih %*% params$beta_ih))
  } else {
    eh_r <- rep(params$eh, n_ind)
    ih_r <- rep(params$ih, n_ind)
  }

  states <- vector("list", n_hh)
  rows <- vector("list", n_hh)
  first <- c(0L, cumsum(hh_size))
  for (h in seq_len(n_hh)) {
    n <- hh_size[h]
    tmax <- hh_tmax[h]
    idx <- first[h] + seq_len(n)
    z <- matrix(0L, n, tmax)
    z[, 1] <- sample.int(n_states, n, replace = TRUE, prob = init_probs)
    for (t in seq_len(tmax)[-1]) {
      prev <- z[, t - 1]
      n_inf <- sum(prev == 2L) - (prev == 2L)   # infectious housemates
      p_inf <- 1 - (1 - eh_r[idx]) * (1 - ih_r[idx])^n_inf
      u <- stats::runif(n)
      z[, t] <- ifelse(prev == 1L, ifelse(u < p_inf, 2L, 1L),
                ifelse(prev == 2L, ifelse(u < params$gamma, 3L, 2L), 3L))
    }
    states[[h]] <- z

    # which member-days are tested
    rate <- stats::runif(n, test_rate[1], test_rate[2])
    tested <- matrix(stats::runif(n * tmax) < rate, n, tmax)
    if (!any(tested)) tested[sample.int(n * tmax, 1L)] <- TRUE
    w <- which(tested, arr.ind = TRUE)
    w <- w[order(w[, 2], w[, 1]), , drop = FALSE]   # by day, then member
    s <- z[w]
    y <- ifelse(stats::runif(length(s)) < emis[2, s], 2L, 1L)
    y[stats::runif(length(y)) < miss_rate] <- -1L
    rows[[h]] <- data.frame(part_id = as.integer(w[, 1]),
                            t_day = as.integer(w[, 2]), y = as.integer(y))
  }
  obs <- do.call(rbind, rows)
  obs_per_hh <- vapply(rows, nrow, integer(1))
  hh_end_ind <- cumsum(obs_per_hh)
  hh_start_ind <- hh_end_ind - obs_per_hh + 1L

  trans <- diag(n_states)   # S->I and I->R are fitted, R is absorbing

  data <- list(
    n_states = n_states,
    trans = trans,
    n_inf_states = 1L,
    inf_states = 2L,
    n_trans_fit = 2L,
    param_index = c(1L, 1L),
    trans_index = matrix(c(2L, 3L, 1L, 2L), 2L, 2L),
    source_states = matrix(c(0L, 0L, 1L, 0L, 0L, 0L), 2L, n_states),
    n_params = 1L,
    compete = integer(n_states),
    transition_multiplier = matrix(1, n_states, n_states),
    n_mult_fit = 0L,
    n_mult_params = 0L,
    mult_param_index = integer(0),
    mult_index = matrix(integer(0), 0L, 2L),
    n_hh = n_hh,
    hh_size = as.integer(hh_size),
    n_obs = nrow(obs),
    n_obs_type = 1L,
    n_unique_obs = 2L,
    y = matrix(obs$y, ncol = 1L),
    part_id = obs$part_id,
    t_day = obs$t_day,
    obs_per_hh = as.integer(obs_per_hh),
    hh_start_ind = as.integer(hh_start_ind),
    hh_end_ind = as.integer(hh_end_ind),
    hh_tmin = rep(1L, n_hh),
    hh_tmax = as.integer(hh_tmax)
  )
  if (covariates) {
    data <- c(data, list(k_ih = 1L, x_ih = unname(x_ih),
                         k_eh = 2L, x_eh = unname(x_eh)))
  }
  data <- c(data, list(
    obs_prob = array(emis, c(1L, 2L, n_states)),
    init_probs = init_probs,
    epsilon = 1e-10,
    n_ih_inf_prob = 1L,
    n_eh_inf_prob = 1L,
    save_llik = 1L,
    save_states = 0L
  ))

  truth <- list(
    eh = params$eh, ih = params$ih, gamma = params$gamma,
    init_probs = init_probs,
    logit_params = stats::qlogis(params$gamma),
    beta0_eh = beta0_eh, beta0_ih = beta0_ih,
    states = states,
    n_infected = sum(unlist(lapply(states, function(z) apply(z == 2L, 1, any)))),
    n_hh_infected = sum(vapply(states, function(z) any(z == 2L), logical(1)))
  )
  if (covariates) {
    truth$beta_ih <- params$beta_ih
    truth$beta_eh <- params$beta_eh
    truth$x_colnames <- list(ih = colnames(x_ih), eh = colnames(x_eh))
  }
  # One-dimensional fields keep their dimension even at length 1, as the
  # models' data checks expect of an array.
  arrays <- c("inf_states", "param_index", "compete", "mult_param_index",
              "hh_size", "part_id", "t_day", "obs_per_hh", "hh_start_ind",
              "hh_end_ind", "hh_tmin", "hh_tmax", "init_probs")
  data[arrays] <- lapply(data[arrays], function(x) array(x, dim = length(x)))
  attr(data, "truth") <- truth
  data
}
