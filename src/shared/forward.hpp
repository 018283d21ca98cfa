#ifndef TAVRIN_HOUSEHOLD_FORWARD_HPP
#define TAVRIN_HOUSEHOLD_FORWARD_HPP

// The household forward recursion: the log forward values of every member of
// one household over its days, each member following a hidden Markov chain
// whose daily transition matrix depends on the housemates' state
// probabilities of the day before.
//
// The two models differ only in how a member's infection probabilities are
// read: the base model keeps one probability per infection channel shared by
// everybody (a std::vector), the covariate model one row per individual
// (a matrix, read at the member's row). `infection_prob` is overloaded on the
// two containers, and `Loc` supplies the model's statement locations.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include <stan/model/model_header.hpp>

#include "functions.hpp"
#include "locations.hpp"

namespace tavrin {

using stan::model::index_min_max;
using stan::model::index_multi;

constexpr int int_unset = std::numeric_limits<int>::min();
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

using int_array = std::vector<int>;
using int_array_2d = std::vector<std::vector<int>>;

// One infection probability per channel, shared by every individual.
template <typename T>
inline const T& infection_prob(const std::vector<T>& prob, int /*row*/,
                               int channel) {
  return stan::model::rvalue(prob, "prob", index_uni(channel));
}

// One row of infection probabilities per individual.
template <typename Mat, stan::require_eigen_matrix_dynamic_t<Mat>* = nullptr>
inline stan::value_type_t<Mat> infection_prob(const Mat& prob, int row,
                                              int channel) {
  return stan::model::rvalue(prob, "prob", index_uni(row), index_uni(channel));
}

template <typename Prob>
constexpr bool per_individual_v = stan::is_eigen_matrix_dynamic<Prob>::value;

// Scalar of the forward values: autodiff when any probability is.
template <typename TParams, typename TMult, typename IhProb, typename EhProb>
using forward_scalar_t
    = stan::promote_args_t<TParams, TMult, stan::value_type_t<IhProb>,
                           stan::value_type_t<EhProb>>;

// Row `category` of the emission probabilities of type k: obs_prob[k][category, :].
inline Eigen::RowVectorXd emission_row(const std::vector<Eigen::MatrixXd>& obs_prob,
                                       int k, int category) {
  return stan::model::rvalue(obs_prob, "obs_prob", index_uni(k),
                             index_uni(category));
}

// Working storage of a household's member steps on days 2 onwards, sized once
// per household instead of once per member and day. The declarations' size
// tests run here, once: they test the same values on every member-day.
template <typename T>
struct member_step_storage {
  std::vector<T> no_inf_prob;
  Eigen::Matrix<T, -1, -1> no_hh_inf_prob;
  Eigen::Matrix<T, -1, -1> trans_temp;
  Eigen::Matrix<T, -1, -1> mult_temp;
  Eigen::Matrix<T, -1, 1> logalpha_temp;
  Eigen::Matrix<T, -1, 1> a;
  Eigen::Matrix<T, -1, 1> moved;   // the day's forward values before emission
  Eigen::Matrix<T, -1, 1> today;   // a copy of them after emission
  Eigen::MatrixXd obs;             // emission probabilities, one row per type
  Eigen::RowVectorXd log_obs;      // log of one row of obs
  // is_in(s, inf_states) for every state, and whether fitted transition f is
  // a parameter transition (its row of source_states sums to 0): data only.
  std::vector<char> infectious;
  std::vector<char> parameter_transition;

  template <typename Loc>
  member_step_storage(stmt& at, int members, int n_states, int n_obs_type,
                      const int_array& inf_states, const int_array_2d& source_states,
                      const Loc* /*locations*/, std::ostream* pstream) {
    const auto size_test = [&](stmt s, const char* variable, const char* expression,
                               int value) {
      at = s;
      stan::math::validate_non_negative_index(variable, expression, value);
    };
    size_test(stmt::no_inf_prob_size, "no_inf_prob", "n_states", n_states);
    size_test(stmt::no_hh_inf_rows, "no_hh_inf_prob", "hh_size[h]", members);
    size_test(stmt::no_hh_inf_cols, "no_hh_inf_prob", "n_states", n_states);
    size_test(stmt::ref_size, "ref", "n_states", n_states);
    size_test(stmt::logalpha_temp_size, "logalpha_temp", "n_states", n_states);
    size_test(stmt::obs_rows, "obs", "n_obs_type", n_obs_type);
    size_test(stmt::obs_cols, "obs", "n_states", n_states);
    size_test(stmt::trans_temp_rows, "trans_temp", "n_states", n_states);
    size_test(stmt::trans_temp_cols, "trans_temp", "n_states", n_states);
    size_test(stmt::mult_temp_rows, "mult_temp", "n_states", n_states);
    size_test(stmt::mult_temp_cols, "mult_temp", "n_states", n_states);
    const T nan(nan_value);
    no_inf_prob.assign(n_states, nan);
    no_hh_inf_prob = Eigen::Matrix<T, -1, -1>::Constant(members, n_states, nan);
    trans_temp = Eigen::Matrix<T, -1, -1>::Constant(n_states, n_states, nan);
    mult_temp = Eigen::Matrix<T, -1, -1>::Constant(n_states, n_states, nan);
    logalpha_temp = Eigen::Matrix<T, -1, 1>::Constant(n_states, nan);
    a = Eigen::Matrix<T, -1, 1>::Constant(members, nan);
    moved = Eigen::Matrix<T, -1, 1>::Constant(n_states, nan);
    today = Eigen::Matrix<T, -1, 1>::Constant(n_states, nan);
    obs = Eigen::MatrixXd::Constant(n_obs_type, n_states, nan_value);
    log_obs = Eigen::RowVectorXd::Constant(n_states, nan_value);
    at = stmt::infectious_test;
    for (int s = 1; s <= n_states; ++s)
      infectious.push_back(is_in<Loc>(s, inf_states, pstream));
    at = stmt::source_test;
    for (const int_array& row : source_states)
      parameter_transition.push_back(stan::math::sum(row) == 0);
  }
};

// The transition matrix of member i of household h for the move from day t - 1
// to day t, indexed [to, from], left in w.trans_temp. Runs inside hh_forward's
// member step: it keeps `at` on the statement that is executing and leaves
// locating errors to it. `row` is the member's row of per-individual
// probabilities.
template <typename Loc, typename T, typename TParams, typename TMult,
          typename IhProb, typename EhProb, typename TransMat, typename MultMat>
void form_transition_matrix(
    stmt& at, member_step_storage<T>& w, int i, int t, int row,
    const Eigen::Matrix<T, -1, -1>& alpha, int n_states, const TransMat& trans,
    int n_ih_inf_prob, int n_eh_inf_prob, int n_trans_fit,
    const int_array& param_index, const int_array_2d& trans_index,
    const int_array_2d& source_states, int n_mult_fit, const int_array& compete,
    const int_array& mult_param_index, const int_array_2d& mult_index,
    const MultMat& transition_multiplier, const std::vector<TParams>& params,
    const std::vector<TMult>& mult_params, const IhProb& ih_prob,
    const EhProb& eh_prob, double epsilon, std::ostream* pstream) {
  using vector_t = Eigen::Matrix<T, -1, 1>;
  auto& trans_temp = w.trans_temp;
  auto& mult_temp = w.mult_temp;
  auto& no_hh_inf_prob = w.no_hh_inf_prob;
  const int members = static_cast<int>(no_hh_inf_prob.rows());
  at = stmt::trans_temp_decl;
  trans_temp = trans.template cast<T>();

  // Household infection: no_inf_prob[s] is the probability that no housemate
  // in state s infects member i, the product over the other members m of
  // 1 - p * P(m in state s on day t - 1).
  at = stmt::ih_channel_start;
  int ih_channel = 1;
  for (int s = 1; s <= n_states; ++s) {
    at = stmt::infectious_test;
    if (w.infectious[s - 1]) {
      const bool shared = (n_ih_inf_prob == 1);
      at = shared ? stmt::ih_column_shared : stmt::ih_column_channel;
      const T p = infection_prob(ih_prob, row, shared ? 1 : ih_channel);
      for (int m = 0; m < members; ++m)
        w.a.coeffRef(m) = alpha.coeff(m * n_states + s - 1, t - 2);
      no_hh_inf_prob.col(s - 1)
          = stan::math::add(stan::math::multiply(stan::math::subtract(1, p), w.a),
                            stan::math::subtract(1, w.a));
      if (!shared) {
        at = stmt::ih_channel_next;
        ih_channel = ih_channel + 1;
      }
      at = stmt::own_term;
      no_hh_inf_prob.coeffRef(i - 1, s - 1) = 1;
    } else {
      at = stmt::not_infectious;
      no_hh_inf_prob.col(s - 1).setConstant(T(1));
    }
    at = stmt::no_inf_prob_set;
    w.no_inf_prob[s - 1] = stan::math::prod(no_hh_inf_prob.col(s - 1));
  }

  // Fitted transitions: a parameter transition takes its probability; an
  // infection transition the probability of being infected from outside or by
  // at least one of its source states.
  at = stmt::eh_channel_start;
  int eh_channel = 1;
  for (int f = 1; f <= n_trans_fit; ++f) {
    at = stmt::source_test;
    const int to = trans_index[f - 1][0];
    const int from = trans_index[f - 1][1];
    if (w.parameter_transition[f - 1]) {
      at = stmt::param_cell;
      stan::model::assign(
          trans_temp,
          stan::model::rvalue(params, "params", index_uni(param_index[f - 1])),
          "assigning variable trans_temp", index_uni(to), index_uni(from));
    } else {
      at = stmt::no_src_start;
      T no_src_inf_prob = 1;
      for (int s = 1; s <= n_states; ++s) {
        at = stmt::source_state_test;
        if (source_states[f - 1][s - 1] == 1) {
          at = stmt::no_src_times;
          no_src_inf_prob = no_src_inf_prob * w.no_inf_prob[s - 1];
        }
      }
      const bool shared = (n_eh_inf_prob == 1);
      at = shared ? stmt::eh_cell_shared : stmt::eh_cell_channel;
      const T pe = infection_prob(eh_prob, row, shared ? 1 : eh_channel);
      stan::model::assign(trans_temp, 1 - (1 - pe) * no_src_inf_prob,
                          "assigning variable trans_temp", index_uni(to),
                          index_uni(from));
      if (!shared) {
        at = stmt::eh_channel_next;
        eh_channel = eh_channel + 1;
      }
    }
  }

  // Multipliers: a positive index sets the cell, any other index subtracts
  // from its current value.
  at = stmt::mult_copy;
  mult_temp = transition_multiplier.template cast<T>();
  for (int f = 1; f <= n_mult_fit; ++f) {
    at = stmt::mult_sign_test;
    const int k = mult_param_index[f - 1];
    const int to = mult_index[f - 1][0];
    const int from = mult_index[f - 1][1];
    if (k > 0) {
      at = stmt::mult_set;
      stan::model::assign(mult_temp,
                          stan::model::rvalue(mult_params, "mult_params", index_uni(k)),
                          "assigning variable mult_temp", index_uni(to), index_uni(from));
    } else {
      at = stmt::mult_reduce;
      const T current = stan::model::rvalue(mult_temp, "mult_temp", index_uni(to),
                                            index_uni(from));
      // -k of the smallest int has no int value: that index is out of range
      // whichever way it is written, so it is reported as it stands.
      const int index = k == int_unset ? k : -k;
      stan::model::assign(
          mult_temp,
          current - stan::model::rvalue(mult_params, "mult_params", index_uni(index)),
          "assigning variable mult_temp", index_uni(to), index_uni(from));
    }
  }
  at = stmt::apply_mult;
  trans_temp = stan::math::elt_multiply(trans_temp, mult_temp);

  // Stay probabilities, zeros replaced by epsilon, columns normalised.
  for (int s = 1; s <= n_states; ++s) {
    at = stmt::stay_set;
    trans_temp.coeffRef(s - 1, s - 1) = remain_prob<Loc>(trans_temp, s, pstream);
  }
  at = stmt::zeros_replace;
  replace_zeros_in_place(trans_temp, epsilon);
  at = stmt::normalise;
  normalise_columns_in_place(trans_temp);

  // Competing risks: the exits of a column taken as independent risks,
  // combined into one leaving probability and split in the exits' proportions.
  at = stmt::compete_test;
  if (stan::math::sum(compete) > 0) {
    for (int s = 1; s <= n_states; ++s) {
      at = stmt::compete_state_test;
      if (compete[s - 1] == 1) {
        at = stmt::partition_size;
        stan::math::validate_non_negative_index("partition", "n_states", n_states);
        at = stmt::new_probs_size;
        stan::math::validate_non_negative_index("new_probs", "n_states", n_states);
        at = stmt::leave_prob_set;
        const vector_t column = trans_temp.col(s - 1);
        const T stay = trans_temp.coeff(s - 1, s - 1);
        const T leave_prob = 1
                             - stan::math::prod(stan::math::subtract(
                                   stan::math::rep_vector(1, n_states), column))
                                   / (1 - stay);
        at = stmt::partition_set;
        vector_t partition = stan::math::divide(column, stan::math::sum(column) - stay);
        at = stmt::partition_own;
        partition.coeffRef(s - 1) = 1;
        at = stmt::new_probs_set;
        vector_t new_probs = stan::math::multiply(partition, leave_prob);
        at = stmt::new_probs_own;
        new_probs.coeffRef(s - 1) = 1 - leave_prob;
        at = stmt::compete_column;
        trans_temp.col(s - 1) = new_probs;
      }
    }
  }
}

// At the bottom of the double range the exponential and the logarithm are not
// exact: below the smallest normal double, exp(-708.40), the exponential loses
// precision and then underflows to 0 (Eigen's vectorised exponential clamps
// its argument at -709.784, see exp_of_log_values), and Eigen's vectorised
// logarithm returns -708.40 for every smaller positive argument. Such errors stay below the last bit of a sum holding a term
// exp(m) * p, with a transition probability p of at least 2^-53, as long as
// exp(m) is at least 2^106 times the smallest normal double:
// m >= log(2^-916), about -634.9.
constexpr double shift_below
    = (std::numeric_limits<double>::min_exponent - 1
       + 2 * std::numeric_limits<double>::digits)
      * stan::math::LOG_TWO;

// The largest finite value of v (on the value of an autodiff scalar), or -Inf
// when it has none.
template <typename T>
double largest_finite_value(const Eigen::Matrix<T, -1, 1>& v) {
  double largest = stan::math::NEGATIVE_INFTY;
  for (int s = 0; s < v.size(); ++s) {
    const double x = stan::math::value_of(v.coeff(s));
    if (std::isfinite(x) && x > largest) largest = x;
  }
  return largest;
}

// Eigen's vectorised exponential clamps its argument at this value: below it,
// every element it computes in a packet comes out as exp(-709.784), about
// 1.4e-308, -Inf included, while an element it computes alone gives the scalar
// result. The true exponential there is a subnormal double or 0.
constexpr double vectorised_exp_clamp = -709.784;

// exp(x) of log forward values on autodiff scalars: Stan's exponential of an
// autodiff vector takes the scalar exponential of every element, which is
// exact at the bottom of the double range.
template <typename Expr, stan::require_not_st_arithmetic<Expr>* = nullptr>
auto exp_of_log_values(const Expr& x) {
  return stan::math::exp(x);
}

// exp(x) of log forward values on double: Eigen's vectorised exponential,
// with every element below its clamp taken from the scalar exponential, so
// that an impossible state (-Inf) has probability 0 wherever it stands in the
// vector, and a value below the clamp gets its subnormal or 0. Elements inside
// the clamp keep the vectorised result, bit for bit.
template <typename Expr, stan::require_st_arithmetic<Expr>* = nullptr>
Eigen::VectorXd exp_of_log_values(const Expr& x) {
  const auto& v = stan::math::to_ref(x);
  Eigen::VectorXd e = stan::math::exp(v);
  for (Eigen::Index s = 0; s < v.size(); ++s) {
    if (v.coeff(s) < vectorised_exp_clamp) e.coeffRef(s) = std::exp(v.coeff(s));
  }
  return e;
}

// The member's forward values of day t before emission, left in w.moved:
// log(trans_temp * exp(logalpha_temp)), where logalpha_temp holds the member's
// log forward values of day t - 1.
//
// Nothing renormalises the log forward values, so over a long series they keep
// falling until their exponentials reach the bottom of the double range, lose
// precision and underflow, and valid data would get a log density of -Inf.
// Once even the largest of them, m, lies below `shift_below`, the values are
// shifted by m first: log(trans_temp * exp(logalpha_temp - m)) + m. m is a
// double, a constant for the derivative; it cancels exactly, so value and
// gradient are those of the unshifted formula. From that bound up the
// unshifted formula is exact and runs as it stands, so every value it computes
// there keeps its bits; so does a member whose values are all -Inf (m would be
// -Inf, and the shift would turn them into NaN).
//
// Each result is evaluated into a vector of its own, so that the vectorised
// logarithm treats every element as it does when forming any other forward
// value.
template <typename T>
void forward_step(member_step_storage<T>& w) {
  const double m = largest_finite_value(w.logalpha_temp);
  if (m < shift_below && m > stan::math::NEGATIVE_INFTY) {
    w.moved = stan::math::add(
        stan::math::log(stan::math::multiply(
            w.trans_temp,
            exp_of_log_values(stan::math::subtract(w.logalpha_temp, m)))),
        m);
  } else {
    w.moved = stan::math::log(
        stan::math::multiply(w.trans_temp, exp_of_log_values(w.logalpha_temp)));
  }
}

// The statements of one member-day's observation: which emission row each
// observation type contributes, and whether the cursor moves on.
struct observation_stmts {
  stmt day_test, member_test, missing_test, obs_row, obs_ones, obs_unobserved,
      advance;
};

constexpr observation_stmts day1_observation{
    stmt::day1_day_test,    stmt::day1_member_test,
    stmt::day1_missing_test, stmt::day1_obs_row,
    stmt::day1_obs_ones,    stmt::day1_obs_unobserved,
    stmt::day1_advance};
constexpr observation_stmts later_observation{
    stmt::day_test,     stmt::member_test, stmt::missing_test,
    stmt::obs_row,      stmt::obs_ones,    stmt::obs_unobserved,
    stmt::advance};

// Emission probabilities of member i on day t, one row per observation type
// (all ones when the member-day has no observation), and the cursor moved on
// past a used row. Only the row under the cursor can match, so the rows are
// read in one pass in the order the member-days are visited.
inline void observe(stmt& at, const observation_stmts& st, int i, int t,
                    int& obs_row, int last_row, const int_array_2d& y_hh,
                    const int_array& part_id_hh, const int_array& t_day_hh,
                    int n_obs_type, int n_states,
                    const std::vector<Eigen::MatrixXd>& obs_prob, Eigen::MatrixXd& obs) {
  bool observed = false;
  at = st.day_test;
  if (stan::model::rvalue(t_day_hh, "t_day_hh", index_uni(obs_row)) == t) {
    at = st.member_test;
    if (stan::model::rvalue(part_id_hh, "part_id_hh", index_uni(obs_row)) == i) {
      observed = true;
    }
  }
  if (observed) {
    for (int k = 1; k <= n_obs_type; ++k) {
      at = st.missing_test;
      const int category
          = stan::model::rvalue(y_hh, "y_hh", index_uni(obs_row), index_uni(k));
      if (category != -1) {
        at = st.obs_row;
        obs.row(k - 1) = emission_row(obs_prob, k, category);
      } else {
        at = st.obs_ones;
        obs.row(k - 1).setOnes();
      }
    }
    at = st.advance;
    obs_row = std::min(obs_row + 1, last_row);
  } else {
    at = st.obs_unobserved;
    obs.setOnes();
  }
}

// The rows first..last of a data array, taken into a household array declared
// with `declared` rows, as Stan's range indexing and whole-array assignment
// take them, with their checks made first: an index outside the array and,
// when `declared` is not 0, a count of rows other than `declared` are reported
// before the range's length is formed or anything is allocated.
template <typename T>
std::vector<T> household_rows(const std::vector<T>& v, const char* name, int first,
                              int last, int declared, const char* assign_text) {
  int rows = 0;
  if (first <= last) {
    // The range's indices are tested in increasing order: the first outside
    // the array is `first` itself or the one after the array's last.
    const int size = static_cast<int>(v.size());
    stan::math::check_range("array[..., ...] index", name, size, first);
    if (last > size)
      stan::math::check_range("array[..., ...] index", name, size, size + 1);
    rows = last - first + 1;
  }
  if (declared != 0)
    stan::math::check_size_match("assign array size", assign_text,
                                 static_cast<std::size_t>(declared), "right hand side",
                                 static_cast<std::size_t>(rows));
  return stan::model::rvalue(v, name, index_min_max(first, last));
}

// Adds log(obs[k]) of every observation type to the member's forward values
// of day t.
template <typename T>
void add_emissions(stmt& at, stmt emit, Eigen::Matrix<T, -1, -1>& logalpha,
                   const int_array& ref, int t, const Eigen::MatrixXd& obs) {
  for (int k = 1; k <= obs.rows(); ++k) {
    at = emit;
    stan::model::assign(
        logalpha,
        stan::math::add(
            stan::model::rvalue(logalpha, "logalpha", index_multi(ref), index_uni(t)),
            stan::math::transpose(
                stan::math::log(stan::model::rvalue(obs, "obs", index_uni(k))))),
        "assigning variable logalpha", index_multi(ref), index_uni(t));
  }
}

// Log forward values of household h: hh_size[h] * n_states rows (member i's
// state s in row (i - 1) * n_states + s) and max(hh_tmax) columns, column t
// holding day t; columns after hh_tmax[h] stay NaN. A caller that evaluates
// many households passes max(hh_tmax) in `max_days`, so that it is found once
// rather than once per household.
template <typename Loc, typename TParams, typename TMult, typename IhProb,
          typename EhProb, typename TransMat, typename MultMat, typename InitVec>
Eigen::Matrix<forward_scalar_t<TParams, TMult, IhProb, EhProb>, -1, -1> hh_forward(
    int h, const int_array& hh_size, int n_obs_type, int n_states,
    const int_array_2d& y, const int_array& part_id, const int_array& t_day,
    const int_array& obs_per_hh, const int_array& hh_start_ind,
    const int_array& hh_end_ind, const int_array& hh_tmax,
    const int_array& inf_states, int n_ih_inf_prob, int n_eh_inf_prob,
    int n_trans_fit, const int_array& param_index, const int_array_2d& trans_index,
    const int_array_2d& source_states, int n_mult_fit, const int_array& compete,
    const int_array& mult_param_index, const int_array_2d& mult_index,
    const TransMat& trans, const MultMat& transition_multiplier,
    const std::vector<TParams>& params, const std::vector<TMult>& mult_params,
    const IhProb& ih_prob, const EhProb& eh_prob,
    const std::vector<Eigen::MatrixXd>& obs_prob, const InitVec& init_probs,
    double epsilon, std::ostream* pstream, const int* max_days = nullptr) {
  using T = forward_scalar_t<TParams, TMult, IhProb, EhProb>;
  using matrix_t = Eigen::Matrix<T, -1, -1>;
  using vector_t = Eigen::Matrix<T, -1, 1>;
  stmt at = stmt::before_start;
  try {
    auto size_of = [&](int hh) {
      return stan::model::rvalue(hh_size, "hh_size", index_uni(hh));
    };
    // Set-up: the forward matrices and the household's observation rows.
    at = stmt::alpha_rows;
    stan::math::validate_non_negative_index("alpha", "hh_size[h] * n_states",
                                            size_of(h) * n_states);
    at = stmt::alpha_cols;
    const int days = max_days != nullptr ? *max_days : stan::math::max(hh_tmax);
    stan::math::validate_non_negative_index("alpha", "max(hh_tmax)", days);
    at = stmt::alpha_decl;
    matrix_t alpha = matrix_t::Constant(size_of(h) * n_states, days, T(nan_value));
    at = stmt::logalpha_rows;
    stan::math::validate_non_negative_index("logalpha", "hh_size[h] * n_states",
                                            size_of(h) * n_states);
    at = stmt::logalpha_cols;
    stan::math::validate_non_negative_index("logalpha", "max(hh_tmax)", days);
    at = stmt::logalpha_decl;
    matrix_t logalpha = matrix_t::Constant(size_of(h) * n_states, days, T(nan_value));
    const int n_rows = stan::model::rvalue(obs_per_hh, "obs_per_hh", index_uni(h));
    at = stmt::y_hh_rows;
    stan::math::validate_non_negative_index("y_hh", "obs_per_hh[h]", n_rows);
    at = stmt::y_hh_cols;
    stan::math::validate_non_negative_index("y_hh", "n_obs_type", n_obs_type);
    // The household's rows are stored where they are taken, once their count
    // is known to be obs_per_hh[h]: nothing is allocated for a count of rows
    // that the data do not hold.
    int_array_2d y_hh;
    at = stmt::part_id_hh_size;
    stan::math::validate_non_negative_index("part_id_hh", "obs_per_hh[h]", n_rows);
    int_array part_id_hh;
    at = stmt::t_day_hh_size;
    stan::math::validate_non_negative_index("t_day_hh", "obs_per_hh[h]", n_rows);
    int_array t_day_hh;
    at = stmt::obs_row_decl;
    int obs_row = int_unset;
    at = stmt::i_rows_rows;
    stan::math::validate_non_negative_index("i_rows", "hh_size[h]", size_of(h));
    at = stmt::i_rows_cols;
    stan::math::validate_non_negative_index("i_rows", "n_states", n_states);
    at = stmt::i_rows_decl;
    int_array_2d i_rows(size_of(h), int_array(n_states, int_unset));

    // Individuals are numbered household after household: member i of
    // household h is row row_offset + i of per-individual probabilities.
    int row_offset = 0;
    if constexpr (per_individual_v<IhProb>) {
      at = stmt::row_offset_test;
      if (h != 1) {
        at = stmt::row_offset_sum;
        row_offset = stan::math::sum(
            stan::model::rvalue(hh_size, "hh_size", index_min_max(1, h - 1)));
      }
    }

    const int first = stan::model::rvalue(hh_start_ind, "hh_start_ind", index_uni(h));
    const int last = stan::model::rvalue(hh_end_ind, "hh_end_ind", index_uni(h));
    at = stmt::y_hh_take;
    y_hh = household_rows(y, "y", first, last, n_rows, "assigning variable y_hh");
    at = stmt::t_day_hh_take;
    t_day_hh = household_rows(t_day, "t_day", first, last, n_rows,
                              "assigning variable t_day_hh");
    at = stmt::part_id_hh_take;
    part_id_hh = household_rows(part_id, "part_id", first, last, n_rows,
                                "assigning variable part_id_hh");
    at = stmt::obs_row_start;
    obs_row = 1;
    // The household's last row, hh_end_ind[h] - hh_start_ind[h] + 1 whenever it
    // has rows; without rows the cursor is never moved.
    const int last_row = static_cast<int>(t_day_hh.size());

    // Day 1: every member starts from init_probs.
    at = stmt::day1_loop;
    for (int i = 1; i <= size_of(h); ++i) {
      at = stmt::day1_ref_size;
      stan::math::validate_non_negative_index("ref", "n_states", n_states);
      at = stmt::day1_obs_rows;
      stan::math::validate_non_negative_index("obs", "n_obs_type", n_obs_type);
      at = stmt::day1_obs_cols;
      stan::math::validate_non_negative_index("obs", "n_states", n_states);
      at = stmt::day1_ref_set;
      const int_array ref = stan::math::linspaced_int_array(
          n_states, (i - 1) * n_states + 1, i * n_states);
      Eigen::MatrixXd obs = Eigen::MatrixXd::Constant(n_obs_type, n_states, nan_value);
      observe(at, day1_observation, i, 1, obs_row, last_row, y_hh, part_id_hh,
              t_day_hh, n_obs_type, n_states, obs_prob, obs);
      at = stmt::day1_init;
      stan::model::assign(logalpha, stan::math::log(init_probs),
                          "assigning variable logalpha", index_multi(ref),
                          index_uni(1));
      add_emissions(at, stmt::day1_emit, logalpha, ref, 1, obs);
      for (const int s : inf_states) {
        at = stmt::day1_i_rows_set;
        // Formed in 64 bits: the assignment rejects an s outside 1..n_states,
        // for which the row number need not be an int.
        const auto row = static_cast<int>(std::int64_t(i - 1) * n_states + s);
        stan::model::assign(i_rows, row, "assigning variable i_rows", index_uni(i),
                            index_uni(s));
      }
      at = stmt::day1_alpha;
      stan::model::assign(
          alpha,
          stan::math::softmax(stan::model::rvalue(logalpha, "logalpha",
                                                  index_multi(ref), index_uni(1))),
          "assigning variable alpha",
          index_min_max((i - 1) * n_states + 1, i * n_states), index_uni(1));
    }

    // Days 2 onwards: each member moves with its own transition matrix.
    member_step_storage<T> w(at, size_of(h), n_states, n_obs_type, inf_states,
                             source_states, static_cast<const Loc*>(nullptr), pstream);
    at = stmt::day_loop;
    // A household without members has nothing to compute on any day, however
    // many days it has.
    const int last_day
        = size_of(h) > 0 ? stan::model::rvalue(hh_tmax, "hh_tmax", index_uni(h)) : 1;
    for (int t = 2; t <= last_day; ++t) {
      at = stmt::member_loop;
      for (int i = 1; i <= size_of(h); ++i) {
        const int first_row = (i - 1) * n_states;
        at = stmt::logalpha_temp_set;
        w.logalpha_temp = logalpha.col(t - 2).segment(first_row, n_states);
        observe(at, later_observation, i, t, obs_row, last_row, y_hh, part_id_hh,
                t_day_hh, n_obs_type, n_states, obs_prob, w.obs);
        form_transition_matrix<Loc>(
            at, w, i, t, row_offset + i, alpha, n_states, trans, n_ih_inf_prob,
            n_eh_inf_prob, n_trans_fit, param_index, trans_index, source_states,
            n_mult_fit, compete, mult_param_index, mult_index, transition_multiplier,
            params, mult_params, ih_prob, eh_prob, epsilon, pstream);
        at = stmt::forward_step;
        forward_step(w);
        auto today = logalpha.col(t - 1).segment(first_row, n_states);
        today = w.moved;
        for (int k = 0; k < n_obs_type; ++k) {
          at = stmt::emit;
          w.log_obs = stan::math::log(w.obs.row(k));
          for (int s = 0; s < n_states; ++s)
            today.coeffRef(s) = today.coeff(s) + w.log_obs.coeff(s);
        }
        at = stmt::alpha_set;
        w.today = today;
        alpha.col(t - 1).segment(first_row, n_states) = stan::math::softmax(w.today);
      }
    }
    at = stmt::forward_return;
    return logalpha;
  } catch (const std::exception& e) {
    rethrow_at<Loc>(e, at);
  }
}

}  // namespace tavrin

#endif
