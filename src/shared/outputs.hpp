#ifndef TAVRIN_HOUSEHOLD_OUTPUTS_HPP
#define TAVRIN_HOUSEHOLD_OUTPUTS_HPP

// What both models do with their transformed parameters: the household sum of
// the log density, spread over oneTBB worker threads by Stan's
// reduce_sum_static, and the generated quantities of a draw, computed
// household after household.

#include <ostream>
#include <string>
#include <vector>

#include <stan/model/model_header.hpp>

#include "data.hpp"
#include "likelihood.hpp"
#include "locations.hpp"

namespace tavrin {

// Sum over households 1..n_hh of their log-likelihoods. `at` is left on the
// statement that was executing.
//
// reduce_sum_static cuts the households into the same slices, and joins the
// slices' sums in the same order, on every evaluation, whatever the number of
// threads and however they share the work: the log density and its gradient
// have the same bits every time, and a fit repeats itself from its seed.
// (reduce_sum's automatic partitioning joins the slices in the order the
// threads finish, which changes the last bits from one evaluation to the next.)
template <typename Loc, typename TParams, typename TMult, typename IhProb,
          typename EhProb>
forward_scalar_t<TParams, TMult, IhProb, EhProb> household_sum(
    stmt& at, const household_data& d, const std::vector<TParams>& params,
    const std::vector<TMult>& mult_params, const IhProb& ih_prob,
    const EhProb& eh_prob, std::ostream* pstream) {
  at = stmt::hh_indices_size;
  stan::math::validate_non_negative_index("hh_indices", "n_hh", d.n_hh);
  at = stmt::hh_indices_decl;
  int_array hh_indices(d.n_hh, int_unset);
  for (int i = 1; i <= d.n_hh; ++i) {
    at = stmt::hh_indices_set;
    stan::model::assign(hh_indices, i, "assigning variable hh_indices", index_uni(i));
  }
  at = stmt::household_sum;
  return stan::math::reduce_sum_static<partial_log_lik_rsfunctor__<Loc>>(
      hh_indices, 1, pstream, d.hh_size, d.n_obs_type, d.n_states, d.y, d.part_id,
      d.t_day, d.obs_per_hh, d.hh_start_ind, d.hh_end_ind, d.hh_tmin, d.hh_tmax,
      d.inf_states, d.n_ih_inf_prob, d.n_eh_inf_prob, d.n_trans_fit, d.param_index,
      d.trans_index, d.source_states, d.n_mult_fit, d.compete, d.mult_param_index,
      d.mult_index, d.trans, d.transition_multiplier, params, mult_params, ih_prob,
      eh_prob, d.obs_prob, d.init_probs, d.epsilon);
}

// The generated quantities of a draw: llik_final, one log-likelihood per
// household, and logalpha, every member's log forward values by day (the
// columns after a household's last day hold 0).
template <typename Loc, typename IhProb, typename EhProb>
void generated_quantities(stmt& at, const household_data& d,
                          const std::vector<double>& params,
                          const std::vector<double>& mult_params,
                          const IhProb& ih_prob, const EhProb& eh_prob,
                          Eigen::VectorXd& llik_final, Eigen::MatrixXd& logalpha,
                          std::ostream* pstream) {
  if (!d.save_llik && !d.save_states) return;
  at = stmt::gq_row_offset;
  int row_offset = 0;
  if (d.save_states) {
    at = stmt::gq_zero_fill;
    stan::model::assign(logalpha,
                        stan::math::rep_matrix(0, logalpha.rows(), logalpha.cols()),
                        "assigning variable logalpha");
  }
  // The largest hh_tmax, found once for all households.
  at = stmt::gq_la_cols;
  const int cols = d.n_hh > 0 ? stan::math::max(d.hh_tmax) : 0;
  for (int h = 1; h <= d.n_hh; ++h) {
    at = stmt::gq_last_day;
    const int last_day = stan::model::rvalue(d.hh_tmax, "hh_tmax", index_uni(h));
    const int members = stan::model::rvalue(d.hh_size, "hh_size", index_uni(h));
    const int rows = members * d.n_states;
    at = stmt::gq_la_rows;
    stan::math::validate_non_negative_index("la", "hh_size[h] * n_states", rows);
    at = stmt::gq_la_cols;
    stan::math::validate_non_negative_index("la", "max(hh_tmax)", cols);
    at = stmt::gq_la_forward;
    Eigen::MatrixXd la = Eigen::MatrixXd::Constant(rows, cols, nan_value);
    stan::model::assign(
        la,
        hh_forward<Loc>(h, d.hh_size, d.n_obs_type, d.n_states, d.y, d.part_id,
                        d.t_day, d.obs_per_hh, d.hh_start_ind, d.hh_end_ind,
                        d.hh_tmax, d.inf_states, d.n_ih_inf_prob, d.n_eh_inf_prob,
                        d.n_trans_fit, d.param_index, d.trans_index,
                        d.source_states, d.n_mult_fit, d.compete,
                        d.mult_param_index, d.mult_index, d.trans,
                        d.transition_multiplier, params, mult_params, ih_prob,
                        eh_prob, d.obs_prob, d.init_probs, d.epsilon, pstream, &cols),
        "assigning variable la");
    if (d.save_llik) {
      at = stmt::gq_llik;
      stan::model::assign(llik_final,
                          hh_log_lik<Loc>(la, members, d.n_states, last_day, pstream),
                          "assigning variable llik_final", index_uni(h));
    }
    if (d.save_states && last_day >= 1 && rows > 0) {
      at = stmt::gq_states;
      stan::model::assign(
          logalpha,
          stan::model::rvalue(la, "la", index_omni(), index_min_max(1, last_day)),
          "assigning variable logalpha", index_min_max(row_offset + 1, row_offset + rows),
          index_min_max(1, last_day));
    }
    at = stmt::gq_offset_add;
    row_offset = row_offset + rows;
  }
}

// Appends name.1 .. name.n. The counters run below the count, so that the
// loops end for every int count.
inline void append_flat_names(std::vector<std::string>& names, const std::string& name,
                              int n) {
  for (int i = 0; i < n; ++i) names.emplace_back(name + '.' + std::to_string(i + 1));
}

// Appends name.r.c with the row index running fastest (column-major order). A
// matrix without rows has no names, however many columns it has.
inline void append_flat_names(std::vector<std::string>& names, const std::string& name,
                              int rows, int cols) {
  if (rows < 1) return;
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r)
      names.emplace_back(name + '.' + std::to_string(r + 1) + '.'
                         + std::to_string(c + 1));
}

inline std::size_t dim(int n) { return static_cast<std::size_t>(n); }

// The generated quantities' dimensions: (llik_final_size), (rows, cols).
inline void append_output_dims(std::vector<std::vector<std::size_t>>& dims,
                               const household_data& d) {
  dims.push_back({dim(d.llik_final_size)});
  dims.push_back({dim(d.logalpha_rows), dim(d.logalpha_cols)});
}

// The generated quantities' flat names: llik_final.h, then logalpha.r.c.
inline void append_output_names(std::vector<std::string>& names,
                                const household_data& d) {
  append_flat_names(names, "llik_final", d.llik_final_size);
  append_flat_names(names, "logalpha", d.logalpha_rows, d.logalpha_cols);
}

}  // namespace tavrin

#endif
