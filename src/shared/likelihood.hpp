#ifndef TAVRIN_HOUSEHOLD_LIKELIHOOD_HPP
#define TAVRIN_HOUSEHOLD_LIKELIHOOD_HPP

// The household log-likelihood and its sum over slices of households, the unit
// of work that reduce_sum spreads over oneTBB worker threads.

#include <ostream>
#include <vector>

#include <stan/model/model_header.hpp>

#include "forward.hpp"
#include "locations.hpp"

namespace tavrin {

// Log-likelihood of one household from its log forward matrix L: the sum over
// its M members of log sum_s exp(L[(i - 1) * S + s, t]) on its last day t.
template <typename Loc, typename Mat,
          stan::require_eigen_matrix_dynamic_t<Mat>* = nullptr>
stan::value_type_t<Mat> hh_log_lik(const Mat& L, int M, int S, int t,
                                   std::ostream* /*pstream*/) {
  using T = stan::value_type_t<Mat>;
  stmt at = stmt::before_start;
  try {
    at = stmt::llik_total;
    T total = 0;
    for (int i = 1; i <= M; ++i) {
      at = stmt::llik_ref_size;
      stan::math::validate_non_negative_index("ref", "n_states", S);
      at = stmt::llik_ref_set;
      int_array ref(S, int_unset);
      stan::model::assign(ref, stan::math::linspaced_int_array(S, (i - 1) * S + 1, i * S),
                          "assigning variable ref");
      at = stmt::llik_member;
      total = total
              + stan::math::log_sum_exp(
                  stan::model::rvalue(L, "L", index_multi(ref), index_uni(t)));
    }
    at = stmt::llik_return;
    return total;
  } catch (const std::exception& e) {
    rethrow_at<Loc>(e, at);
  }
}

// Log-likelihood of the households at positions s to e (1-based). The slice's
// values are not read: the positions are the household numbers.
template <typename Loc, typename TParams, typename TMult, typename IhProb,
          typename EhProb, typename TransMat, typename MultMat, typename InitVec>
forward_scalar_t<TParams, TMult, IhProb, EhProb> partial_log_lik(
    const int_array& /*slice*/, int s, int e, const int_array& hh_size,
    int n_obs_type, int n_states, const int_array_2d& y, const int_array& part_id,
    const int_array& t_day, const int_array& obs_per_hh,
    const int_array& hh_start_ind, const int_array& hh_end_ind,
    const int_array& /*hh_tmin*/, const int_array& hh_tmax,
    const int_array& inf_states, int n_ih_inf_prob, int n_eh_inf_prob,
    int n_trans_fit, const int_array& param_index, const int_array_2d& trans_index,
    const int_array_2d& source_states, int n_mult_fit, const int_array& compete,
    const int_array& mult_param_index, const int_array_2d& mult_index,
    const TransMat& trans, const MultMat& transition_multiplier,
    const std::vector<TParams>& params, const std::vector<TMult>& mult_params,
    const IhProb& ih_prob, const EhProb& eh_prob,
    const std::vector<Eigen::MatrixXd>& obs_prob, const InitVec& init_probs,
    double epsilon, std::ostream* pstream) {
  using T = forward_scalar_t<TParams, TMult, IhProb, EhProb>;
  stmt at = stmt::before_start;
  try {
    at = stmt::partial_total;
    T total = 0;
    // The column count is the largest hh_tmax of all households: found once
    // per slice, where the slice holds at least one household.
    at = stmt::partial_cols;
    const int days = s <= e ? stan::math::max(hh_tmax) : 0;
    for (int h = s; h <= e; ++h) {
      const int members = stan::model::rvalue(hh_size, "hh_size", index_uni(h));
      at = stmt::partial_rows;
      stan::math::validate_non_negative_index("logalpha", "hh_size[h] * n_states",
                                              members * n_states);
      at = stmt::partial_cols;
      stan::math::validate_non_negative_index("logalpha", "max(hh_tmax)", days);
      at = stmt::partial_forward;
      Eigen::Matrix<T, -1, -1> logalpha = hh_forward<Loc>(
          h, hh_size, n_obs_type, n_states, y, part_id, t_day, obs_per_hh,
          hh_start_ind, hh_end_ind, hh_tmax, inf_states, n_ih_inf_prob,
          n_eh_inf_prob, n_trans_fit, param_index, trans_index, source_states,
          n_mult_fit, compete, mult_param_index, mult_index, trans,
          transition_multiplier, params, mult_params, ih_prob, eh_prob, obs_prob,
          init_probs, epsilon, pstream, &days);
      stan::math::check_size_match("matrix assign columns", "assigning variable logalpha",
                                   days, "right hand side columns", logalpha.cols());
      stan::math::check_size_match("matrix assign rows", "assigning variable logalpha",
                                   members * n_states, "right hand side rows",
                                   logalpha.rows());
      at = stmt::partial_add;
      total = total
              + hh_log_lik<Loc>(logalpha, members, n_states,
                                stan::model::rvalue(hh_tmax, "hh_tmax", index_uni(h)),
                                pstream);
    }
    at = stmt::partial_return;
    return total;
  } catch (const std::exception& e) {
    rethrow_at<Loc>(e, at);
  }
}

// The functor through which reduce_sum calls partial_log_lik; reduce_sum gives
// 0-based slice bounds.
template <typename Loc>
struct partial_log_lik_rsfunctor__ {
  template <typename... Args>
  auto operator()(const int_array& slice, int start, int end, std::ostream* pstream,
                  const Args&... args) const {
    return partial_log_lik<Loc>(slice, start + 1, end + 1, args..., pstream);
  }
};

}  // namespace tavrin

#endif
