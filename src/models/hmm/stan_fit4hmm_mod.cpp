// The base model's module: R boots it through _rcpp_module_boot_stan_fit4hmm_mod
// and constructs rstantools_model_hmm sampler objects from it.

#include "../../registration/stan_fit_class.hpp"
#include "model_hmm.hpp"

RCPP_MODULE(stan_fit4hmm_mod) {
  tavrin::define_stan_fit_class<model_hmm_namespace::model_hmm>("rstantools_model_hmm");
}
