test_that("the two boot routines are the only registered routines", {
  routines <- getDLLRegisteredRoutines("tavrin")
  arity <- vapply(routines$.Call, function(r) r$numParameters, 0L)
  expect_identical(arity[order(names(arity))],
                   c("_rcpp_module_boot_stan_fit4hmm_cov_mod" = 0L,
                     "_rcpp_module_boot_stan_fit4hmm_mod" = 0L))
  expect_length(routines$.C, 0)
  expect_length(routines$.External, 0)
  # Unregistered symbols are not found, and a registered routine takes its
  # own number of arguments.
  expect_error(.Call("R_init_tavrin", PACKAGE = "tavrin"))
  expect_error(.Call("_rcpp_module_boot_stan_fit4hmm_mod", 1L, PACKAGE = "tavrin"))
})

test_that("booting a module again gives the same module and the same behaviour", {
  for (covariates in c(FALSE, TRUE)) {
    boot <- if (covariates) "_rcpp_module_boot_stan_fit4hmm_cov_mod" else
      "_rcpp_module_boot_stan_fit4hmm_mod"
    class_name <- if (covariates) "rstantools_model_hmm_cov" else "rstantools_model_hmm"
    before <- new_sampler(covariates)
    p1 <- .Call(boot, PACKAGE = "tavrin")
    constructors <- length(.Call(Rcpp:::Module__get_class, p1, class_name)@constructors)
    p2 <- .Call(boot, PACKAGE = "tavrin")
    expect_identical(typeof(p1), "externalptr")
    expect_true(identical(p1, p2))  # the same static module object
    expect_identical(.Call(Rcpp:::Module__name, p2), sub("_rcpp_module_boot_", "", boot))
    expect_identical(names(.Call(Rcpp:::Module__classes_info, p2)), class_name)
    # Each boot registers the constructor once more; the first one still serves.
    expect_length(.Call(Rcpp:::Module__get_class, p2, class_name)@constructors,
                  constructors + 1)
    after <- new_sampler(covariates)
    upars <- rep(-1, after$num_pars_unconstrained())
    expect_identical(after$log_prob(upars, TRUE, FALSE), before$log_prob(upars, TRUE, FALSE))
    expect_identical(after$param_names(), before$param_names())
  }
})

# Calls a method of a sampler object with extra arguments, past the R closure
# that would refuse them itself, so that the method's own validator decides.
invoke_with <- function(method, ...) {
  call <- body(method)[[3]]
  eval(as.call(c(as.list(call), list(...))), environment(method))
}

test_that("calls of the wrong arity are refused as Rcpp refuses them", {
  s <- new_sampler()
  expect_error(invoke_with(s$param_names, 1), "could not find valid method")
  expect_error(invoke_with(s$num_pars_unconstrained, 1), "could not find valid method")
  expect_error(s$log_prob(1, 2), "could not find valid method")
  expect_error(methods::new(tavrin:::rstantools_model_hmm, example_data(), 1L),
               "no valid constructor available for the argument list")
  expect_error(methods::new(tavrin:::rstantools_model_hmm, example_data(), 1L, 3),
               "Cannot convert object to a function: [type=double; target=CLOSXP, SPECIALSXP, or BUILTINSXP].",
               fixed = TRUE)
})
