#ifndef TAVRIN_TESTS_MODEL_CHECKS_HPP
#define TAVRIN_TESTS_MODEL_CHECKS_HPP

// Checks that apply to both models: exact error messages, the log density on
// both scalar types and its gradient, thread counts, and draws.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <stan/math.hpp>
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

// One thread and eight give the same household sum and gradient.
template <typename Model>
void expect_thread_count_irrelevant(const Model& m, const Eigen::VectorXd& theta) {
  double lp1 = 0, lp8 = 0;
  Eigen::VectorXd g1, g8;
  with_threads(1, [&] { lp1 = log_density_grad(m, theta, g1); });
  with_threads(8, [&] { lp8 = log_density_grad(m, theta, g8); });
  EXPECT_NEAR(lp1, lp8, 1e-10 * std::abs(lp1));
  for (int i = 0; i < theta.size(); ++i) EXPECT_NEAR(g1(i), g8(i), 1e-9);
  with_threads(1, [&] { lp1 = log_density(m, theta); });
  with_threads(8, [&] { lp8 = log_density(m, theta); });
  EXPECT_NEAR(lp1, lp8, 1e-10 * std::abs(lp1));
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
// differences; the jacobian flag and the container change nothing. On one
// thread the household sum is always added in the same order, so equal
// evaluations give equal bits.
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

}  // namespace tavrin_test

#endif
