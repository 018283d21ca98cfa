// Entry point of the tavrin library: R calls R_init_tavrin once when it loads
// the library. Only the two module boot routines are reachable from R.

#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" {
SEXP _rcpp_module_boot_stan_fit4hmm_mod();
SEXP _rcpp_module_boot_stan_fit4hmm_cov_mod();

static const R_CallMethodDef call_routines[] = {
    {"_rcpp_module_boot_stan_fit4hmm_mod",
     reinterpret_cast<DL_FUNC>(&_rcpp_module_boot_stan_fit4hmm_mod), 0},
    {"_rcpp_module_boot_stan_fit4hmm_cov_mod",
     reinterpret_cast<DL_FUNC>(&_rcpp_module_boot_stan_fit4hmm_cov_mod), 0},
    {nullptr, nullptr, 0}};

void R_init_tavrin(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
}
