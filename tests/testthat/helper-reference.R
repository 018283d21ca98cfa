# An independent R version of the household likelihood, written from the
# model's definition rather than from the C++: each member's daily transition
# matrix, the forward recursion with the observations looked up by member and
# day, and the log-likelihood on each household's last day.

inv_logit <- function(x) 1 / (1 + exp(-x))

# Transition matrix [to, from] of member i, given every member's state
# probabilities of the day before (members in rows) and the member's own
# infection probabilities ih and eh (one per channel).
ref_transition <- function(d, alpha_prev, i, params, mult_params, ih, eh) {
  n <- d$n_states
  no_inf <- rep(1, n)
  channel <- 1
  for (s in seq_len(n)) {
    if (!(s %in% d$inf_states)) next
    p <- if (d$n_ih_inf_prob == 1) ih[1] else ih[channel]
    if (d$n_ih_inf_prob != 1) channel <- channel + 1
    factors <- 1 - p * alpha_prev[, s]
    factors[i] <- 1
    no_inf[s] <- prod(factors)
  }
  m <- d$trans
  channel <- 1
  for (f in seq_len(d$n_trans_fit)) {
    to <- d$trans_index[f, 1]
    from <- d$trans_index[f, 2]
    src <- d$source_states[f, ]
    if (sum(src) == 0) {
      m[to, from] <- params[d$param_index[f]]
    } else {
      pe <- if (d$n_eh_inf_prob == 1) eh[1] else eh[channel]
      if (d$n_eh_inf_prob != 1) channel <- channel + 1
      m[to, from] <- 1 - (1 - pe) * prod(no_inf[src == 1])
    }
  }
  mult <- d$transition_multiplier
  for (f in seq_len(d$n_mult_fit)) {
    k <- d$mult_param_index[f]
    cell <- d$mult_index[f, ]
    mult[cell[1], cell[2]] <- if (k > 0) mult_params[k] else mult[cell[1], cell[2]] - mult_params[-k]
  }
  m <- m * mult
  for (s in seq_len(n)) m[s, s] <- 1 - sum(m[-s, s])
  m[m == 0] <- d$epsilon
  m <- sweep(m, 2, colSums(m), "/")
  for (s in which(d$compete == 1)) {
    leave <- 1 - prod(1 - m[-s, s])
    part <- m[, s] / sum(m[-s, s])
    part[s] <- 1
    m[, s] <- part * leave
    m[s, s] <- 1 - leave
  }
  m
}

# Log-likelihood of household h. ih and eh hold one row per individual of the
# household (the base model repeats its shared probabilities).
ref_household <- function(d, h, params, mult_params, ih, eh) {
  n <- d$n_states
  members <- d$hh_size[h]
  rows <- if (d$obs_per_hh[h] > 0) d$hh_start_ind[h]:d$hh_end_ind[h] else integer(0)
  emission <- function(i, t) {
    r <- rows[d$t_day[rows] == t & d$part_id[rows] == i]
    e <- rep(1, n)
    if (length(r) == 0) return(e)
    for (k in seq_len(d$n_obs_type)) {
      y <- d$y[r[1], k]
      if (y != -1) e <- e * d$obs_prob[k, y, ]
    }
    e
  }
  # Scaled forward values: alpha[i, ] sums to one, loglik[i] the log scale.
  alpha <- matrix(0, members, n)
  loglik <- numeric(members)
  for (i in seq_len(members)) {
    a <- d$init_probs * emission(i, 1)
    loglik[i] <- log(sum(a))
    alpha[i, ] <- a / sum(a)
  }
  for (t in seq_len(d$hh_tmax[h])[-1]) {
    prev <- alpha
    for (i in seq_len(members)) {
      m <- ref_transition(d, prev, i, params, mult_params, ih[i, ], eh[i, ])
      a <- as.vector(m %*% prev[i, ]) * emission(i, t)
      loglik[i] <- loglik[i] + log(sum(a))
      alpha[i, ] <- a / sum(a)
    }
  }
  sum(loglik)
}

# Household sum of the base model at its parameters on the logit scale.
ref_hmm_loglik <- function(d, logit_params, logit_mult_params, beta0_eh, beta0_ih) {
  total <- 0
  for (h in seq_len(d$n_hh)) {
    members <- d$hh_size[h]
    ih <- matrix(inv_logit(beta0_ih), members, length(beta0_ih), byrow = TRUE)
    eh <- matrix(inv_logit(beta0_eh), members, length(beta0_eh), byrow = TRUE)
    total <- total + ref_household(d, h, inv_logit(logit_params),
                                   inv_logit(logit_mult_params), ih, eh)
  }
  total
}

# Household sum of the covariate model: one row of probabilities per individual.
ref_hmm_cov_loglik <- function(d, logit_params, logit_mult_params, beta_eh, beta_ih,
                               beta0_ih, beta0_eh) {
  ih <- inv_logit(outer(as.vector(d$x_ih %*% beta_ih), beta0_ih, "+"))
  eh <- inv_logit(outer(as.vector(d$x_eh %*% beta_eh), beta0_eh, "+"))
  first <- cumsum(c(0, d$hh_size))
  total <- 0
  for (h in seq_len(d$n_hh)) {
    r <- first[h] + seq_len(d$hh_size[h])
    total <- total + ref_household(d, h, inv_logit(logit_params),
                                   inv_logit(logit_mult_params),
                                   ih[r, , drop = FALSE], eh[r, , drop = FALSE])
  }
  total
}

# A sampler object of either model, made through the module as rstan does.
new_sampler <- function(covariates = FALSE, data = example_data(covariates)) {
  cls <- get(if (covariates) "rstantools_model_hmm_cov" else "rstantools_model_hmm",
             envir = asNamespace("tavrin"))
  methods::new(cls, data, 1L, function() NULL)
}
