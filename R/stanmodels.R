# The two household models as plain rstan `stanmodel` objects, backed by the
# Rcpp modules of the tavrin library, so that rstan::sampling(),
# rstan::optimizing() and rstan::vb() drive them like any compiled Stan model.
# The modules' sampler objects check, before Stan runs, that the run can
# start, so that one that cannot ends in an R error with the model's message.

Rcpp::loadModule("stan_fit4hmm_mod", what = TRUE)
Rcpp::loadModule("stan_fit4hmm_cov_mod", what = TRUE)

# Data fields of each model, in the order the model reads them.
hmm_data_fields <- c(
  "n_states", "trans", "n_inf_states", "inf_states", "n_trans_fit",
  "param_index", "trans_index", "source_states", "n_params", "compete",
  "transition_multiplier", "n_mult_fit", "n_mult_params", "mult_param_index",
  "mult_index", "n_hh", "hh_size", "n_obs", "n_obs_type", "n_unique_obs", "y",
  "part_id", "t_day", "obs_per_hh", "hh_start_ind", "hh_end_ind", "hh_tmin",
  "hh_tmax", "obs_prob", "init_probs", "epsilon", "n_ih_inf_prob",
  "n_eh_inf_prob", "save_llik", "save_states")
hmm_cov_data_fields <- append(hmm_data_fields, c("k_ih", "x_ih", "k_eh", "x_eh"),
                              after = match("hh_tmax", hmm_data_fields))

# rstan takes the names of a model's data fields from the member declarations
# of its C++ class (the lines between "private:" and "public:"); this text
# lists them in that form.
model_declarations <- function(model_name, fields) {
  paste(c(paste0("// ", model_name, ": data fields, in read order"),
          "private:", paste0(" data ", fields, ";"), "public:"),
        collapse = "\n")
}

new_stanmodel <- function(name, fields, description) {
  model_name <- paste0("model_", name)
  methods::new(
    "stanmodel",
    model_name = model_name,
    model_code = description,
    model_cpp = list(model_cppname = model_name,
                     model_cppcode = model_declarations(model_name, fields)),
    mk_cppmodule = function(x) get(paste0("rstantools_model_", name),
                                   envir = asNamespace("tavrin")))
}

#' The household transmission models
#'
#' `stanmodels$hmm` is the base model (one infection probability per channel,
#' shared by everybody); `stanmodels$hmm_cov` is the model whose infection
#' probabilities depend on individual covariates. Both are plain rstan
#' `stanmodel` objects, as packages made with rstantools have them: pass them
#' to [rstan::sampling()], [rstan::optimizing()] or [rstan::vb()] with a data
#' list such as [example_data()]. The fit is rstan's own: the same call with
#' the same `seed` gives the same fit, on any number of threads.
#'
#' Before Stan runs, each chain's start is looked for as Stan's initialisation
#' looks for it (the same initial values, radius, seed and chain id). When no
#' initial value can be evaluated (say a result category beyond
#' `n_unique_obs`, or a result that no state can give), the run ends in an R
#' error whose message begins "no initial value could be evaluated: " and
#' carries the model's message or Stan's last reason for rejecting a start:
#' `optimizing()` and `vb()` stop with it; `sampling()` prints it and returns a
#' fit without draws (with `cores > 1`, the chains that started), as rstan
#' does with any chain that cannot start. A data list that the model rejects
#' is reported by rstan in the same way.
#'
#' @format A named list of two rstan `stanmodel` objects, `hmm` and `hmm_cov`.
#' @examples
#' data <- example_data()
#' opt <- rstan::optimizing(stanmodels$hmm, data = data, seed = 1)
#' opt$par[c("ih_prob[1]", "eh_prob[1]", "params[1]")]
#' \donttest{
#' fit <- rstan::sampling(stanmodels$hmm, data = data, chains = 1, iter = 300,
#'                        seed = 1, refresh = 0)
#' print(fit, pars = c("ih_prob", "eh_prob", "params"))
#' }
#' @export
stanmodels <- list(
  hmm = new_stanmodel(
    "hmm", hmm_data_fields,
    "Household transmission hidden Markov model (tavrin model_hmm)"),
  hmm_cov = new_stanmodel(
    "hmm_cov", hmm_cov_data_fields,
    "Household transmission hidden Markov model with covariates (tavrin model_hmm_cov)"))

#' A household model by name
#'
#' @param covariates `FALSE` for the base model, `TRUE` for the covariate model.
#' @return An rstan `stanmodel`: `stanmodels$hmm` or `stanmodels$hmm_cov`.
#' @examples
#' identical(hmm_model(covariates = TRUE), stanmodels$hmm_cov)
#' @export
hmm_model <- function(covariates = FALSE) {
  if (isTRUE(covariates)) stanmodels$hmm_cov else stanmodels$hmm
}

#' The bundled example data
#'
#' A simulated susceptible-infectious-recovered household study: 12 households
#' of 1 to 5 members followed for 30 to 60 days with a daily test result.
#'
#' @param covariates `FALSE` for the base model's data list, `TRUE` for the
#'   covariate model's (with `k_ih`, `x_ih`, `k_eh`, `x_eh`).
#' @return A named data list.
#' @examples
#' data <- example_data()
#' data$n_hh
#' data$hh_size
#' names(example_data(covariates = TRUE))
#' @export
example_data <- function(covariates = FALSE) {
  file <- if (isTRUE(covariates)) "household_sir_cov.rds" else "household_sir.rds"
  readRDS(system.file("extdata", file, package = "tavrin", mustWork = TRUE))
}
