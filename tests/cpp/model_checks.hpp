#ifndef TAVRIN_TESTS_MODEL_CHECKS_HPP
#define TAVRIN_TESTS_MODEL_CHECKS_HPP

// Checks that apply to both models: exact error messages, the log density on
// both scalar types and its gradient, thread counts, and draws.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"

#include <stan/math.hpp>
#include <stan/io/var_context.hpp>
#include <tbb/global_control.h>

namespace tavrin_test {

// Runs `f` and returns the message of the exception of type E it throws.
template <typename E>
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception type: ") + e.what();
  }
  return "no exception";
}

inline std::string loc(int line, int from, int to) {
  return " (in 'string', line " + std::to_string(line) + ", column "
         + std::to_string(from) + " to column " + std::to_string(to) + ")";
}

inline std::string loc(int line1, int from, int line2, int to) {
  return " (in 'string', line " + std::to_string(line1) + ", column "
         + std::to_string(from) + " to line " + std::to_string(line2) + ", column "
         + std::to_string(to) + ")";
}

// Runs f with at most `threads` threads in oneTBB's default arena, the one in
// which Stan gives every worker thread its autodiff tape.
template <typename F>
void with_threads(int threads, F&& f) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  f();
}

template <typename Model>
double log_density(const Model& m, Eigen::VectorXd theta, bool propto = false) {
  return propto ? m.template log_prob<true, false>(theta, nullptr)
                : m.template log_prob<false, false>(theta, nullptr);
}

// Value and gradient of the autodiff evaluation.
template <typename Model>
double log_density_grad(const Model& m, const Eigen::VectorXd& theta,
                        Eigen::VectorXd& grad, bool propto = false) {
  Eigen::Matrix<stan::math::var, -1, 1> x = theta.cast<stan::math::var>();
  stan::math::var lp = propto ? m.template log_prob<true, false>(x, nullptr)
                              : m.template log_prob<false, false>(x, nullptr);
  lp.grad();
  grad = x.adj();
  const double value = lp.val();
  stan::math::recover_memory();
  return value;
}

// Central finite differences of the double evaluation.
template <typename Model>
Eigen::VectorXd finite_diff_grad(const Model& m, const Eigen::VectorXd& theta) {
  const double h = 1e-6;
  Eigen::VectorXd g(theta.size());
  for (int i = 0; i < theta.size(); ++i) {
    Eigen::VectorXd up = theta, down = theta;
    up(i) += h;
    down(i) -= h;
    g(i) = (log_density(m, up) - log_density(m, down)) / (2 * h);
  }
  return g;
}

// One thread and eight give the same household sum and gradient, to the last
// bit, however often they are evaluated: the households are cut into the same
// slices and their sums joined in the same order whatever the threads do.
template <typename Model>
void expect_thread_count_irrelevant(const Model& m, const Eigen::VectorXd& theta,
                                    int repeats = 1) {
  double lp1 = 0, lp1_double = 0;
  Eigen::VectorXd g1;
  with_threads(1, [&] {
    lp1 = log_density_grad(m, theta, g1);
    lp1_double = log_density(m, theta);
  });
  with_threads(8, [&] {
    for (int r = 0; r < repeats; ++r) {
      Eigen::VectorXd g8;
      EXPECT_EQ(log_density_grad(m, theta, g8), lp1) << "evaluation " << r;
      for (int i = 0; i < theta.size(); ++i) EXPECT_EQ(g8(i), g1(i)) << "parameter " << i;
      EXPECT_EQ(log_density(m, theta), lp1_double) << "evaluation " << r;
    }
  });
}

// Both write_array forms give the same draw, sized as the names say.
template <typename Model>
std::vector<double> draw(const Model& m, const Eigen::VectorXd& theta,
                         bool include_tparams, bool include_gqs) {
  boost::ecuyer1988 rng(1);
  Eigen::VectorXd th = theta, out;
  m.write_array(rng, th, out, include_tparams, include_gqs, nullptr);
  std::vector<double> tv(theta.data(), theta.data() + theta.size()), outv;
  std::vector<int> ti;
  m.write_array(rng, tv, ti, outv, include_tparams, include_gqs, nullptr);
  std::vector<std::string> names;
  m.constrained_param_names(names, include_tparams, include_gqs);
  EXPECT_EQ(names.size(), outv.size());
  EXPECT_EQ(static_cast<size_t>(out.size()), outv.size());
  for (size_t i = 0; i < outv.size(); ++i) {
    if (std::isnan(outv[i])) {
      EXPECT_TRUE(std::isnan(out(i)));
    } else {
      EXPECT_EQ(out(i), outv[i]) << names[i];
    }
  }
  return outv;
}

// The log density agrees on both scalar types and its gradient with finite
// differences; the jacobian flag and the container change nothing. The
// household sum is always joined in the same order, so equal evaluations give
// equal bits.
template <typename Model>
void expect_consistent_log_density(const Model& m, const Eigen::VectorXd& theta) {
  with_threads(1, [&] {
    Eigen::VectorXd grad;
    const double lp = log_density(m, theta);
    EXPECT_TRUE(std::isfinite(lp));
    EXPECT_NEAR(log_density_grad(m, theta, grad), lp, 1e-10 * std::abs(lp));
    const Eigen::VectorXd fd = finite_diff_grad(m, theta);
    for (int i = 0; i < theta.size(); ++i)
      EXPECT_NEAR(grad(i), fd(i), 1e-5 * (1 + std::abs(fd(i)))) << "parameter " << i;
    Eigen::VectorXd t = theta;
    const double with_jacobian = m.template log_prob<false, true>(t, nullptr);
    EXPECT_EQ(with_jacobian, lp);
    const double propto = m.template log_prob<true, false>(t, nullptr);
    const double propto_jacobian = m.template log_prob<true, true>(t, nullptr);
    EXPECT_EQ(propto_jacobian, propto);
    std::vector<double> tv(theta.data(), theta.data() + theta.size());
    std::vector<int> ti;
    const double from_std_vector = m.template log_prob<false, false>(tv, ti, nullptr);
    EXPECT_EQ(from_std_vector, lp);
  });
}

// A data list that builds but whose evaluation fails inside a household.
struct evaluation_failure {
  const char* what;
  std::function<void(data_list&)> change;
  bool out_of_range;    // std::out_of_range, else std::invalid_argument
  std::string message;  // with the location inside hh_forward
};

// The fixture's extreme observation rows and what each raises: `take` is the
// location of the statement that takes a household's rows of y, `first_day`
// that of the observation test of day 1.
inline std::vector<evaluation_failure> extreme_row_failures(const std::string& take,
                                                            const std::string& first_day) {
  using extreme::int_max;
  const std::string range = "array[..., ...] index: accessing element out of range. index ";
  const std::string of_y = " out of range; expecting index to be between 1 and 15";
  return {
      {"rows from the smallest to the largest int", extreme::rows_from_int_min_to_int_max,
       true, range + "-2147483648" + of_y + take},
      {"rows from 0 to the largest int",
       [](data_list& d) {
         d.ints("hh_start_ind", std::vector<int>{1, 7, 0})
             .ints("hh_end_ind", std::vector<int>{6, 13, int_max});
       },
       true, range + "0" + of_y + take},
      {"rows from 14 to the largest int",
       [](data_list& d) { d.ints("hh_end_ind", std::vector<int>{6, 13, int_max}); }, true,
       range + "16" + of_y + take},
      {"no rows, the last one the smallest int", extreme::rows_ending_at_int_min, true,
       "array[uni, ...] index: accessing element out of range. index 1 out of range; "
       "container is empty and cannot be indexed" + first_day},
      {"2^30 rows declared where there are 2", extreme::rows_declared_by_the_billion, false,
       "assign array size: assigning variable y_hh (1073741824) and right hand side (2) "
       "must match in size" + take}};
}

// Each change of `data` builds; the log density then fails with the message
// under three "Exception: " and the locations of the household sum
// (`household_locations`), and the draw writer fails with the same message.
template <typename Model>
void expect_evaluation_failures(const data_list& data, const Eigen::VectorXd& theta,
                                const std::vector<evaluation_failure>& cases,
                                const std::string& household_locations) {
  for (const evaluation_failure& c : cases) {
    data_list d = data;
    c.change(d);
    const Model m(d, 0, nullptr);
    auto error = [&](const std::function<void()>& f) {
      return c.out_of_range ? error_of<std::out_of_range>(f)
                            : error_of<std::invalid_argument>(f);
    };
    EXPECT_EQ(error([&] { log_density(m, theta); }),
              "Exception: Exception: Exception: " + c.message + household_locations)
        << c.what;
    const std::string drawn = error([&] { draw(m, theta, false, true); });
    EXPECT_NE(drawn.find(c.message), std::string::npos) << c.what << ": " << drawn;
  }
}

// The long series of tavrin_test::long_series(days) at theta: the log
// density is days * log(0.1) plus the normal(mean[i], 3) priors (a NaN mean
// marks a parameter without a prior) on both scalar types, its gradient is the
// priors' slope alone, and the draw holds the same household log-likelihood
// and finite log forward values on every day.
template <typename Model>
void expect_long_series_exact(const Model& m, int days, const Eigen::VectorXd& theta,
                              const std::vector<double>& mean) {
  const double llik = days * std::log(0.1);
  double prior = 0;
  Eigen::VectorXd slope = Eigen::VectorXd::Zero(theta.size());
  for (int i = 0; i < theta.size(); ++i) {
    if (std::isnan(mean[i])) continue;
    prior += stan::math::normal_lpdf(theta(i), mean[i], 3.0);
    slope(i) = -(theta(i) - mean[i]) / 9;
  }
  const double expected = llik + prior;
  with_threads(1, [&] {
    EXPECT_NEAR(log_density(m, theta), expected, 1e-9 * std::abs(expected));
    Eigen::VectorXd grad;
    EXPECT_NEAR(log_density_grad(m, theta, grad), expected, 1e-9 * std::abs(expected));
    for (int i = 0; i < theta.size(); ++i)
      EXPECT_NEAR(grad(i), slope(i), 1e-9) << "parameter " << i;
    // Parameters, llik_final, then logalpha column by column (3 states).
    const std::vector<double> out = draw(m, theta, false, true);
    const size_t first = theta.size() + 1;
    ASSERT_EQ(out.size(), first + 3 * days);
    EXPECT_NEAR(out[first - 1], llik, 1e-9 * std::abs(llik));
    for (size_t k = first; k < out.size(); ++k)
      ASSERT_TRUE(std::isfinite(out[k])) << "logalpha value " << k - first;
    const size_t last_day = first + 3 * (days - 1);
    EXPECT_NEAR(stan::math::log_sum_exp(std::vector<double>(out.begin() + last_day,
                                                            out.end())),
                llik, 1e-9 * std::abs(llik));
  });
}

// An impossible state has probability exactly 0: in a study whose
// susceptible state is impossible, every member's log forward value of that
// state is -Inf on every day of its household, wherever it stands in the
// vectors of the forward step, while the other states' values and the log
// density stay finite, equal on both scalar types. When a positive result is
// impossible too, no household holding one gets a finite log-likelihood, and
// neither scalar type a finite log density. (A day on which every state is
// impossible has no state probabilities, softmax of -Inf alone, so the
// values that follow are NaN.)
template <typename Model>
void expect_impossible_states_exact(const data_list& study, const Eigen::VectorXd& theta) {
  with_threads(1, [&] {
    data_list d = study;
    impossible_susceptible(d);
    const Model m(d, 0, nullptr);
    Eigen::VectorXd grad;
    const double lp = log_density(m, theta);
    ASSERT_TRUE(std::isfinite(lp));
    EXPECT_NEAR(log_density_grad(m, theta, grad), lp, 1e-12 * std::abs(lp));
    // Parameters, llik_final, then logalpha column by column.
    const std::vector<int> hh_size = d.vals_i("hh_size");
    const std::vector<int> hh_tmax = d.vals_i("hh_tmax");
    const size_t n_hh = hh_size.size();
    size_t rows = 0;
    for (const int size : hh_size) rows += 3 * size;
    const std::vector<double> out = draw(m, theta, false, true);
    const size_t first = theta.size() + n_hh;
    for (size_t h = 0, row = 0; h < n_hh; row += 3 * hh_size[h], ++h) {
      EXPECT_TRUE(std::isfinite(out[theta.size() + h])) << "llik_final " << h + 1;
      for (int r = 0; r < 3 * hh_size[h]; ++r) {
        for (int t = 0; t < hh_tmax[h]; ++t) {
          const double value = out[first + t * rows + row + r];
          if (r % 3 == 0) {
            EXPECT_EQ(value, stan::math::NEGATIVE_INFTY)
                << "household " << h + 1 << ", row " << r + 1 << ", day " << t + 1;
          } else {
            EXPECT_TRUE(std::isfinite(value))
                << "household " << h + 1 << ", row " << r + 1 << ", day " << t + 1;
          }
        }
      }
    }

    impossible_positive(d);
    const Model impossible(d, 0, nullptr);
    EXPECT_FALSE(std::isfinite(log_density(impossible, theta)));
    EXPECT_FALSE(std::isfinite(log_density_grad(impossible, theta, grad)));
    const std::vector<double> llik = draw(impossible, theta, false, true);
    const std::vector<int> y = d.vals_i("y");
    const std::vector<int> start = d.vals_i("hh_start_ind");
    const std::vector<int> end = d.vals_i("hh_end_ind");
    for (size_t h = 0; h < n_hh; ++h) {
      bool positive = false;
      for (int row = start[h]; row <= end[h]; ++row) positive = positive || y[row - 1] == 2;
      const double value = llik[theta.size() + h];
      EXPECT_EQ(std::isfinite(value), !positive) << "llik_final " << h + 1;
    }
  });
}

}  // namespace tavrin_test

#endif
