#ifndef TAVRIN_REGISTRATION_STAN_FIT_CLASS_HPP
#define TAVRIN_REGISTRATION_STAN_FIT_CLASS_HPP

// The R class of a model: rstan's sampler object over the model, built from
// the data list, the seed and an R function, with its sixteen methods.
//
// rstan's call_sampler does not look at the return code of Stan's services,
// and those catch a failed initialisation and return an error code: a run
// without any start at which the log density and its gradient can be
// evaluated then reads an empty result inside rstan (the optimizers end the
// R session, sampling and variational inference report an unrelated "no more
// scalars to read"). So call_sampler here first runs Stan's own
// initialisation, exactly as the service will, on a model of the same data
// and a random number generator of its own; when it fails, the call ends in a
// C++ exception that carries Stan's last reason, which Rcpp turns into an R
// error. Otherwise rstan's call_sampler runs unchanged, and the run is
// rstan's own to the bit.

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <Rcpp.h>
#include <rstan/rstaninc.hpp>
#include <stan/callbacks/logger.hpp>
#include <stan/callbacks/writer.hpp>
#include <stan/io/empty_var_context.hpp>
#include <stan/services/util/create_rng.hpp>
#include <stan/services/util/initialize.hpp>

namespace tavrin {

// A logger that keeps Stan's warnings and errors instead of printing them.
class kept_messages : public stan::callbacks::logger {
 public:
  std::vector<std::string> warnings;
  std::vector<std::string> errors;

  void warn(const std::string& message) override { warnings.push_back(message); }
  void warn(const std::stringstream& message) override { warnings.push_back(message.str()); }
  void error(const std::string& message) override { errors.push_back(message); }
  void error(const std::stringstream& message) override { errors.push_back(message.str()); }
};

// The message of a run that cannot start. Stan's initialisation gives up with
// "Initialization failed." after it has logged why it rejected each try
// (the lines after "Rejecting initial value:") and a summary of what it tried;
// any other exception is the model's own, and ended the search at once.
inline std::string no_start_message(const std::string& what, const kept_messages& log) {
  std::string reason = what;
  if (what == "Initialization failed.") {
    std::string last;
    for (const std::string& line : log.warnings) {
      if (line == "Rejecting initial value:") {
        last.clear();
      } else {
        const std::string text = boost::algorithm::trim_copy(line);
        if (!text.empty()) last += (last.empty() ? "" : " ") + text;
      }
    }
    if (!last.empty()) reason = last;
    const std::string summary
        = log.errors.empty() ? "" : boost::algorithm::trim_copy(log.errors.front());
    if (!summary.empty()) reason += " (" + summary + ")";
  }
  return "no initial value could be evaluated: " + reason;
}

// Whether rstan's command hands this run to a Stan service that starts from
// an initial value it searches with Stan's initialisation: sampling (unless
// rstan refuses a model without parameters first), optimizing and
// variational inference. Gradient tests let the initialisation's own
// exception reach R.
inline bool starts_from_a_search(const rstan::stan_args& args, int num_params) {
  switch (args.get_method()) {
    case rstan::SAMPLING:
      return num_params > 0 || args.get_ctrl_sampling_algorithm() == rstan::Fixed_param;
    case rstan::OPTIM:
    case rstan::VARIATIONAL:
      return true;
    default:
      return false;
  }
}

// rstan's sampler object whose call_sampler first checks that the run can
// start.
template <typename Model>
class stan_fit : public rstan::stan_fit<Model, boost::random::ecuyer1988> {
  using base = rstan::stan_fit<Model, boost::random::ecuyer1988>;

 public:
  stan_fit(SEXP data, SEXP seed, SEXP cxxf)
      : base(data, seed, cxxf), data_(data), seed_(Rcpp::as<boost::uint32_t>(seed)) {}

  SEXP call_sampler(SEXP args_list) {
    Rcpp::List list(args_list);
    const rstan::stan_args args(list);
    if (!list.containsElementNamed("seed")) {
      // rstan would take the time as the seed; the check and the run must
      // start from the same one.
      list = Rcpp::clone(list);
      list.push_back(std::to_string(args.get_random_seed()), "seed");
    }
    if (starts_from_a_search(args, Rcpp::as<int>(base::num_pars_unconstrained())))
      check_start(args);
    return base::call_sampler(list);
  }

 private:
  // Stan's initialisation with the run's initial values, radius, seed and
  // chain id, and the Jacobian flag of the service that will run (the
  // optimizers leave the Jacobian out). The model is built here, for this
  // call only, so that no second model stays in memory.
  void check_start(const rstan::stan_args& args) const {
    rstan::io::rlist_ref_var_context data(data_);
    Model model(data, seed_, nullptr);
    std::unique_ptr<stan::io::var_context> init;
    if (args.get_init() == "user")
      init.reset(new rstan::io::rlist_ref_var_context(args.get_init_list()));
    else
      init.reset(new stan::io::empty_var_context());
    auto rng = stan::services::util::create_rng(args.get_random_seed(), args.get_chain_id());
    kept_messages log;
    stan::callbacks::writer no_output;
    try {
      if (args.get_method() == rstan::OPTIM)
        stan::services::util::initialize<false>(model, *init, rng, args.get_init_radius(),
                                                false, log, no_output);
      else
        stan::services::util::initialize<true>(model, *init, rng, args.get_init_radius(),
                                               false, log, no_output);
    } catch (const std::exception& e) {
      throw std::domain_error(no_start_message(e.what(), log));
    }
  }

  Rcpp::List data_;
  boost::uint32_t seed_;
};

// A member of rstan's sampler class as a member of the class the module
// exposes, which Rcpp's registration needs.
template <typename Fit, typename R, typename Base, typename... A>
auto member(R (Base::*f)(A...)) -> R (Fit::*)(A...) {
  return f;
}
template <typename Fit, typename R, typename Base, typename... A>
auto member(R (Base::*f)(A...) const) -> R (Fit::*)(A...) const {
  return f;
}

// Declares the class in the module that is Rcpp's current scope.
template <typename Model>
void define_stan_fit_class(const char* class_name) {
  using fit = stan_fit<Model>;
  Rcpp::class_<fit>(class_name)
      .template constructor<SEXP, SEXP, SEXP>()
      .method("call_sampler", &fit::call_sampler)
      .method("param_names", member<fit>(&fit::param_names))
      .method("param_names_oi", member<fit>(&fit::param_names_oi))
      .method("param_fnames_oi", member<fit>(&fit::param_fnames_oi))
      .method("param_dims", member<fit>(&fit::param_dims))
      .method("param_dims_oi", member<fit>(&fit::param_dims_oi))
      .method("update_param_oi", member<fit>(&fit::update_param_oi))
      .method("param_oi_tidx", member<fit>(&fit::param_oi_tidx))
      .method("grad_log_prob", member<fit>(&fit::grad_log_prob))
      .method("log_prob", member<fit>(&fit::log_prob))
      .method("unconstrain_pars", member<fit>(&fit::unconstrain_pars))
      .method("constrain_pars", member<fit>(&fit::constrain_pars))
      .method("num_pars_unconstrained", member<fit>(&fit::num_pars_unconstrained))
      .method("unconstrained_param_names", member<fit>(&fit::unconstrained_param_names))
      .method("constrained_param_names", member<fit>(&fit::constrained_param_names))
      .method("standalone_gqs", member<fit>(&fit::standalone_gqs));
}

}  // namespace tavrin

#endif
