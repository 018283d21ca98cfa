# Whole fits through rstan's algorithms.

test_that("NUTS, optimisation and variational inference run on both models", {
  for (covariates in c(FALSE, TRUE)) {
    model <- hmm_model(covariates)
    data <- example_data(covariates)
    # Too short to converge: only the run itself is under test here.
    fit <- suppressWarnings(rstan::sampling(model, data = data, chains = 1, iter = 60,
                                            seed = 5, refresh = 0))
    draws <- rstan::extract(fit)
    expect_equal(NROW(draws$ih_prob), 30)
    expect_true(all(draws$ih_prob > 0 & draws$ih_prob < 1))
    expect_equal(dim(draws$llik_final), c(30, 12))
    opt <- rstan::optimizing(model, data = data, seed = 5, refresh = 0)
    expect_equal(opt$return_code, 0)
    vb <- suppressWarnings(rstan::vb(model, data = data, seed = 5, iter = 500,
                                     output_samples = 50, refresh = 0))
    expect_s4_class(vb, "stanfit")
    expect_equal(dim(rstan::extract(vb)$params), c(50, 1))
  }
})

test_that("the optimum lands near the parameters the data were simulated from", {
  d <- simulate_households(80, seed = 42)
  truth <- attr(d, "truth")
  attr(d, "truth") <- NULL
  opt <- rstan::optimizing(stanmodels$hmm, data = d, seed = 1, as_vector = FALSE,
                           refresh = 0)
  expect_equal(as.vector(opt$par$params), truth$gamma, tolerance = 0.25)
  expect_equal(as.vector(opt$par$ih_prob), truth$ih, tolerance = 0.5)
  expect_equal(as.vector(opt$par$eh_prob), truth$eh, tolerance = 0.5)
})
