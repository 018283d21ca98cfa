# An independent R version of the household likelihood, written from the
# model's definition rather than from the C++: each member's daily transition
# matrix, the forward recursion with the observations looked up by member and
# day, and the log-likelihood on each household's last day. The forward values
# are renormalised every day, so that long series do not underflow.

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
  m <- m / rep(colSums(m), each = n)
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

# A richer design than the example's: four states (S, two infectious states,
# R), two within-household and two external channels, two parameter
# transitions, a multiplier that sets a cell and one that reduces another, a
# small template transition no parameter touches, competing risks out of S,
# and two observation types with missing results. The observations are drawn
# at random: the test compares likelihoods, not fits. hh_tmax holds the three
# households' last days.
rich_data <- function(covariates = FALSE, seed = 11, hh_tmax = c(5L, 7L, 6L)) {
  set.seed(seed)
  n <- 4L
  trans <- diag(n)
  trans[4, 1] <- 0.002
  mult <- matrix(1, n, n)
  mult[2, 1] <- 1.5
  hh_size <- c(1L, 3L, 4L)
  rows <- list()
  for (h in seq_along(hh_size)) {
    keep <- NULL
    for (t in seq_len(hh_tmax[h])) for (i in seq_len(hh_size[h])) {
      if (runif(1) < 0.6 || (t == 1 && i == 1))
        keep <- rbind(keep, c(t, i, sample(c(-1L, 1:3), 1, prob = c(0.1, 0.4, 0.3, 0.2)),
                              sample(c(-1L, 1:3), 1, prob = c(0.2, 0.3, 0.3, 0.2))))
    }
    rows[[h]] <- keep
  }
  obs <- do.call(rbind, rows)
  obs_per_hh <- vapply(rows, nrow, integer(1))
  end <- cumsum(obs_per_hh)
  obs_prob <- array(runif(2 * 3 * n, 0.05, 1), c(2L, 3L, n))
  for (k in 1:2) for (s in 1:n) obs_prob[k, , s] <- obs_prob[k, , s] / sum(obs_prob[k, , s])
  a <- function(x) array(as.integer(x), dim = length(x))
  d <- list(
    n_states = n, trans = trans, n_inf_states = 2L, inf_states = a(c(3, 2)),
    n_trans_fit = 4L, param_index = a(c(1, 1, 1, 2)),
    trans_index = matrix(c(2L, 3L, 4L, 4L, 1L, 1L, 2L, 3L), 4L, 2L),
    source_states = matrix(c(0L, 0L, 0L, 0L, 1L, 0L, 0L, 0L, 1L, 1L, 0L, 0L,
                             0L, 0L, 0L, 0L), 4L, n),
    n_params = 2L, compete = a(c(1, 0, 0, 0)), transition_multiplier = mult,
    n_mult_fit = 2L, n_mult_params = 1L, mult_param_index = a(c(1, -1)),
    mult_index = matrix(c(4L, 2L, 3L, 1L), 2L, 2L),
    n_hh = 3L, hh_size = a(hh_size), n_obs = nrow(obs), n_obs_type = 2L,
    n_unique_obs = 3L, y = matrix(as.integer(obs[, 3:4]), ncol = 2L),
    part_id = a(obs[, 2]), t_day = a(obs[, 1]), obs_per_hh = a(obs_per_hh),
    hh_start_ind = a(end - obs_per_hh + 1L), hh_end_ind = a(end),
    hh_tmin = a(rep(1, 3)), hh_tmax = a(hh_tmax))
  if (covariates) {
    d <- c(d, list(k_ih = 1L, x_ih = matrix(rbinom(8, 1, 0.5), 8, 1),
                   k_eh = 1L, x_eh = matrix(rnorm(8), 8, 1)))
  }
  c(d, list(obs_prob = obs_prob, init_probs = array(c(0.85, 0.05, 0.06, 0.04)),
            epsilon = 1e-8, n_ih_inf_prob = 2L, n_eh_inf_prob = 2L,
            save_llik = 1L, save_states = 0L))
}
