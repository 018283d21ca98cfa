// The covariate model's module: R boots it through
// _rcpp_module_boot_stan_fit4hmm_cov_mod and constructs rstantools_model_hmm_cov
// sampler objects from it.

#include "../../registration/stan_fit_class.hpp"
#include "model_hmm_cov.hpp"

RCPP_MODULE(stan_fit4hmm_cov_mod) {
  tavrin::define_stan_fit_class<model_hmm_cov_namespace::model_hmm_cov>(
      "rstantools_model_hmm_cov");
}
