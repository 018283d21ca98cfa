# rstan's algorithms for the household models, with a look for a starting
# point first.
#
# rstan 2.32's sampler class does not look at the return code of Stan's
# algorithms. Stan (2.39) now catches a failed initialisation and returns an
# error code, so a fit without any starting point at which the log density can
# be evaluated reads an empty result inside rstan: the optimizer then ends the
# R session, the sampler and variational inference stop with an unrelated
# "no more scalars to read". The methods below therefore search for a start
# as Stan's initialisation does (the same initial values, the same rules for
# rejecting one, the same number of tries) on a sampler object of their own,
# and hand over to rstan's own method unchanged once a start is found. When
# there is none they end in an R error that carries the model's message
# (sampling ends as rstan ends a run that cannot start: a message and a fit
# without draws).

#' The rstan model class of the household models
#'
#' `stanmodels$hmm` and `stanmodels$hmm_cov` are objects of this subclass of
#' rstan's `stanmodel`. Its [rstan::sampling()], [rstan::optimizing()] and
#' [rstan::vb()] methods first look for an initial value at which the model's
#' log density and its gradient are finite, trying the initial values that
#' rstan would try (`init` and `init_r` as rstan reads them: zero, up to 100
#' random values, or the values given, completed at random), and then run
#' rstan's own method with the arguments as given. When no initial value can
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

# The model's parameter blocks (the first blocks of the sampler's outputs)
# with their dimensions. A block of size 0 right after the parameters cannot be
# told from a transformed parameter of size 0 and is counted as a parameter: a
# name the model does not read is ignored.
parameter_blocks <- function(sampler) {
  dims <- sampler$param_dims()
  dims <- dims[names(dims) != "lp__"]
  sizes <- vapply(dims, function(d) as.numeric(prod(d)), 0)
  n_values <- length(sampler$constrained_param_names(FALSE, FALSE))
  offsets <- cumsum(sizes) - sizes
  dims[offsets < n_values | (offsets == n_values & sizes == 0)]
}

# The named list of constrained parameter values at the unconstrained point
# `theta`.
parameter_values <- function(sampler, blocks, theta) {
  values <- sampler$constrain_pars(theta)
  ends <- cumsum(vapply(blocks, function(d) as.numeric(prod(d)), 0))
  Map(function(d, end) {
    x <- values[seq_len(prod(d)) + end - prod(d)]
    if (length(d) == 0) x else array(x, dim = d)
  }, blocks, ends)
}

# The unconstrained point of one try: `theta` for zero and random starts; for
# values given by the user those values, with `theta`'s values for the blocks
# the user left out.
candidate <- function(sampler, blocks, spec, theta) {
  if (!is.list(spec)) return(theta)
  missing_blocks <- setdiff(names(blocks), names(spec))
  if (length(missing_blocks) == 0) return(sampler$unconstrain_pars(spec))
  values <- parameter_values(sampler, blocks, theta)
  values[names(spec)] <- spec
  sampler$unconstrain_pars(values[names(blocks)])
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

# Searches a start for one chain: list(theta, tries) on success, list(failure)
# otherwise. One try for zero and for values given in full, else up to
# `max_init_tries`, as Stan does.
search_start <- function(sampler, blocks, spec, radius, jacobian) {
  if (radius <= 0) spec <- "0"  # rstan: init_r <= 0 means initial values 0
  full <- is.list(spec) && all(names(blocks) %in% names(spec))
  tries <- if (identical(spec, "0") || full) 1L else max_init_tries
  n <- sampler$num_pars_unconstrained()
  for (k in seq_len(tries)) {
    theta <- if (identical(spec, "0")) numeric(n) else stats::runif(n, -radius, radius)
    outcome <- try_start(sampler, blocks, spec, theta, jacobian)
    if (!is.null(outcome$upar)) return(list(theta = outcome$upar, tries = k))
    if (isTRUE(outcome$fatal)) return(list(failure = outcome$reason))
  }
  list(failure = sprintf("%s (tried: %s)", outcome$reason,
                         tried_text(spec, full, radius, tries)))
}

# Evaluates `expr` without changing R's random number stream, so that the
# search leaves rstan's own random choices (such as a default seed) as they
# would be without it.
with_rng_kept <- function(expr) {
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) seed <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had_seed) assign(".Random.seed", seed, envir = globalenv())
          else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
            rm(".Random.seed", envir = globalenv()))
  expr
}

# Looks for a start of every chain of the call `generic(object, ...)`.
# Returns list(): hand over unchanged; list(args): hand over these arguments;
# list(failure, construction): no start (or no sampler object), with the
# model's message.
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
  init <- args$init
  replaced <- list()
  if (is.function(init)) {
    # rstan calls the function once per chain; its values are handed over so
    # that rstan starts where the search looked. The seed comes first, as in
    # rstan, so that R's random numbers are drawn in rstan's order.
    replaced$seed <- args$seed
    init <- if (generic != "sampling") init()
            else if ("chain_id" %in% names(formals(init))) lapply(seq_len(chains), init)
            else lapply(seq_len(chains), function(id) init())
    replaced$init <- init
  }
  inits <- chain_inits(init, generic, chains)
  if (is.null(inits)) return(list())
  radius <- dots_of(args)$init_r
  if (is.null(radius)) radius <- 2
  if (!is.numeric(radius) || length(radius) != 1 || is.na(radius)) return(list())
  blocks <- parameter_blocks(sampler)
  jacobian <- generic != "optimizing"
  search <- function(spec) search_start(sampler, blocks, spec, radius, jacobian)
  starts <- with_rng_kept({
    # Chains that start at random share one search.
    starts <- lapply(seq_along(inits), function(i) {
      if (i > 1 && !is.list(inits[[i]]) && identical(inits[[i]], inits[[1]])) NULL
      else search(inits[[i]])
    })
    # A search that needed more than one try means that only some random
    # starts can be evaluated, and rstan's own tries might then all fail:
    # every chain gets a start found here instead.
    if (any(vapply(starts, function(s) isTRUE(s$tries > 1), TRUE))) {
      starts <- lapply(seq_along(inits), function(i) {
        if (is.null(starts[[i]])) search(inits[[i]]) else starts[[i]]
      })
    }
    starts
  })
  failed <- which(vapply(starts, function(s) !is.null(s$failure), TRUE))
  if (length(failed) > 0) {
    chain <- failed[1]
    where <- if (chains > 1 && is.list(inits[[chain]])) sprintf(" (chain %d)", chain) else ""
    return(list(failure = sprintf("no initial value could be evaluated%s: %s",
                                  where, starts[[chain]]$failure)))
  }
  if (all(vapply(starts, function(s) is.null(s) || s$tries == 1, TRUE))) {
    if (length(replaced) == 0) return(list())
  } else {
    found <- lapply(starts, function(s) parameter_values(sampler, blocks, s$theta))
    replaced$init <- if (generic == "sampling") found else found[[1]]
  }
  handed_over <- given_arguments(generic, args)
  handed_over[names(replaced)] <- replaced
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
