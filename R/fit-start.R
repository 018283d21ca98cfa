# rstan's algorithms for the household models, with a look for a starting
# point first.
#
# rstan 2.32's sampler class does not look at the return code of Stan's
# algorithms. Stan (2.39) now catches a failed initialisation and returns an
# error code, so a fit without any starting point at which the log density can
# be evaluated reads an empty result inside rstan: the optimizer then ends the
# R session, the sampler and variational inference stop with an unrelated
# "no more scalars to read". The methods below therefore search for a start
# as Stan's initialisation does, on a sampler object of their own: the same
# initial values (Stan's random ones drawn from the call's seed and each
# chain's id, as Stan draws them), the same rules for rejecting one and the
# same number of tries, so that the search finds the start Stan will find.
# They then hand over to rstan's own method with the call's arguments and the
# seed rstan would have drawn, and the fit is rstan's own. When there is no
# start they end in an R error that carries the model's message (sampling
# ends as rstan ends a run that cannot start: a message and a fit without
# draws).

#' The rstan model class of the household models
#'
#' `stanmodels$hmm` and `stanmodels$hmm_cov` are objects of this subclass of
#' rstan's `stanmodel`. Its [rstan::sampling()], [rstan::optimizing()] and
#' [rstan::vb()] methods first look for an initial value at which the model's
#' log density and its gradient are finite, trying the initial values that
#' Stan will try (`init` and `init_r` as rstan reads them: zero, up to 100
#' random values drawn from `seed` and each chain's id as Stan draws them, or
#' the values given, completed at random), and then run rstan's own method
#' with the arguments as given, so that the same call with the same `seed`
#' gives the same fit as rstan's own method. When no initial value can
#' be evaluated, `optimizing()` and `vb()` stop with an R error that carries
#' the model's message, as does a data list the model rejects; `sampling()`
#' reports the same message and returns a fit without draws, as rstan does
#' when a run cannot start.
#'
#' @keywords internal
#' @noRd
methods::setClass("tavrin_stanmodel", contains = "stanmodel")

# Stan's number of random initial values before it gives up.
max_init_tries <- 100L

# The method of rstan that `generic` runs for a `stanmodel`, as the plain
# function whose formals rstan matches the call against.
rstan_method <- function(generic) {
  methods::unRematchDefinition(methods::getMethod(generic, "stanmodel"))
}

# The arguments of a call of rstan's method, matched and defaulted exactly as
# rstan's method matches them: an environment holding each formal argument as
# an unevaluated promise, so that an argument is only evaluated when read.
rstan_arguments <- function(generic, object, ...) {
  bind <- rstan_method(generic)
  body(bind) <- quote(environment())
  bind(object, ...)
}

# The arguments of that call as a named list (the ones given and `...`), to
# call rstan's method again with some of them replaced.
given_arguments <- function(generic, args) {
  formal_names <- setdiff(names(formals(rstan_method(generic))), c("object", "..."))
  given <- formal_names[!vapply(formal_names, function(name)
    eval(call("missing", as.name(name)), args), TRUE)]
  c(mget(given, envir = args), dots_of(args))
}

# The values passed through `...` to the call bound in `args`.
dots_of <- function(args) eval(quote(list(...)), args)

# The data list that rstan's method hands to the sampler's constructor: rstan
# takes the model's data fields from a list (looking up fields missing from it
# in the calling frames, as rstan does), from the names of R objects, or from
# an environment, and with `check_data` turns whole numbers into integers.
rstan_data <- function(object, data, check_data) {
  rstan_internal <- function(name) get(name, envir = asNamespace("rstan"))
  if (is.list(data) && !is.data.frame(data)) {
    data <- with(data, rstan_internal("parse_data")(rstan::get_cppcode(object)))
  } else if (is.character(data)) {
    data <- rstan_internal("mklist")(data)
  }
  if (isTRUE(check_data)) {
    data <- if (length(data) > 0) rstan_internal("data_preprocess")(data) else list()
  }
  data
}

# The initial values of each chain as rstan's algorithms read `init` and
# `init_r`: "0" (zero on the unconstrained scale), "random" (uniform on
# (-radius, radius) there) or a named list of values, completed at random.
# NULL when rstan would reject `init` itself (it then reports that).
chain_inits <- function(init, generic, chains) {
  if (is.numeric(init)) init <- as.character(init)
  if (is.character(init)) {
    spec <- if (identical(init[1], "0")) "0" else "random"
    return(rep(list(spec), chains))
  }
  if (!is.list(init)) return(NULL)
  inits <- if (generic == "sampling") init else list(init)
  if (length(inits) != chains || !all(vapply(inits, is.list, TRUE))) return(NULL)
  inits
}

# What an init list of the model holds: `values`, the dimensions of the
# parameter blocks that hold values, in the order of the unconstrained
# vector, named by the model's parameter names (constrained_param_names
# without transformed parameters and generated quantities); and `empty`, every
# output of size 0. An empty parameter block needs no values, but the model
# reads every block of an init list, so the list names it; an empty
# transformed parameter or generated quantity named as well is ignored.
parameter_blocks <- function(sampler) {
  dims <- sampler$param_dims()
  dims <- dims[names(dims) != "lp__"]
  sizes <- vapply(dims, function(d) as.numeric(prod(d)), 0)
  named <- unique(sub("[.[].*$", "", sampler$constrained_param_names(FALSE, FALSE)))
  list(values = dims[names(dims) %in% named & sizes > 0], empty = dims[sizes == 0])
}

# The named list of the parameter values at the unconstrained point `theta`,
# with the empty blocks, to be read back by unconstrain_pars.
parameter_values <- function(sampler, blocks, theta) {
  values <- sampler$constrain_pars(theta)
  sizes <- vapply(blocks$values, function(d) as.numeric(prod(d)), 0)
  ends <- cumsum(sizes)
  c(Map(function(d, size, end) {
    x <- values[seq_len(size) + end - size]
    if (length(d) == 0) x else array(x, dim = d)
  }, blocks$values, sizes, ends),
  lapply(blocks$empty, function(d) array(numeric(0), dim = d)))
}

# Whether the values given name every parameter that has values: Stan then
# tries them once.
is_complete <- function(blocks, spec) {
  is.list(spec) && all(names(blocks$values) %in% names(spec))
}

# The unconstrained point of one try: `theta` for zero and random starts; for
# values given by the user those values, with `theta`'s values for the blocks
# the user left out.
candidate <- function(sampler, blocks, spec, theta) {
  if (!is.list(spec)) return(theta)
  values <- parameter_values(sampler, blocks, theta)
  values[names(spec)] <- spec
  sampler$unconstrain_pars(values)
}

# One try at `theta`: list(upar) with the unconstrained start when it is
# good, else list(reason). As in Stan's initialisation, a domain error rejects
# the start, as do a log density or gradient that is not finite; any other
# error ends the search (`fatal`).
try_start <- function(sampler, blocks, spec, theta, jacobian) {
  tryCatch({
    upar <- candidate(sampler, blocks, spec, theta)
    grad <- sampler$grad_log_prob(upar, jacobian)
    lp <- attr(grad, "log_prob")
    if (!is.finite(lp)) list(reason = sprintf("the log density is %s", format(lp)))
    else if (!is.finite(sum(grad))) list(reason = "the gradient of the log density is not finite")
    else list(upar = upar)
  }, error = function(e) {
    list(reason = conditionMessage(e), fatal = !inherits(e, "std::domain_error"))
  })
}

# What a failed search tried, for its message.
tried_text <- function(spec, full, radius, tries) {
  if (identical(spec, "0")) return("initial values 0")
  if (full) return("the initial values given")
  random <- sprintf("%d random initial values between %s and %s on the unconstrained scale",
                    tries, format(-radius), format(radius))
  if (is.list(spec)) paste("the initial values given, completed with", random) else random
}

# The unconstrained values of Stan's random tries for chain `chain_id` of a
# fit with this seed, one try per column: the values Stan's initialisation
# draws from the chain's random number generator. NULL when the seed is not
# one rstan can read.
stan_random_tries <- function(seed, chain_id, n, radius, tries) {
  .Call(tavrin_random_inits, seed, as.integer(chain_id), as.integer(n), as.numeric(radius),
        as.integer(tries))
}

# Searches a start for the chain with id `chain_id`, trying what Stan's
# initialisation tries, in the same order: list(theta, tries) on success,
# list(failure) otherwise. One try for zero and for values given in full, else
# up to `max_init_tries` random points drawn as Stan draws them from `seed`
# and the chain id, so that the search finds the start Stan will find.
search_start <- function(sampler, blocks, spec, radius, jacobian, seed, chain_id) {
  if (radius <= 0) spec <- "0"  # rstan: init_r <= 0 means initial values 0
  full <- is_complete(blocks, spec)
  once <- identical(spec, "0") || full
  tries <- if (once) 1L else max_init_tries
  n <- sampler$num_pars_unconstrained()
  random <- if (once) NULL else stan_random_tries(seed, chain_id, n, radius, tries)
  for (k in seq_len(tries)) {
    theta <- if (is.null(random)) numeric(n) else random[, k]
    outcome <- try_start(sampler, blocks, spec, theta, jacobian)
    if (!is.null(outcome$upar)) return(list(theta = outcome$upar, tries = k))
    if (isTRUE(outcome$fatal)) return(list(failure = outcome$reason))
  }
  list(failure = sprintf("%s (tried: %s)", outcome$reason,
                         tried_text(spec, full, radius, tries)))
}

# The seed of the call, as rstan takes it: the argument, or when it is not
# given a seed drawn from R's random number stream exactly as rstan draws it
# (the default of rstan's argument, evaluated where rstan evaluates it), then
# read by rstan's check_seed (which draws one for NA). NULL when rstan cannot
# read the seed; rstan then reports that itself.
call_seed <- function(args) {
  check_seed <- get("check_seed", envir = asNamespace("rstan"))
  seed <- tryCatch(check_seed(args$seed), error = function(e) NULL)
  if (length(seed) != 1 || is.na(seed)) return(NULL)
  if (is.character(seed) && is.null(stan_random_tries(seed, 1L, 0L, 1, 0L))) return(NULL)
  seed
}

# The chain ids Stan runs the chains with, as rstan numbers them: 1 for
# optimisation and variational inference; for sampling 1, 2, ... or those
# given in `chain_id` (continued past the largest when there are fewer than
# chains); chains that rstan runs in parallel processes are numbered 1, 2, ...
# whatever `chain_id` says.
chain_ids <- function(generic, chains, args) {
  if (generic != "sampling") return(1L)
  dots <- dots_of(args)
  parallel <- isTRUE(args$cores > 1) && chains > 1 && !isTRUE(dots$test_grad)
  if (is.null(dots$chain_id) || parallel) return(seq_len(chains))
  id <- as.integer(dots$chain_id)
  if (length(id) >= chains) id[seq_len(chains)]
  else c(id, max(id) + seq_len(chains - length(id)))
}

# Looks for a start of every chain of the call `generic(object, ...)`, where
# Stan will look. Returns list(args): hand over these arguments (the call's
# own, with the seed rstan would have drawn and the values of an init
# function); list(): hand over the call as it stands; list(failure,
# construction): no start (or no sampler object), with the model's message.
find_start <- function(object, generic, ...) {
  args <- rstan_arguments(generic, object, ...)
  data <- tryCatch(rstan_data(object, args$data, args$check_data),
                   error = function(e) NULL)
  if (is.null(data)) return(list())  # rstan reports bad data itself
  # The models draw no random numbers when they are built: any seed will do.
  sampler <- tryCatch(methods::new(object@mk_cppmodule(object), data, 1L, function() NULL),
                      error = function(e) e)
  if (inherits(sampler, "error")) {
    return(list(failure = conditionMessage(sampler), construction = TRUE))
  }
  chains <- if (generic == "sampling") args$chains else 1L
  if (!is.numeric(chains) || length(chains) != 1 || is.na(chains) || chains < 1) {
    return(list())
  }
  chains <- as.integer(chains)
  # From here on the seed is drawn, as rstan draws it before it reads `init`,
  # and handed over, so that rstan does not draw another.
  seed <- call_seed(args)
  if (is.null(seed)) return(list())
  replaced <- list(seed = seed)
  init <- args$init
  if (is.function(init)) {
    # rstan calls the function once per chain; its values are handed over so
    # that rstan starts where the search looked, and R's random numbers are
    # drawn once, in rstan's order.
    init <- if (generic != "sampling") init()
            else if ("chain_id" %in% names(formals(init))) lapply(seq_len(chains), init)
            else lapply(seq_len(chains), function(id) init())
    replaced$init <- init
  }
  handed_over <- given_arguments(generic, args)
  handed_over[names(replaced)] <- replaced
  inits <- chain_inits(init, generic, chains)
  radius <- dots_of(args)$init_r
  if (is.null(radius)) radius <- 2
  if (is.null(inits) || !is.numeric(radius) || length(radius) != 1 || is.na(radius)) {
    return(list(args = handed_over))  # rstan reports what it cannot read
  }
  blocks <- parameter_blocks(sampler)
  jacobian <- generic != "optimizing"
  ids <- chain_ids(generic, chains, args)
  for (i in seq_len(chains)) {
    start <- search_start(sampler, blocks, inits[[i]], radius, jacobian, seed, ids[i])
    if (!is.null(start$failure)) {
      where <- if (chains > 1) sprintf(" (chain %d)", ids[i]) else ""
      return(list(failure = sprintf("no initial value could be evaluated%s: %s",
                                    where, start$failure)))
    }
  }
  list(args = handed_over)
}

# A method of `generic` that looks for a start before rstan's method runs.
start_checked_method <- function(generic) {
  force(generic)
  function(object, ...) {
    start <- find_start(object, generic, ...)
    if (!is.null(start$failure)) {
      if (generic != "sampling") stop(start$failure, call. = FALSE)
      # rstan reports a data list the model rejects in its own way.
      if (isTRUE(start$construction)) return(methods::callNextMethod())
      message(start$failure)
      message("sampling not done")
      empty_fit <- get("new_empty_stanfit", envir = asNamespace("rstan"))
      return(invisible(empty_fit(object)))
    }
    if (is.null(start$args)) methods::callNextMethod()
    else do.call(methods::callNextMethod, c(list(object), start$args))
  }
}

for (generic in c("sampling", "optimizing", "vb")) {
  methods::setMethod(generic, "tavrin_stanmodel", start_checked_method(generic))
}
rm(generic)
