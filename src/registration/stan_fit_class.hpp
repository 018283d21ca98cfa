#ifndef TAVRIN_REGISTRATION_STAN_FIT_CLASS_HPP
#define TAVRIN_REGISTRATION_STAN_FIT_CLASS_HPP

// The R class of a model: rstan's sampler object over the model, built from
// the data list, the seed and an R function, with its sixteen methods.

#include <Rcpp.h>
#include <rstan/rstaninc.hpp>

namespace tavrin {

template <typename Model>
using stan_fit = rstan::stan_fit<Model, boost::random::ecuyer1988>;

// Declares the class in the module that is Rcpp's current scope.
template <typename Model>
void define_stan_fit_class(const char* class_name) {
  using fit = stan_fit<Model>;
  Rcpp::class_<fit>(class_name)
      .template constructor<SEXP, SEXP, SEXP>()
      .method("call_sampler", &fit::call_sampler)
      .method("param_names", &fit::param_names)
      .method("param_names_oi", &fit::param_names_oi)
      .method("param_fnames_oi", &fit::param_fnames_oi)
      .method("param_dims", &fit::param_dims)
      .method("param_dims_oi", &fit::param_dims_oi)
      .method("update_param_oi", &fit::update_param_oi)
      .method("param_oi_tidx", &fit::param_oi_tidx)
      .method("grad_log_prob", &fit::grad_log_prob)
      .method("log_prob", &fit::log_prob)
      .method("unconstrain_pars", &fit::unconstrain_pars)
      .method("constrain_pars", &fit::constrain_pars)
      .method("num_pars_unconstrained", &fit::num_pars_unconstrained)
      .method("unconstrained_param_names", &fit::unconstrained_param_names)
      .method("constrained_param_names", &fit::constrained_param_names)
      .method("standalone_gqs", &fit::standalone_gqs);
}

}  // namespace tavrin

#endif
