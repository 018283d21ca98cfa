// The random initial values that Stan's initialisation tries for one chain.
//
// rstan hands the seed and the chain id to Stan, which makes the chain's
// random number generator from them and draws each try's unconstrained values
// uniformly on (-radius, radius), one value per parameter, nothing else in
// between. Drawing them here in the same way lets the search for a start in R
// look at exactly the points Stan will try, tied to the seed as the fit is,
// without touching R's random number stream.

#include <exception>
#include <string>

#include <boost/random/uniform_real_distribution.hpp>
#include <stan/services/util/create_rng.hpp>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace {

// The seed as rstan reads it: a string of digits or an integer, taken as an
// unsigned int. False when the string is not a number.
bool seed_of(SEXP seed, unsigned int& value) {
  if (TYPEOF(seed) == STRSXP && Rf_length(seed) == 1) {
    try {
      value = static_cast<unsigned int>(std::stoull(CHAR(STRING_ELT(seed, 0))));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  if (TYPEOF(seed) == INTSXP && Rf_length(seed) == 1 && INTEGER(seed)[0] != NA_INTEGER) {
    value = static_cast<unsigned int>(INTEGER(seed)[0]);
    return true;
  }
  return false;
}

// Fills `out` with `tries` columns of `n` uniform draws on (-radius, radius).
void draw_tries(unsigned int seed, unsigned int chain, int n, double radius, int tries,
                double* out) {
  auto rng = stan::services::util::create_rng(seed, chain);
  boost::random::uniform_real_distribution<double> unif(-radius, radius);
  for (int k = 0; k < tries; ++k)
    for (int i = 0; i < n; ++i) out[static_cast<R_xlen_t>(k) * n + i] = unif(rng);
}

}  // namespace

// tavrin_random_inits(seed, chain_id, n, radius, tries): an n x tries matrix,
// column k the unconstrained values of Stan's k-th random try, or NULL when
// the seed is not one rstan can read.
extern "C" SEXP tavrin_random_inits(SEXP seed, SEXP chain_id, SEXP n, SEXP radius,
                                    SEXP tries) {
  unsigned int seed_value = 0;
  if (!seed_of(seed, seed_value)) return R_NilValue;
  const int chain = Rf_asInteger(chain_id);
  const int count = Rf_asInteger(n);
  const int columns = Rf_asInteger(tries);
  const double r = Rf_asReal(radius);
  if (chain == NA_INTEGER || count == NA_INTEGER || count < 0 || columns == NA_INTEGER
      || columns < 0 || !(r > 0))
    Rf_error("tavrin_random_inits: invalid chain id, size, radius or count of tries");
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, count, columns));
  draw_tries(seed_value, static_cast<unsigned int>(chain), count, r, columns, REAL(out));
  UNPROTECT(1);
  return out;
}
