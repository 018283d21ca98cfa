#ifndef TAVRIN_HOUSEHOLD_LOCATIONS_HPP
#define TAVRIN_HOUSEHOLD_LOCATIONS_HPP

// Statement locations. Every statement of a model that can fail has a location
// text naming the line and columns of the statement in the model's source, and
// every error raised inside a model ends with the text of the statement that was
// executing. Both models name their statements with `stmt`, and each keeps the
// texts of the statements it has in one table indexed by statement.

#include <array>
#include <cstddef>
#include <exception>

#include <stan/model/rethrow_located.hpp>

// " (in 'string', line L, column A to column B)"
#define TAVRIN_LOC(line, from, to) \
  " (in 'string', line " #line ", column " #from " to column " #to ")"
// " (in 'string', line L1, column A to line L2, column B)"
#define TAVRIN_LOC2(line1, from, line2, to)                                   \
  " (in 'string', line " #line1 ", column " #from " to line " #line2 \
  ", column " #to ")"

namespace tavrin {

constexpr const char* found_before_start = " (found before start of program)";

// Statements of both models: first the household functions they share, then
// the data, parameters, priors and outputs of the model classes. A statement
// that only the covariate model has keeps no text in the base model's table.
enum class stmt : int {
  before_start = 0,
  // remain_prob
  remain_result_decl, remain_result_set, remain_loop, remain_test, remain_subtract,
  remain_return,
  // is_in
  is_in_size, is_in_decl, is_in_loop, is_in_match, is_in_return,
  // normalise_columns
  norm_rows, norm_cols, norm_decl, norm_loop, norm_column, norm_return,
  // replace_zeros
  zeros_rows, zeros_cols, zeros_decl, zeros_copy, zeros_row_loop, zeros_col_loop,
  zeros_test, zeros_set, zeros_return,
  // hh_forward: set-up
  alpha_rows, alpha_cols, alpha_decl, logalpha_rows, logalpha_cols, logalpha_decl,
  y_hh_rows, y_hh_cols, y_hh_decl, part_id_hh_size, part_id_hh_decl,
  t_day_hh_size, t_day_hh_decl, obs_row_decl, i_rows_rows, i_rows_cols,
  i_rows_decl, row_offset_decl, row_offset_test, row_offset_first,
  row_offset_sum, y_hh_take, t_day_hh_take, part_id_hh_take, obs_row_start,
  // hh_forward: day 1
  day1_loop, day1_ref_size, day1_ref_decl, day1_obs_rows, day1_obs_cols,
  day1_obs_decl, day1_ref_set, day1_day_test, day1_member_test, day1_type_loop,
  day1_missing_test, day1_obs_row, day1_obs_ones, day1_obs_unobserved,
  day1_advance, day1_init, day1_emit_loop, day1_emit, day1_inf_loop,
  day1_i_rows_set, day1_alpha,
  // hh_forward: days 2 onwards
  day_loop, member_loop, no_inf_prob_size, no_inf_prob_decl, no_hh_inf_rows,
  no_hh_inf_cols, no_hh_inf_decl, ref_size, ref_decl, logalpha_temp_size,
  logalpha_temp_decl, obs_rows, obs_cols, obs_decl, trans_temp_rows,
  trans_temp_cols, trans_temp_decl, mult_temp_rows, mult_temp_cols,
  mult_temp_decl, ref_set, logalpha_temp_set, day_test, member_test, type_loop,
  missing_test, obs_row, obs_ones, obs_unobserved, advance,
  // the daily transition matrix
  ih_channel_start, state_loop, infectious_test, ih_shared_test,
  ih_column_shared, ih_column_channel, ih_channel_next, own_term, not_infectious,
  no_inf_prob_set, eh_channel_start, fit_loop, source_test, param_cell,
  no_src_start, source_loop, source_state_test, no_src_times, eh_shared_test,
  eh_cell_shared, eh_cell_channel, eh_channel_next, mult_copy, mult_loop,
  mult_sign_test, mult_set, mult_reduce, apply_mult, stay_loop, stay_set,
  zeros_replace, normalise, compete_test, compete_loop, compete_state_test,
  leave_prob_decl, partition_size, partition_decl, new_probs_size,
  new_probs_decl, leave_prob_set, partition_set, partition_own, new_probs_set,
  new_probs_own, compete_column,
  // hh_forward: forward step and end
  forward_step, emit_loop, emit, alpha_set, forward_return,
  // hh_log_lik
  llik_total, llik_loop, llik_ref_size, llik_ref_set, llik_member, llik_return,
  // partial_log_lik
  partial_total, partial_loop, partial_rows, partial_cols, partial_forward,
  partial_add, partial_return,
  // log density: the household index list and the household sum
  hh_indices_size, hh_indices_decl, hh_indices_loop, hh_indices_set,
  household_sum,
  // data fields: size tests, then the read of each field, in read order
  n_states_read, trans_size, trans_read, n_inf_states_read, inf_states_size,
  inf_states_read, n_trans_fit_read, param_index_size, param_index_read,
  trans_index_size, trans_index_read, source_states_rows, source_states_cols,
  source_states_read, n_params_read, compete_size, compete_read,
  transition_multiplier_size, transition_multiplier_read, n_mult_fit_read,
  n_mult_params_read, mult_param_index_size, mult_param_index_read,
  mult_index_size, mult_index_read, n_hh_read, hh_size_size, hh_size_read,
  n_obs_read, n_obs_type_read, n_unique_obs_read, y_rows, y_cols, y_read,
  part_id_size, part_id_read, t_day_size, t_day_read, obs_per_hh_size,
  obs_per_hh_read, hh_start_ind_size, hh_start_ind_read, hh_end_ind_size,
  hh_end_ind_read, hh_tmin_size, hh_tmin_read, hh_tmax_size, hh_tmax_read,
  k_ih_read, x_ih_rows, x_ih_cols, x_ih_read, k_eh_read, x_eh_rows, x_eh_cols,
  x_eh_read, obs_prob_count, obs_prob_rows, obs_prob_cols, obs_prob_read,
  init_probs_size, init_probs_read, epsilon_read, n_ih_inf_prob_read,
  n_eh_inf_prob_read, save_llik_read, save_states_read,
  // parameter sizes, declarations (reads) and transformed parameters
  logit_params_size, logit_mult_params_size, beta_eh_size, beta_ih_size,
  beta0_eh_size, beta0_ih_size, ih_prob_rows_size, eh_prob_rows_size,
  logit_params_decl, logit_mult_params_decl, beta_eh_decl, beta_ih_decl,
  beta0_eh_decl, beta0_ih_decl, params_set, mult_params_set, ih_prob_set,
  eh_prob_set,
  // priors
  prior_beta0_eh, prior_beta0_ih, prior_beta_eh, prior_beta_ih,
  // output sizes and generated quantities
  llik_final_size_test, logalpha_rows_test, logalpha_cols_test, gq_block,
  gq_row_offset, gq_zero_fill, gq_last_day, gq_la_rows, gq_la_cols,
  gq_la_forward, gq_llik, gq_states, gq_offset_add,
  count
};

constexpr int stmt_count = static_cast<int>(stmt::count);

// A model's table: one text per statement, indexed by the statement's number.
using location_table = std::array<const char*, stmt_count>;

struct location_entry {
  stmt at;
  const char* text;
};

// Builds a table from (statement, text) pairs, so that the order in which a
// model lists its statements cannot shift a text onto the wrong statement.
template <std::size_t K>
constexpr location_table make_location_table(const location_entry (&entries)[K]) {
  location_table table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = nullptr;
  table[0] = found_before_start;
  for (std::size_t k = 0; k < K; ++k)
    table[static_cast<int>(entries[k].at)] = entries[k].text;
  return table;
}

// Number of statements without a text in the table.
constexpr int missing_locations(const location_table& table) {
  int missing = 0;
  for (const char* text : table) missing += (text == nullptr);
  return missing;
}

// Rethrows `e` with "Exception: " in front and the statement's location behind,
// keeping the exception's standard type.
template <typename Loc>
[[noreturn]] inline void rethrow_at(const std::exception& e, stmt at) {
  const char* text = Loc::table[static_cast<int>(at)];
  stan::lang::rethrow_located(e, text == nullptr ? found_before_start : text);
}

}  // namespace tavrin

#endif
