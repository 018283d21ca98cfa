#ifndef TAVRIN_HOUSEHOLD_DATA_HPP
#define TAVRIN_HOUSEHOLD_DATA_HPP

// The data list of a household model: reading every field from the data
// list's context with its size tests, dimension check and bounds, in
// declaration order, and the sizes of the outputs fixed from the data.

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <stan/model/model_header.hpp>

#include "forward.hpp"
#include "locations.hpp"

namespace tavrin {

// The fields both models read, in the order of the base model's data list.
struct household_data {
  int n_states = int_unset;
  Eigen::MatrixXd trans;
  int n_inf_states = int_unset;
  int_array inf_states;
  int n_trans_fit = int_unset;
  int_array param_index;
  int_array_2d trans_index;
  int_array_2d source_states;
  int n_params = int_unset;
  int_array compete;
  Eigen::MatrixXd transition_multiplier;
  int n_mult_fit = int_unset;
  int n_mult_params = int_unset;
  int_array mult_param_index;
  int_array_2d mult_index;
  int n_hh = int_unset;
  int_array hh_size;
  int n_obs = int_unset;
  int n_obs_type = int_unset;
  int n_unique_obs = int_unset;
  int_array_2d y;
  int_array part_id;
  int_array t_day;
  int_array obs_per_hh;
  int_array hh_start_ind;
  int_array hh_end_ind;
  int_array hh_tmin;
  int_array hh_tmax;
  std::vector<Eigen::MatrixXd> obs_prob;
  Eigen::VectorXd init_probs;
  double epsilon = nan_value;
  int n_ih_inf_prob = int_unset;
  int n_eh_inf_prob = int_unset;
  int save_llik = int_unset;
  int save_states = int_unset;

  // Sizes of the generated quantities llik_final and logalpha.
  int llik_final_size = 0;
  int logalpha_rows = 0;
  int logalpha_cols = 0;
};

// Refuses a value computed from data that leaves the range of 32-bit signed
// integers, instead of computing on a wrapped value.
inline int checked_size(std::int64_t value, const std::string& expression) {
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    throw std::invalid_argument("Integer overflow: " + expression + " is "
                                + std::to_string(value)
                                + ", outside the range of 32-bit signed integers");
  return static_cast<int>(value);
}

// The sum of `values` taken left to right, every partial sum checked.
inline int checked_sum(const int_array& values, const std::string& expression) {
  std::int64_t total = 0;
  for (const int v : values) total = checked_size(total + v, expression);
  return static_cast<int>(total);
}

// `name[i]`, 1-based, for messages.
inline std::string element_text(const char* name, std::size_t i) {
  return std::string(name) + '[' + std::to_string(i + 1) + ']';
}

// A count that ends a loop `for (i = 1; i <= n; ++i)` of the evaluation: the
// counter stops at n + 1, which must be an int.
inline void check_loop_bound(int n, const std::string& expression) {
  checked_size(std::int64_t(n) + 1, expression + " + 1");
}

// What the evaluation computes from the data in 32-bit integers beyond the
// sizes of the data list: the bounds of its loops, the row count
// hh_size[h] * n_states of every household, and the row sums of source_states
// that tell a parameter transition from an infection transition. Data for which
// one of them leaves the range of 32-bit integers cannot be evaluated and are
// refused, each at the statement that reads the field. These tests run after
// every other test of the data list, whose failures are reported first.
inline void check_integer_arithmetic(const household_data& d, stmt& at) {
  at = stmt::n_states_read;
  check_loop_bound(d.n_states, "n_states");
  at = stmt::n_inf_states_read;
  check_loop_bound(d.n_inf_states, "n_inf_states");
  at = stmt::n_trans_fit_read;
  check_loop_bound(d.n_trans_fit, "n_trans_fit");
  at = stmt::source_states_read;
  for (std::size_t f = 0; f < d.source_states.size(); ++f)
    checked_sum(d.source_states[f], "sum(" + element_text("source_states", f) + ")");
  at = stmt::n_mult_fit_read;
  check_loop_bound(d.n_mult_fit, "n_mult_fit");
  at = stmt::n_hh_read;
  check_loop_bound(d.n_hh, "n_hh");
  at = stmt::hh_size_read;
  for (std::size_t h = 0; h < d.hh_size.size(); ++h) {
    check_loop_bound(d.hh_size[h], element_text("hh_size", h));
    checked_size(std::int64_t(d.hh_size[h]) * d.n_states,
                 element_text("hh_size", h) + " * n_states");
  }
  at = stmt::n_obs_type_read;
  check_loop_bound(d.n_obs_type, "n_obs_type");
  at = stmt::hh_tmax_read;
  for (std::size_t h = 0; h < d.hh_tmax.size(); ++h)
    check_loop_bound(d.hh_tmax[h], element_text("hh_tmax", h));
}

// Reads the fields of a data list. Each read runs under its own statement:
// `at` names the statement that is executing, for the caller to locate errors.
class field_reader {
 public:
  field_reader(const stan::io::var_context& context, stmt& at)
      : context_(context), at_(at) {}

  // Marks the statement that is executing.
  void enter(stmt s) { at_ = s; }

  // A declared dimension must not be negative.
  void size_test(stmt s, const char* variable, const char* expression, int value) {
    at_ = s;
    stan::math::validate_non_negative_index(variable, expression, value);
  }

  int read_int(stmt s, const char* name) {
    return ints(s, name, {})[0];
  }

  double read_real(stmt s, const char* name) {
    return reals(s, name, {})[0];
  }

  int_array read_ints(stmt s, const char* name, int n) {
    return ints(s, name, {size(n)});
  }

  // Element [i][j] of an array [a, b] from position j * a + i of the list.
  int_array_2d read_ints(stmt s, const char* name, int a, int b) {
    const int_array flat = ints(s, name, {size(a), size(b)});
    int_array_2d out(a, int_array(b));
    for (int i = 0; i < a; ++i)
      for (int j = 0; j < b; ++j) out[i][j] = flat[j * std::size_t(a) + i];
    return out;
  }

  Eigen::MatrixXd read_matrix(stmt s, const char* name, int rows, int cols) {
    const std::vector<double> flat = reals(s, name, {size(rows), size(cols)});
    return Eigen::Map<const Eigen::MatrixXd>(flat.data(), rows, cols);
  }

  Eigen::VectorXd read_vector(stmt s, const char* name, int n) {
    const std::vector<double> flat = reals(s, name, {size(n)});
    return Eigen::Map<const Eigen::VectorXd>(flat.data(), n);
  }

  // Element (i, j) of matrix k from position (j * rows + i) * count + k.
  std::vector<Eigen::MatrixXd> read_matrices(stmt s, const char* name, int count,
                                             int rows, int cols) {
    const std::vector<double> flat
        = reals(s, name, {size(count), size(rows), size(cols)});
    std::vector<Eigen::MatrixXd> out(count, Eigen::MatrixXd(rows, cols));
    for (int k = 0; k < count; ++k)
      for (int j = 0; j < cols; ++j)
        for (int i = 0; i < rows; ++i)
          out[k](i, j) = flat[(j * std::size_t(rows) + i) * count + k];
    return out;
  }

 private:
  static std::size_t size(int n) { return static_cast<std::size_t>(n); }

  static std::size_t product(const std::vector<std::size_t>& dims) {
    std::size_t n = 1;
    for (const std::size_t d : dims) n *= d;
    return n;
  }

  // A context that passed validate_dims holds exactly the declared number of
  // values; one that does not is refused rather than read past its end.
  template <typename V>
  static V checked_length(V values, const char* name, std::size_t expected) {
    if (values.size() < expected)
      throw std::runtime_error(std::string("variable ") + name + " holds "
                               + std::to_string(values.size())
                               + " values where its dimensions declare "
                               + std::to_string(expected));
    return values;
  }

  int_array ints(stmt s, const char* name, const std::vector<std::size_t>& dims) {
    at_ = s;
    context_.validate_dims("data initialization", name, "int", dims);
    return checked_length(context_.vals_i(name), name, product(dims));
  }

  std::vector<double> reals(stmt s, const char* name,
                            const std::vector<std::size_t>& dims) {
    at_ = s;
    context_.validate_dims("data initialization", name, "double", dims);
    return checked_length(context_.vals_r(name), name, product(dims));
  }

  const stan::io::var_context& context_;
  stmt& at_;
};

// Reads the 35 fields both models share, in declaration order. The covariate
// model reads its own fields between hh_tmax and obs_prob: `read_between` runs
// there.
template <typename ReadBetween>
void read_household_data(household_data& d, field_reader& in, const char* function,
                         ReadBetween&& read_between) {
  d.n_states = in.read_int(stmt::n_states_read, "n_states");
  in.size_test(stmt::trans_size, "trans", "n_states", d.n_states);
  d.trans = in.read_matrix(stmt::trans_read, "trans", d.n_states, d.n_states);
  d.n_inf_states = in.read_int(stmt::n_inf_states_read, "n_inf_states");
  in.size_test(stmt::inf_states_size, "inf_states", "n_inf_states", d.n_inf_states);
  d.inf_states = in.read_ints(stmt::inf_states_read, "inf_states", d.n_inf_states);
  d.n_trans_fit = in.read_int(stmt::n_trans_fit_read, "n_trans_fit");
  in.size_test(stmt::param_index_size, "param_index", "n_trans_fit", d.n_trans_fit);
  d.param_index = in.read_ints(stmt::param_index_read, "param_index", d.n_trans_fit);
  in.size_test(stmt::trans_index_size, "trans_index", "n_trans_fit", d.n_trans_fit);
  d.trans_index = in.read_ints(stmt::trans_index_read, "trans_index", d.n_trans_fit, 2);
  in.size_test(stmt::source_states_rows, "source_states", "n_trans_fit", d.n_trans_fit);
  in.size_test(stmt::source_states_cols, "source_states", "n_states", d.n_states);
  d.source_states = in.read_ints(stmt::source_states_read, "source_states",
                                 d.n_trans_fit, d.n_states);
  d.n_params = in.read_int(stmt::n_params_read, "n_params");
  in.size_test(stmt::compete_size, "compete", "n_states", d.n_states);
  d.compete = in.read_ints(stmt::compete_read, "compete", d.n_states);
  stan::math::check_greater_or_equal(function, "compete", d.compete, 0);
  stan::math::check_less_or_equal(function, "compete", d.compete, 1);
  in.size_test(stmt::transition_multiplier_size, "transition_multiplier", "n_states",
               d.n_states);
  d.transition_multiplier = in.read_matrix(stmt::transition_multiplier_read,
                                           "transition_multiplier", d.n_states,
                                           d.n_states);
  d.n_mult_fit = in.read_int(stmt::n_mult_fit_read, "n_mult_fit");
  d.n_mult_params = in.read_int(stmt::n_mult_params_read, "n_mult_params");
  in.size_test(stmt::mult_param_index_size, "mult_param_index", "n_mult_fit",
               d.n_mult_fit);
  d.mult_param_index = in.read_ints(stmt::mult_param_index_read, "mult_param_index",
                                    d.n_mult_fit);
  in.size_test(stmt::mult_index_size, "mult_index", "n_mult_fit", d.n_mult_fit);
  d.mult_index = in.read_ints(stmt::mult_index_read, "mult_index", d.n_mult_fit, 2);
  d.n_hh = in.read_int(stmt::n_hh_read, "n_hh");
  in.size_test(stmt::hh_size_size, "hh_size", "n_hh", d.n_hh);
  d.hh_size = in.read_ints(stmt::hh_size_read, "hh_size", d.n_hh);
  // Row counts of the forward matrices and of the per-individual outputs are
  // running sums of hh_size[h] * n_states; refuse data for which they wrap.
  {
    std::int64_t rows = 0;
    for (const int members : d.hh_size)
      rows = checked_size(rows + std::int64_t(members) * d.n_states,
                          "the running sum of hh_size[h] * n_states");
  }
  d.n_obs = in.read_int(stmt::n_obs_read, "n_obs");
  d.n_obs_type = in.read_int(stmt::n_obs_type_read, "n_obs_type");
  d.n_unique_obs = in.read_int(stmt::n_unique_obs_read, "n_unique_obs");
  in.size_test(stmt::y_rows, "y", "n_obs", d.n_obs);
  in.size_test(stmt::y_cols, "y", "n_obs_type", d.n_obs_type);
  d.y = in.read_ints(stmt::y_read, "y", d.n_obs, d.n_obs_type);
  in.size_test(stmt::part_id_size, "part_id", "n_obs", d.n_obs);
  d.part_id = in.read_ints(stmt::part_id_read, "part_id", d.n_obs);
  in.size_test(stmt::t_day_size, "t_day", "n_obs", d.n_obs);
  d.t_day = in.read_ints(stmt::t_day_read, "t_day", d.n_obs);
  in.size_test(stmt::obs_per_hh_size, "obs_per_hh", "n_hh", d.n_hh);
  d.obs_per_hh = in.read_ints(stmt::obs_per_hh_read, "obs_per_hh", d.n_hh);
  in.size_test(stmt::hh_start_ind_size, "hh_start_ind", "n_hh", d.n_hh);
  d.hh_start_ind = in.read_ints(stmt::hh_start_ind_read, "hh_start_ind", d.n_hh);
  in.size_test(stmt::hh_end_ind_size, "hh_end_ind", "n_hh", d.n_hh);
  d.hh_end_ind = in.read_ints(stmt::hh_end_ind_read, "hh_end_ind", d.n_hh);
  in.size_test(stmt::hh_tmin_size, "hh_tmin", "n_hh", d.n_hh);
  d.hh_tmin = in.read_ints(stmt::hh_tmin_read, "hh_tmin", d.n_hh);
  in.size_test(stmt::hh_tmax_size, "hh_tmax", "n_hh", d.n_hh);
  d.hh_tmax = in.read_ints(stmt::hh_tmax_read, "hh_tmax", d.n_hh);
  read_between();
  in.size_test(stmt::obs_prob_count, "obs_prob", "n_obs_type", d.n_obs_type);
  in.size_test(stmt::obs_prob_rows, "obs_prob", "n_unique_obs", d.n_unique_obs);
  in.size_test(stmt::obs_prob_cols, "obs_prob", "n_states", d.n_states);
  d.obs_prob = in.read_matrices(stmt::obs_prob_read, "obs_prob", d.n_obs_type,
                                d.n_unique_obs, d.n_states);
  in.size_test(stmt::init_probs_size, "init_probs", "n_states", d.n_states);
  d.init_probs = in.read_vector(stmt::init_probs_read, "init_probs", d.n_states);
  d.epsilon = in.read_real(stmt::epsilon_read, "epsilon");
  d.n_ih_inf_prob = in.read_int(stmt::n_ih_inf_prob_read, "n_ih_inf_prob");
  d.n_eh_inf_prob = in.read_int(stmt::n_eh_inf_prob_read, "n_eh_inf_prob");
  d.save_llik = in.read_int(stmt::save_llik_read, "save_llik");
  stan::math::check_greater_or_equal(function, "save_llik", d.save_llik, 0);
  stan::math::check_less_or_equal(function, "save_llik", d.save_llik, 1);
  d.save_states = in.read_int(stmt::save_states_read, "save_states");
  stan::math::check_greater_or_equal(function, "save_states", d.save_states, 0);
  stan::math::check_less_or_equal(function, "save_states", d.save_states, 1);
}

// Sizes of llik_final (one value per household when save_llik is set) and of
// logalpha (every member's states by day when save_states is set).
inline void set_output_sizes(household_data& d, stmt& at) {
  at = stmt::llik_final_size_test;
  d.llik_final_size = d.save_llik ? d.n_hh : 0;
  stan::math::validate_non_negative_index("llik_final", "save_llik ? n_hh : 0",
                                          d.llik_final_size);
  if (!d.save_states) {
    d.logalpha_rows = 0;
    d.logalpha_cols = 0;
    return;
  }
  at = stmt::logalpha_rows_test;
  d.logalpha_rows = checked_sum(d.hh_size, "sum(hh_size)") * d.n_states;
  stan::math::validate_non_negative_index(
      "logalpha", "save_states ? sum(hh_size) * n_states : 0", d.logalpha_rows);
  at = stmt::logalpha_cols_test;
  d.logalpha_cols = stan::math::max(d.hh_tmax);
  stan::math::validate_non_negative_index("logalpha", "save_states ? max(hh_tmax) : 0",
                                          d.logalpha_cols);
}

}  // namespace tavrin

#endif
