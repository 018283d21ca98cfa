# Fits that cannot start: each case runs rstan's three algorithms in a child R
# session, so that a fit that ends the session shows as a failed test here.

# Runs optimizing(), vb(), sampling() (on one core and on two) and a gradient
# test on `data` in a child R session with the installed tavrin and returns the child's output
# (stdout and stderr) of each algorithm, named by algorithm, with its
# "outcome: ..." line.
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
    "  sampling = rstan::sampling(model, data = data, seed = 1, refresh = 0, chains = 1, iter = 20),",
    "  sampling_cores = rstan::sampling(model, data = data, seed = 1, refresh = 0, chains = 2,",
    "                                   iter = 20, cores = 2),",
    "  test_grad = rstan::sampling(model, data = data, seed = 1, refresh = 0, chains = 1,",
    "                              iter = 20, test_grad = TRUE))",
    "for (algorithm in names(fits)) {",
    "  message('== ', algorithm)",
    "  outcome <- tryCatch({",
    "    fit <- suppressWarnings(eval(fits[[algorithm]]))",
    "    if (is(fit, 'stanfit') && length(fit@sim) == 0) 'no draws'",
    "    else if (is(fit, 'stanfit') && !is.null(fit@sim$num_failed)) 'gradient test'",
    "    else if (is(fit, 'stanfit')) paste('fit of', fit@sim$chains, 'chains') else 'fit'",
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
         message = paste0("no initial value could be evaluated: Log probability evaluates ",
                          "to log\\(0\\), i.e. negative infinity. Stan can't start sampling ",
                          "from this initial value. \\(Initialization between \\(-2, 2\\) ",
                          "failed after 100 attempts.\\)")),
    list(name = "valid data", data = example_data(), covariates = FALSE, message = NA))
  # What each run gives when it starts and when it cannot. A gradient test is
  # not checked before Stan runs: it ends with Stan's own error, but as any
  # run that cannot start.
  started <- c(optimizing = "fit", vb = "fit of 1 chains", sampling = "fit of 1 chains",
               sampling_cores = "fit of 2 chains", test_grad = "gradient test")
  not_started <- c(optimizing = "error", vb = "error", sampling = "no draws",
                   sampling_cores = "no draws", test_grad = "no draws")
  for (case in cases) {
    output <- fit_in_child(case$data, case$covariates)
    for (algorithm in names(started)) {
      label <- paste(case$name, algorithm, sep = ": ")
      text <- output[[algorithm]]
      expect(!is.null(text), paste(label, "did not run: the child session ended before it"))
      if (is.null(text)) next
      expected <- if (is.na(case$message)) started[[algorithm]] else not_started[[algorithm]]
      expect_match(text, paste0("outcome: ", expected, "$"), label = label)
      if (!is.na(case$message) && algorithm != "test_grad")
        expect_match(text, case$message, label = label)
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

# Runs each call of `calls` (named expressions of `model`, `control` and the
# data sets of the named list `data`) in one child R session after
# set.seed(global_seed), and returns per call its result (draws, initial
# values, seed and number of chains of a fit, the optimum, or the message of
# an error) and R's random number stream after it.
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
    sprintf("list2env(readRDS(%s), globalenv())", deparse1(data_file)),
    "model <- stanmodels$hmm",
    "control <- list(max_treedepth = 5)  # short trajectories: a quick test",
    "plain <- function(generic, ...) methods::getMethod(generic, 'stanmodel')(...)",
    "result <- function(fit) {",
    "  if (is.character(fit)) return(fit)",
    "  if (!is(fit, 'stanfit')) return(fit[c('par', 'value', 'return_code')])",
    "  if (length(fit@sim) == 0) return('no draws')",
    "  list(draws = as.array(fit), inits = rstan::get_inits(fit), seed = rstan::get_seed(fit),",
    "       chains = fit@sim$chains)",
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

# The call of rstan's own method with the same arguments.
as_plain <- function(call) {
  generic <- sub("^rstan::", "", deparse(call[[1]]))
  as.call(c(list(quote(plain), generic), as.list(call)[-1]))
}

# The calls and, named "plain_" + name, the same calls of rstan's own method.
with_plain <- function(cases) {
  c(cases, setNames(lapply(cases, as_plain), paste0("plain_", names(cases))))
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
  # A fit without a seed, run again from the seed rstan recorded.
  replayed <- function(call) {
    again <- call
    again$seed <- quote(rstan::get_seed(fit0))
    bquote({ fit0 <- .(call); .(again) })
  }
  calls <- c(with_plain(cases),
             list(replay_sampling = replayed(cases$sampling_no_seed),
                  replay_vb = replayed(cases$vb_no_seed)))
  one <- fits_in_child(list(data = d), calls, global_seed = 1)
  two <- fits_in_child(list(data = d), calls[names(cases)], global_seed = 2)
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

test_that("every call rstan's own method completes has the same outcome through tavrin", {
  d <- narrow_start_data()
  rejected <- d
  rejected$n_hh <- -1L
  init_runif <- quote(function() list(beta0_eh = array(runif(1, -4, -3), 1)))
  # Complete initial values; logit_mult_params = 3 takes more than 0.5 from
  # cell (2, 1), so that the log density is NaN there.
  good <- list(logit_params = array(-1, 1), logit_mult_params = array(-3, 1),
               beta0_eh = array(-3, 1), beta0_ih = array(-3, 1))
  bad <- good
  bad$logit_mult_params <- array(3, 1)
  short <- list(chains = 2, iter = 20, refresh = 0, control = quote(control))
  sampling <- function(...) {
    as.call(c(list(quote(rstan::sampling), quote(model)), list(...), short))
  }
  cases <- list(
    sampling_seed_na = sampling(data = quote(data), seed = NA, init = init_runif),
    optimizing_seed_na = bquote(rstan::optimizing(model, data = data, seed = NA,
                                                  init = .(init_runif))),
    vb_seed_na = bquote(rstan::vb(model, data = data, seed = NA, init = .(init_runif),
                                  iter = 200, output_samples = 20, refresh = 0)),
    sampling_seed_2_31 = sampling(data = quote(data), seed = 2^31, init = init_runif),
    optimizing_seed_2_31 = bquote(rstan::optimizing(model, data = data, seed = 2^31,
                                                    init = .(init_runif))),
    vb_seed_2_31 = bquote(rstan::vb(model, data = data, seed = 2^31, init = .(init_runif),
                                    iter = 200, output_samples = 20, refresh = 0)),
    sampling_dots_draw = sampling(data = quote(data), init_r = quote(runif(1, 1, 2))),
    sampling_parallel_seed_na = sampling(data = quote(data), seed = NA, cores = 2),
    sampling_chain_id_na = sampling(data = quote(data), seed = 42, chain_id = NA),
    sampling_seed_true = sampling(data = quote(data), seed = TRUE),
    sampling_init_null_entry = sampling(
      data = quote(data), seed = 42,
      init = list(list(beta0_ih = array(-2, 1), beta0_eh = NULL),
                  list(beta0_ih = array(-1, 1), beta0_eh = NULL))),
    sampling_parallel_one_bad_start = sampling(data = quote(data), seed = 42, cores = 2,
                                               init = list(good, bad)),
    optimizing_rejected_data = quote(rstan::optimizing(model, data = rejected, seed = 42)))
  out <- fits_in_child(list(data = d, rejected = rejected), with_plain(cases), global_seed = 1)
  outcome <- function(result) {
    if (is.character(result)) return(if (identical(result, "no draws")) result else "error")
    if (!is.null(result$chains)) paste(result$chains, "chains")
    else if (is.null(result$par)) "no optimum" else "optimum"
  }
  expected <- c(optimizing_seed_na = "optimum", optimizing_seed_2_31 = "optimum",
                optimizing_rejected_data = "no optimum", sampling_parallel_one_bad_start = "1 chains")
  for (case in names(cases)) {
    mine <- out[[case]]
    plain_case <- out[[paste0("plain_", case)]]
    want <- if (case %in% names(expected)) expected[[case]]
            else if (grepl("^vb", case)) "1 chains" else "2 chains"
    expect_identical(outcome(mine$result), want, label = case)
    # Chains run in parallel processes draw seeds of their own: only their
    # number is the same from one call to the next.
    if (case == "sampling_parallel_seed_na") {
      expect_identical(outcome(mine$result), outcome(plain_case$result), label = case)
    } else {
      expect(identical(mine$result, plain_case$result),
             sprintf("%s: the results of tavrin's and rstan's method differ", case))
    }
    expect(identical(mine$stream, plain_case$stream),
           sprintf("%s: R's random number streams after tavrin's and rstan's method differ",
                   case))
  }
})
