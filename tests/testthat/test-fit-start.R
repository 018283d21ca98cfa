# Fits that cannot start: each case runs rstan's three algorithms in a child R
# session, so that a fit that ends the session shows as a failed test here.

# Runs optimizing(), vb() and sampling() on `data` in a child R session with
# the installed tavrin and returns the child's output (stdout and stderr) of
# each algorithm, named by algorithm, with its "outcome: ..." line.
fit_in_child <- function(data, covariates) {
  data_file <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(data_file, script)))
  saveRDS(data, data_file)
  writeLines(c(
    sprintf(".libPaths(%s)", deparse1(.libPaths())),
    "suppressPackageStartupMessages(library(tavrin))",
    sprintf("data <- readRDS(%s)", deparse1(data_file)),
    sprintf("model <- hmm_model(%s)", deparse1(covariates)),
    "fits <- alist(",
    "  optimizing = rstan::optimizing(model, data = data, seed = 1),",
    "  vb = rstan::vb(model, data = data, seed = 1, refresh = 0, iter = 100, output_samples = 10),",
    "  sampling = rstan::sampling(model, data = data, seed = 1, refresh = 0, chains = 1, iter = 20))",
    "for (algorithm in names(fits)) {",
    "  message('== ', algorithm)",
    "  outcome <- tryCatch({",
    "    fit <- suppressWarnings(eval(fits[[algorithm]]))",
    "    if (is(fit, 'stanfit') && length(fit@sim) == 0) 'no draws' else 'fit'",
    "  }, error = function(e) { message(conditionMessage(e)); 'error' })",
    "  message('outcome: ', outcome)",
    "}"), script)
  output <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                     c("--vanilla", shQuote(script)),
                                     stdout = TRUE, stderr = TRUE))
  section <- cumsum(grepl("^== ", output))
  sections <- split(output, section)
  sections <- sections[names(sections) != "0"]
  names(sections) <- sub("^== ", "", vapply(sections, `[`, "", 1))
  lapply(sections, paste, collapse = "\n")
}

# A positive result on day 1 that no state can give: the infectious state has
# initial probability 0 and the other states never test positive.
impossible_data <- function(covariates) {
  d <- example_data(covariates)
  d$init_probs <- array(c(0.99, 0, 0.01))
  d$obs_prob[1, , c(1, 3)] <- c(1, 0)
  first_day <- which(d$t_day == 1 & d$y[, 1] == 1)[1]
  d$y[first_day, 1] <- 2L
  d
}

test_that("a fit that cannot start ends in an R error with the model's message", {
  out_of_range <- example_data()
  out_of_range$y[3] <- 7L
  cases <- list(
    list(name = "result category out of range", data = out_of_range, covariates = FALSE,
         message = paste0("no initial value could be evaluated: Exception: .*",
                          "index 7 out of range; expecting index to be between 1 and 2 ",
                          "\\(in 'string', line 154, column 14 to column 54\\)")),
    list(name = "every start impossible", data = impossible_data(TRUE), covariates = TRUE,
         message = paste0("no initial value could be evaluated: the log density is NaN ",
                          "\\(tried: 100 random initial values between -2 and 2")),
    list(name = "valid data", data = example_data(), covariates = FALSE, message = NA))
  for (case in cases) {
    output <- fit_in_child(case$data, case$covariates)
    for (algorithm in c("optimizing", "vb", "sampling")) {
      label <- paste(case$name, algorithm, sep = ": ")
      text <- output[[algorithm]]
      expect(!is.null(text), paste(label, "did not run: the child session ended before it"))
      if (is.null(text)) next
      expected <- if (is.na(case$message)) "fit"
                  else if (algorithm == "sampling") "no draws" else "error"
      expect_match(text, paste0("outcome: ", expected), fixed = TRUE, label = label)
      if (!is.na(case$message)) expect_match(text, case$message, label = label)
      expect_no_match(text, "no more scalars to read", fixed = TRUE, label = label)
    }
  }
})

test_that("when only some random starts can be evaluated, each chain gets one found", {
  # A sampler whose log density is finite only where the first unconstrained
  # value is above 1.5, so that most starts in (-2, 2) are rejected and
  # Stan's own tries could all fail.
  methods::setRefClass("narrow_sampler", where = environment(), methods = list(
    initialize = function(data, seed, fun) callSuper(),
    num_pars_unconstrained = function() 2L,
    param_dims = function() list(a = numeric(0), b = numeric(0), t = numeric(0),
                                 lp__ = numeric(0)),
    constrained_param_names = function(tp, gq) c("a", "b"),
    constrain_pars = function(theta) c(theta, sum(theta)),
    unconstrain_pars = function(values) c(values$a, values$b),
    grad_log_prob = function(theta, jacobian) {
      structure(c(1, 1), log_prob = if (theta[1] > 1.5) -1 else -Inf)
    }))
  model <- stanmodels$hmm
  model@mk_cppmodule <- function(object) "narrow_sampler"
  # The search draws R's random numbers (and leaves R's stream as it was):
  # with this seed its first try is rejected.
  set.seed(4)
  start <- tavrin:::find_start(model, "sampling", data = example_data(), chains = 3)
  inits <- start$args$init
  expect_length(inits, 3)
  expect_true(all(vapply(inits, function(i) i$a > 1.5, TRUE)))
  expect_equal(length(unique(inits)), 3)
  # Values given are kept; the others are completed at random.
  start <- tavrin:::find_start(model, "vb", data = example_data(), init = list(b = 0.3))
  expect_equal(start$args$init$b, 0.3)
  expect_gt(start$args$init$a, 1.5)
  expect_match(tavrin:::find_start(model, "optimizing", data = example_data(), init = 0)$failure,
               "no initial value could be evaluated: the log density is -Inf (tried: initial values 0)",
               fixed = TRUE)
})
