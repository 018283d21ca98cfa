#ifndef TAVRIN_HOUSEHOLD_FUNCTIONS_HPP
#define TAVRIN_HOUSEHOLD_FUNCTIONS_HPP

// The small matrix functions of the daily transition matrix. Each catches what
// escapes one of its statements and rethrows it with that statement's location,
// so that a caller sees the function's location first and then its own.

#include <limits>
#include <ostream>
#include <vector>

#include <stan/model/model_header.hpp>

#include "locations.hpp"

namespace tavrin {

using stan::model::index_omni;
using stan::model::index_uni;

// 1 minus the sum of column k of m over every row other than k: the probability
// of staying in state k when the other entries of column k are the exits.
template <typename Loc, typename Mat,
          stan::require_eigen_matrix_dynamic_t<Mat>* = nullptr>
stan::value_type_t<Mat> remain_prob(const Mat& m, int k,
                                    std::ostream* /*pstream*/) {
  using T = stan::value_type_t<Mat>;
  stmt at = stmt::before_start;
  try {
    at = stmt::remain_result_set;
    T out = 1;
    at = stmt::remain_loop;
    for (int i = 1; i <= m.rows(); ++i) {
      if (i != k) {
        at = stmt::remain_subtract;
        out = out - stan::model::rvalue(m, "m", index_uni(i), index_uni(k));
      }
    }
    at = stmt::remain_return;
    return out;
  } catch (const std::exception& e) {
    rethrow_at<Loc>(e, at);
  }
}

// 1 when x occurs in pos_var, else 0.
template <typename Loc>
int is_in(int x, const std::vector<int>& pos_var, std::ostream* /*pstream*/) {
  stmt at = stmt::before_start;
  try {
    const int n = static_cast<int>(pos_var.size());
    at = stmt::is_in_size;
    stan::math::validate_non_negative_index("all_matches", "size(pos_var)", n);
    at = stmt::is_in_match;
    for (int i = 1; i <= n; ++i) {
      if (stan::model::rvalue(pos_var, "pos_var", index_uni(i)) == x) return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    rethrow_at<Loc>(e, at);
  }
}

// Divides every column of m by its sum, in place.
template <typename Mat>
void normalise_columns_in_place(Mat& m) {
  for (int j = 0; j < m.cols(); ++j)
    m.col(j) = stan::math::divide(m.col(j), stan::math::sum(m.col(j)));
}

// Replaces every entry of m exactly equal to 0 by val, in place.
template <typename Mat>
void replace_zeros_in_place(Mat& m, double val) {
  for (int j = 0; j < m.cols(); ++j)
    for (int i = 0; i < m.rows(); ++i)
      if (m.coeff(i, j) == 0) m.coeffRef(i, j) = val;
}

// m with every column divided by its sum.
template <typename Loc, typename Mat,
          stan::require_eigen_matrix_dynamic_t<Mat>* = nullptr>
Eigen::Matrix<stan::value_type_t<Mat>, -1, -1> normalise_columns(
    const Mat& m, std::ostream* /*pstream*/) {
  using T = stan::value_type_t<Mat>;
  stmt at = stmt::before_start;
  try {
    at = stmt::norm_rows;
    stan::math::validate_non_negative_index("out", "rows(m)", m.rows());
    at = stmt::norm_cols;
    stan::math::validate_non_negative_index("out", "cols(m)", m.cols());
    at = stmt::norm_decl;
    Eigen::Matrix<T, -1, -1> out = Eigen::Matrix<T, -1, -1>::Constant(
        m.rows(), m.cols(), std::numeric_limits<double>::quiet_NaN());
    at = stmt::norm_column;
    out = m;
    normalise_columns_in_place(out);
    at = stmt::norm_return;
    return out;
  } catch (const std::exception& e) {
    rethrow_at<Loc>(e, at);
  }
}

// A copy of m in which every entry exactly equal to 0 is replaced by val.
template <typename Loc, typename Mat,
          stan::require_eigen_matrix_dynamic_t<Mat>* = nullptr>
Eigen::Matrix<stan::value_type_t<Mat>, -1, -1> replace_zeros(
    const Mat& m, double val, std::ostream* /*pstream*/) {
  using T = stan::value_type_t<Mat>;
  stmt at = stmt::before_start;
  try {
    at = stmt::zeros_rows;
    stan::math::validate_non_negative_index("out", "rows(m)", m.rows());
    at = stmt::zeros_cols;
    stan::math::validate_non_negative_index("out", "cols(m)", m.cols());
    at = stmt::zeros_copy;
    Eigen::Matrix<T, -1, -1> out = m;
    at = stmt::zeros_set;
    replace_zeros_in_place(out, val);
    at = stmt::zeros_return;
    return out;
  } catch (const std::exception& e) {
    rethrow_at<Loc>(e, at);
  }
}

}  // namespace tavrin

#endif
