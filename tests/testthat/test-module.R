# The models through their sampler objects, against the R reference likelihood.

test_that("the base model's log density and gradient match the reference", {
  d <- example_data()
  s <- new_sampler(FALSE, d)
  theta <- c(-2, -4.5, -2.7)  # logit_params, beta0_eh, beta0_ih
  expect_equal(s$num_pars_unconstrained(), 3)
  # rstan drops constants: the priors keep only their parameter-dependent part.
  prior <- -0.5 * ((theta[2] + 3) / 3)^2 - 0.5 * ((theta[3] + 3) / 3)^2
  reference <- ref_hmm_loglik(d, theta[1], numeric(0), theta[2], theta[3]) + prior
  expect_equal(s$log_prob(theta, TRUE, FALSE), reference, tolerance = 1e-9)
  grad <- s$grad_log_prob(theta, TRUE)
  expect_equal(attr(grad, "log_prob"), reference, tolerance = 1e-9)
  numeric_grad <- vapply(seq_along(theta), function(k) {
    h <- 1e-5 * c(seq_along(theta) == k)
    (s$log_prob(theta + h, TRUE, FALSE) - s$log_prob(theta - h, TRUE, FALSE)) / 2e-5
  }, 0)
  expect_equal(as.vector(grad), numeric_grad, tolerance = 1e-6)
})

test_that("the covariate model's log density matches the reference", {
  d <- example_data(TRUE)
  s <- new_sampler(TRUE, d)
  # logit_params, beta_eh (2), beta_ih (1), beta0_ih, beta0_eh
  theta <- c(-2, -0.3, 0.7, 0.5, -2.7, -4.5)
  prior <- -0.5 * (((theta[6] + 3) / 3)^2 + ((theta[5] + 3) / 3)^2 +
                     sum((theta[2:4] / 3)^2))
  reference <- ref_hmm_cov_loglik(d, theta[1], numeric(0), theta[2:3], theta[4],
                                  theta[5], theta[6]) + prior
  expect_equal(s$log_prob(theta, TRUE, FALSE), reference, tolerance = 1e-9)
})

test_that("without covariates the covariate model is the base model", {
  d <- example_data()
  n <- sum(d$hh_size)
  dc <- append(d, list(k_ih = 0L, x_ih = matrix(0, n, 0), k_eh = 0L,
                       x_eh = matrix(0, n, 0)), after = match("hh_tmax", names(d)))
  base <- new_sampler(FALSE, d)
  cov <- new_sampler(TRUE, dc)
  # Base order: logit_params, beta0_eh, beta0_ih; covariate: beta0_ih, beta0_eh.
  expect_equal(cov$log_prob(c(-2, -2.7, -4.5), TRUE, FALSE),
               base$log_prob(c(-2, -4.5, -2.7), TRUE, FALSE), tolerance = 1e-12)
  expect_equal(as.vector(cov$grad_log_prob(c(-2, -2.7, -4.5), TRUE)),
               as.vector(base$grad_log_prob(c(-2, -4.5, -2.7), TRUE))[c(1, 3, 2)],
               tolerance = 1e-12)
})

test_that("names, dimensions and transforms follow the models' outputs", {
  s <- new_sampler()
  expect_identical(s$param_names(),
                   c("logit_params", "logit_mult_params", "beta0_eh", "beta0_ih",
                     "ih_prob", "eh_prob", "params", "mult_params", "llik_final",
                     "logalpha", "lp__"))
  dims <- s$param_dims()
  expect_equal(dims$llik_final, 12)
  expect_equal(dims$logalpha, c(0, 0))
  expect_identical(s$unconstrained_param_names(FALSE, FALSE),
                   c("logit_params.1", "beta0_eh.1", "beta0_ih.1"))
  expect_identical(s$constrained_param_names(TRUE, FALSE),
                   c("logit_params.1", "beta0_eh.1", "beta0_ih.1", "ih_prob.1",
                     "eh_prob.1", "params.1"))
  theta <- c(-2, -4.5, -2.7)
  # The draw: parameters, ih_prob, eh_prob, params, then llik_final.
  constrained <- s$constrain_pars(theta)
  expect_length(constrained, 3 + 3 + 12)
  expect_equal(constrained[1:6], c(theta, inv_logit(c(-2.7, -4.5, -2))))
  expect_equal(s$unconstrain_pars(list(logit_params = array(-2), logit_mult_params = numeric(0),
                                       beta0_eh = array(-4.5), beta0_ih = array(-2.7))),
               theta)

  sc <- new_sampler(TRUE)
  names_tp <- sc$constrained_param_names(TRUE, FALSE)
  expect_identical(names_tp[1:8], c("logit_params.1", "beta_eh.1", "beta_eh.2", "beta_ih.1",
                                    "beta0_ih.1", "beta0_eh.1", "ih_prob.1.1", "ih_prob.2.1"))
  expect_length(names_tp, 6 + 36 * 2 + 1)
})

test_that("standalone generated quantities return llik_final and logalpha", {
  d <- example_data()
  d$save_states <- 1L
  fit <- rstan::optimizing(stanmodels$hmm, data = d, seed = 3, iter = 200,
                           as_vector = FALSE, refresh = 0)
  s <- new_sampler(FALSE, d)
  draws <- matrix(unlist(fit$par[c("logit_params", "beta0_eh", "beta0_ih")]), nrow = 1,
                  dimnames = list(NULL, c("logit_params[1]", "beta0_eh[1]", "beta0_ih[1]")))
  # One value per flat name of llik_final and logalpha, for the one draw.
  gqs <- unlist(s$standalone_gqs(draws, 1L))
  rows <- sum(d$hh_size) * 3
  expect_length(gqs, 12 + rows * max(d$hh_tmax))
  # The household log-likelihoods add up to the reference household sum.
  theta <- unlist(fit$par[c("logit_params", "beta0_eh", "beta0_ih")])
  expect_equal(sum(gqs[1:12]),
               ref_hmm_loglik(d, theta[1], numeric(0), theta[2], theta[3]),
               tolerance = 1e-9)
})

test_that("bad data and bad initial values reach R as errors, and R goes on", {
  d <- example_data()
  d$compete <- array(c(1L, 2L, -1L))
  expect_error(new_sampler(FALSE, d),
               "Exception: model_hmm_namespace::model_hmm: compete[3] is -1, but must be greater than or equal to 0.000000 (in 'string', line 322, column 2 to column 48)",
               fixed = TRUE)
  dc <- example_data(TRUE)
  dc$x_ih <- dc$x_ih[-1, , drop = FALSE]
  expect_error(new_sampler(TRUE, dc),
               "variable name=x_ih; position=0; dims declared=(36,1); dims found=(35,1) (in 'string', line 342, column 2 to column 34)",
               fixed = TRUE)
  # rstan reports the failure and returns no draws instead of stopping R.
  msgs <- capture.output(fit <- suppressWarnings(rstan::sampling(
    stanmodels$hmm, data = d, chains = 1, iter = 10, refresh = 0)), type = "message")
  expect_match(paste(msgs, collapse = "\n"), "compete\\[3\\] is -1")
  expect_length(fit@sim, 0)
  # An initial value at which the log density cannot be evaluated gives no
  # draws either.
  capture.output(fit <- rstan::sampling(
    stanmodels$hmm, data = example_data(), chains = 1, iter = 10, refresh = 0,
    init = list(list(logit_params = array(-2), logit_mult_params = array(numeric(0)),
                     beta0_eh = array(NaN), beta0_ih = array(-2)))))
  expect_length(fit@sim, 0)
  expect_equal(new_sampler()$num_pars_unconstrained(), 3)
})

test_that("channels, multipliers and competing risks match the reference", {
  d <- rich_data()
  s <- new_sampler(FALSE, d)
  # logit_params (2), logit_mult_params (1), beta0_eh (2), beta0_ih (2)
  theta <- c(-1.2, -2.1, 0.4, -3.5, -4.2, -1.7, -2.6)
  expect_equal(s$num_pars_unconstrained(), 7)
  prior <- -0.5 * sum(((theta[4:7] + 3) / 3)^2)
  reference <- ref_hmm_loglik(d, theta[1:2], theta[3], theta[4:5], theta[6:7]) + prior
  expect_equal(s$log_prob(theta, TRUE, FALSE), reference, tolerance = 1e-9)

  dc <- rich_data(covariates = TRUE)
  sc <- new_sampler(TRUE, dc)
  # logit_params (2), logit_mult_params (1), beta_eh, beta_ih, beta0_ih (2), beta0_eh (2)
  theta_c <- c(-1.2, -2.1, 0.4, 0.3, -0.6, -1.7, -2.6, -3.5, -4.2)
  prior_c <- -0.5 * (sum(((theta_c[6:9] + 3) / 3)^2) + sum((theta_c[4:5] / 3)^2))
  reference_c <- ref_hmm_cov_loglik(dc, theta_c[1:2], theta_c[3], theta_c[4], theta_c[5],
                                    theta_c[6:7], theta_c[8:9]) + prior_c
  expect_equal(sc$log_prob(theta_c, TRUE, FALSE), reference_c, tolerance = 1e-9)
})

test_that("a household followed for many months matches the reference", {
  # Over 620 days its three members' log forward values fall far below the
  # range of the exponential of a double.
  days <- c(5L, 620L, 6L)
  central_diff <- function(f, theta) vapply(seq_along(theta), function(k) {
    h <- 1e-5 * c(seq_along(theta) == k)
    (f(theta + h) - f(theta - h)) / 2e-5
  }, 0)
  expect_matches_reference <- function(s, theta, reference) {
    value <- reference(theta)
    grad <- s$grad_log_prob(theta, TRUE)
    expect_equal(s$log_prob(theta, TRUE, FALSE), value, tolerance = 1e-9)
    expect_equal(attr(grad, "log_prob"), value, tolerance = 1e-9)
    expect_equal(as.vector(grad), central_diff(reference, theta), tolerance = 1e-6)
  }

  d <- rich_data(hh_tmax = days)
  expect_matches_reference(new_sampler(FALSE, d), c(-1.2, -2.1, 0.4, -3.5, -4.2, -1.7, -2.6),
                           function(th) {
    ref_hmm_loglik(d, th[1:2], th[3], th[4:5], th[6:7]) - 0.5 * sum(((th[4:7] + 3) / 3)^2)
  })
  dc <- rich_data(covariates = TRUE, hh_tmax = days)
  expect_matches_reference(new_sampler(TRUE, dc),
                           c(-1.2, -2.1, 0.4, 0.3, -0.6, -1.7, -2.6, -3.5, -4.2),
                           function(th) {
    ref_hmm_cov_loglik(dc, th[1:2], th[3], th[4], th[5], th[6:7], th[8:9]) -
      0.5 * (sum(((th[6:9] + 3) / 3)^2) + sum((th[4:5] / 3)^2))
  })
})
