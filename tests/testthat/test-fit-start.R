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

# The example study with a multiplier that subtracts 0.5 from cell (2, 1):
# about half of the random initial values between -2 and 2 give a log density
# of NaN, so Stan often needs several tries to start a chain.
narrow_start_data <- function() {
  d <- example_data()
  d$n_mult_fit <- 1L
  d$n_mult_params <- 1L
  d$mult_param_index <- array(-1L, 1)
  d$mult_index <- matrix(c(2L, 1L), 1, 2)
  d$transition_multiplier[2, 1] <- 0.5
  d
}

test_that("the search starts each chain where Stan starts it, after as many tries", {
  d <- narrow_start_data()
  s <- new_sampler(data = d)
  blocks <- tavrin:::parameter_blocks(s)
  plain_sampling <- methods::getMethod("sampling", "stanmodel")
  tries <- integer(0)
  for (seed in c(7L, 123L)) {
    fit <- suppressWarnings(plain_sampling(stanmodels$hmm, data = d, seed = seed, chains = 4,
                                           iter = 1, refresh = 0))
    for (chain in 1:4) {
      start <- tavrin:::search_start(s, blocks, "random", 2, TRUE, seed, chain)
      found <- tavrin:::parameter_values(s, blocks, start$theta)[names(blocks$values)]
      expect_identical(found, rstan::get_inits(fit)[[chain]][names(blocks$values)],
                       ignore_attr = TRUE, label = sprintf("seed %d, chain %d", seed, chain))
      tries <- c(tries, start$tries)
    }
  }
  expect_true(any(tries > 1))
})

test_that("initial values given for every parameter with values are tried once", {
  # No infectious state and no within-household channel: beta0_ih and the
  # transformed parameter ih_prob have size 0, one after the other.
  d <- narrow_start_data()
  d$n_inf_states <- 0L
  d$inf_states <- array(integer(0), 0)
  d$n_ih_inf_prob <- 0L
  d$source_states[] <- 0L
  d$param_index <- array(c(1L, 1L), 2)
  blocks <- tavrin:::parameter_blocks(new_sampler(data = d))
  expect_named(blocks$values, c("logit_params", "logit_mult_params", "beta0_eh"))
  # mult_params = inv_logit(3) takes more than 0.5 from cell (2, 1).
  init <- list(logit_params = array(-1, 1), logit_mult_params = array(3, 1),
               beta0_eh = array(-3, 1))
  expect_identical(tavrin:::find_start(stanmodels$hmm, "optimizing", data = d, init = init,
                                       seed = 1)$failure,
                   paste("no initial value could be evaluated: the log density is NaN",
                         "(tried: the initial values given)"))
  expect_identical(tavrin:::find_start(stanmodels$hmm, "sampling", data = d, chains = 2,
                                       init = list(init, init), seed = 1)$failure,
                   paste("no initial value could be evaluated (chain 1): the log density",
                         "is NaN (tried: the initial values given)"))
  # Values left out are completed from Stan's random tries.
  partial <- tavrin:::find_start(stanmodels$hmm, "vb", data = d, seed = 1,
                                 init = init[c("logit_params", "logit_mult_params")])
  expect_match(partial$failure, "completed with 100 random initial values", fixed = TRUE)
  good <- init
  good$logit_mult_params <- array(-3, 1)
  expect_identical(tavrin:::find_start(stanmodels$hmm, "optimizing", data = d, init = good,
                                       seed = 1)$args$init, good)
})

# Runs each call of `calls` (named expressions of `model`, `data` and
# `control`) in one child R session after set.seed(global_seed), and returns
# per call its result (draws, initial values and seed of a fit, the optimum,
# or the message of an error) and R's random number stream after it.
fits_in_child <- function(data, calls, global_seed) {
  data_file <- tempfile(fileext = ".rds")
  calls_file <- tempfile(fileext = ".rds")
  out_file <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(data_file, calls_file, out_file, script)))
  saveRDS(data, data_file)
  saveRDS(calls, calls_file)
  writeLines(c(
    sprintf(".libPaths(%s)", deparse1(.libPaths())),
    "suppressPackageStartupMessages(library(tavrin))",
    sprintf("data <- readRDS(%s)", deparse1(data_file)),
    "model <- stanmodels$hmm",
    "control <- list(max_treedepth = 5)  # short trajectories: a quick test",
    "plain <- function(generic, ...) methods::getMethod(generic, 'stanmodel')(...)",
    "result <- function(fit) {",
    "  if (is.character(fit)) return(fit)",
    "  if (!is(fit, 'stanfit')) return(fit[c('par', 'value', 'return_code')])",
    "  list(draws = as.array(fit), inits = rstan::get_inits(fit), seed = rstan::get_seed(fit))",
    "}",
    sprintf("calls <- readRDS(%s)", deparse1(calls_file)),
    "out <- lapply(calls, function(call) {",
    sprintf("  set.seed(%d)", global_seed),
    "  fit <- tryCatch(suppressWarnings(eval(call)), error = conditionMessage)",
    "  list(result = result(fit), stream = .Random.seed)",
    "})",
    sprintf("saveRDS(out, %s)", deparse1(out_file))), script)
  log <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c("--vanilla", shQuote(script)), stdout = TRUE,
                                  stderr = TRUE))
  if (!file.exists(out_file)) stop("the child session failed:\n", paste(log, collapse = "\n"))
  readRDS(out_file)
}

test_that("the same call with the same seed gives the same fit as rstan's own method", {
  d <- narrow_start_data()
  init_fn <- quote(function(chain_id) list(beta0_eh = array(-3 - chain_id / 10, 1)))
  partial <- quote(list(list(beta0_ih = array(-2, 1)), list(beta0_ih = array(-1, 1))))
  cases <- list(
    sampling = quote(rstan::sampling(model, data = data, seed = 42, chains = 2, iter = 20,
                                     refresh = 0, control = control)),
    sampling_cores = quote(rstan::sampling(model, data = data, seed = 42, chains = 2,
                                           iter = 20, refresh = 0, control = control,
                                           cores = 2)),
    sampling_init_function = bquote(rstan::sampling(model, data = data, seed = 42,
                                                    chains = 2, iter = 20, refresh = 0,
                                                    control = control, init = .(init_fn))),
    sampling_init_list = bquote(rstan::sampling(model, data = data, seed = 42, chains = 2,
                                                iter = 20, refresh = 0, control = control,
                                                init = .(partial))),
    sampling_no_seed = quote(rstan::sampling(model, data = data, chains = 2, iter = 20,
                                             refresh = 0, control = control)),
    vb = quote(rstan::vb(model, data = data, seed = 42, iter = 200, output_samples = 20,
                         refresh = 0)),
    vb_no_seed = quote(rstan::vb(model, data = data, iter = 200, output_samples = 20,
                                 refresh = 0)),
    optimizing = quote(rstan::optimizing(model, data = data, seed = 42)),
    optimizing_no_seed = quote(rstan::optimizing(model, data = data)))
  # rstan's own method, called with the same arguments.
  as_plain <- function(call) {
    generic <- sub("^rstan::", "", deparse(call[[1]]))
    as.call(c(list(quote(plain), generic), as.list(call)[-1]))
  }
  # A fit without a seed, run again from the seed rstan recorded.
  replayed <- function(call) {
    again <- call
    again$seed <- quote(rstan::get_seed(fit0))
    bquote({ fit0 <- .(call); .(again) })
  }
  calls <- c(cases, setNames(lapply(cases, as_plain), paste0("plain_", names(cases))),
             list(replay_sampling = replayed(cases$sampling_no_seed),
                  replay_vb = replayed(cases$vb_no_seed)))
  one <- fits_in_child(d, calls, global_seed = 1)
  two <- fits_in_child(d, calls[names(cases)], global_seed = 2)
  same <- function(a, b, what) expect(identical(a, b), paste(what, "differ"))
  for (case in names(cases)) {
    plain_case <- one[[paste0("plain_", case)]]
    # Whatever R's stream holds, a seeded call gives the same result.
    if (!grepl("no_seed", case)) {
      same(two[[case]]$result, one[[case]]$result,
           sprintf("%s: the results after set.seed(1) and set.seed(2)", case))
    }
    # rstan's own method, from the same stream, gives the same result and
    # leaves the stream where the call leaves it.
    same(one[[case]]$result, plain_case$result,
         sprintf("%s: the results of tavrin's and rstan's method", case))
    same(one[[case]]$stream, plain_case$stream,
         sprintf("%s: R's random number streams after tavrin's and rstan's method", case))
  }
  # Without a seed, the seed rstan records gives the same fit again.
  same(one$replay_sampling$result$draws, one$sampling_no_seed$result$draws,
       "the draws of a fit and of its replay from get_seed()")
  same(one$replay_vb$result$draws, one$vb_no_seed$result$draws,
       "the vb draws of a fit and of its replay from get_seed()")
})
