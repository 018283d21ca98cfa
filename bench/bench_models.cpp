// Throughput of both household models: log density evaluations per second on
// double and gradient evaluations per second on the autodiff scalar, for
// synthetic studies of several sizes, with several thread counts.
//
//   bench_models [--sizes 50,200,1000] [--threads 1,2,4,8]
//                [--models hmm,hmm_cov] [--min-time 0.5]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <stan/math.hpp>
#include <tbb/global_control.h>

#include "fixture.hpp"
#include "models/hmm/model_hmm.hpp"
#include "models/hmm_cov/model_hmm_cov.hpp"

namespace {

using tavrin_test::data_list;

// Defaults apply when a flag is absent; each list flag replaces its whole list rather than adding
// to it.
struct options {
  std::vector<int> sizes{50, 200, 1000};
  std::vector<int> threads{1, 2, 4, 8};
  std::vector<std::string> models{"hmm", "hmm_cov"};
  // A value of zero or below still times at least three calls, because rate also requires three
  // evaluations.
  double min_time = 0.5;
};

// Splits on commas and drops empty items, so "50,,200," yields 50 and 200, and an empty value
// yields an empty list, so the loops in main run no study.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

std::vector<int> split_ints(const std::string& s) {
  std::vector<int> out;
  for (const auto& item : split(s)) {
    // std::stoi throws when no leading integer is present and otherwise reads only the leading
    // digits, so "8x" gives 8; any exception reaches main, which then exits with status 2.
    const int v = std::stoi(item);
    if (v <= 0) throw std::invalid_argument("expected positive integers: " + s);
    out.push_back(v);
  }
  return out;
}

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Help is recognised only where a flag is expected; it prints usage and exits with status 0
    // before any later argument is looked at.
    if (arg == "-h" || arg == "--help") {
      std::printf(
          "usage: %s [--sizes 50,200,1000] [--threads 1,2,4,8] "
          "[--models hmm,hmm_cov] [--min-time 0.5]\n",
          argv[0]);
      std::exit(0);
    }
    // Every other flag takes the next argument as its value, so a flag in last position is an
    // error.
    if (i + 1 >= argc) throw std::invalid_argument("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--sizes") {
      o.sizes = split_ints(value);
    } else if (arg == "--threads") {
      o.threads = split_ints(value);
    } else if (arg == "--models") {
      // Names are checked here because main sends every name other than hmm to the covariate
      // model.
      o.models = split(value);
      for (const auto& m : o.models)
        if (m != "hmm" && m != "hmm_cov")
          throw std::invalid_argument("unknown model " + m + " (hmm or hmm_cov)");
    } else if (arg == "--min-time") {
      o.min_time = std::stod(value);
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  return o;
}

// Runs f with at most `threads` threads in oneTBB's default arena, the arena in
// which Stan gives every worker thread its autodiff tape (rstan limits its
// threads the same way).
template <typename F>
void with_threads(int threads, F&& f) {
  // The limit applies only while `limit` is alive, which is for the duration of f.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  f();
}

template <typename Model>
double log_density(const Model& m, const Eigen::VectorXd& theta) {
  Eigen::VectorXd t = theta;
  // The template flags ask for the density up to constants, with the Jacobian of the transforms
  // included.
  return m.template log_prob<true, true>(t, nullptr);
}

template <typename Model>
double log_density_grad(const Model& m, const Eigen::VectorXd& theta,
                        Eigen::VectorXd& grad) {
  // Each element becomes an autodiff variable on the calling thread's tape; lp.grad() then fills
  // in their adjoints.
  Eigen::Matrix<stan::math::var, -1, 1> x = theta.cast<stan::math::var>();
  stan::math::var lp = m.template log_prob<true, true>(x, nullptr);
  lp.grad();
  grad = x.adj();
  // The value is read before recover_memory releases the tape that lp lives on; recovering after
  // every call keeps the tape from growing across timed evaluations.
  const double value = lp.val();
  stan::math::recover_memory();
  return value;
}

// Evaluations per second of `f`, run for at least `min_time` seconds and at
// least three times, after one untimed warm-up call.
double rate(const std::function<void()>& f, double min_time) {
  using clock = std::chrono::steady_clock;
  // The untimed first call absorbs one-off setup costs such as tape allocation.
  f();
  long evals = 0;
  const auto t0 = clock::now();
  double elapsed = 0;
  do {
    f();
    ++evals;
    elapsed = std::chrono::duration<double>(clock::now() - t0).count();
  } while (elapsed < min_time || evals < 3);
  return evals / elapsed;
}

// Each timed result is written here so the compiler cannot discard calls whose results would
// otherwise go unused.
volatile double sink = 0;  // keeps the timed results alive

// One entry of the closing report per model and size: the densities under 1 and 8 threads, the
// 1-thread gradient, and the largest absolute gradient difference between the two thread counts.
struct checksum {
  std::string model;
  int households;
  int n_obs;
  double lp1, lp8;
  Eigen::VectorXd grad1;
  double max_grad_diff;
};

template <typename Model>
checksum run_model(const std::string& name, int households, const data_list& d,
                   const Eigen::VectorXd& theta, const options& o) {
  Model model(d);
  // A wrong theta length is reported as an error here, which makes main exit with status 1.
  if (model.num_params_r() != static_cast<size_t>(theta.size()))
    throw std::runtime_error(name + ": num_params_r() is "
                             + std::to_string(model.num_params_r()) + ", expected "
                             + std::to_string(theta.size()));

  // Only the first element of n_obs is used, and only for the rows column of the table.
  checksum c{name, households, static_cast<int>(d.vals_i("n_obs")[0]), 0, 0, {}, 0};
  {
    Eigen::VectorXd g8;
    // Both checks run before any timing, and 8 threads are used even when --threads leaves 8 out
    // or the machine has fewer cores.
    with_threads(1, [&] {
      c.lp1 = log_density(model, theta);
      log_density_grad(model, theta, c.grad1);
    });
    with_threads(8, [&] {
      c.lp8 = log_density(model, theta);
      log_density_grad(model, theta, g8);
    });
    c.max_grad_diff = (c.grad1 - g8).cwiseAbs().maxCoeff();
  }

  // One table row per thread count, with both rates measured under the same limit.
  for (const int n : o.threads) {
    double lp_rate = 0, grad_rate = 0;
    with_threads(n, [&] {
      lp_rate = rate([&] { sink = log_density(model, theta); }, o.min_time);
      Eigen::VectorXd grad;
      grad_rate = rate(
          [&] {
            sink = log_density_grad(model, theta, grad);
            // Reading grad(0) through the sink also keeps the gradient itself observable, not only
            // the value.
            sink = grad(0);
          },
          o.min_time);
    });
    std::printf("%-8s %10d %8d %8d %16.1f %16.1f\n", name.c_str(), households,
                c.n_obs, n, lp_rate, grad_rate);
    // Each row is flushed as soon as it is finished, so the table shows progress during long runs.
    std::fflush(stdout);
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  try {
    o = parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_models: %s\n", e.what());
    return 2;
  }

  std::printf("hardware concurrency: %u\n", std::thread::hardware_concurrency());
  std::printf("minimum time per measurement: %.2f s\n\n", o.min_time);
  std::printf("%-8s %10s %8s %8s %16s %16s\n", "model", "households", "rows",
              "threads", "log density/s", "gradient/s");

  Eigen::VectorXd theta_hmm(3);
  theta_hmm << -2, -4.5, -2.7;  // logit_params, beta0_eh, beta0_ih
  Eigen::VectorXd theta_cov(6);
  // logit_params, beta_eh[1:2], beta_ih[1], beta0_ih, beta0_eh
  theta_cov << -2, -0.3, 0.7, 0.5, -2.7, -4.5;

  std::vector<checksum> sums;
  try {
    for (const auto& model : o.models) {
      for (const int n_hh : o.sizes) {
        // Each size gets its own reproducible study, and both models see the same seed at the same
        // size.
        const unsigned seed = 20240611u + static_cast<unsigned>(n_hh);
        if (model == "hmm") {
          sums.push_back(run_model<model_hmm_namespace::model_hmm>(
              model, n_hh, tavrin_test::simulated_sir_study(n_hh, false, seed), theta_hmm, o));
        } else {
          sums.push_back(run_model<model_hmm_cov_namespace::model_hmm_cov>(
              model, n_hh, tavrin_test::simulated_sir_study(n_hh, true, seed), theta_cov, o));
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_models: %s\n", e.what());
    return 1;
  }

  std::printf("\nchecksums: log density at theta with 1 and 8 threads\n");
  // Only the densities decide the exit status; the gradient difference is printed but not tested.
  bool agree = true;
  for (const auto& c : sums) {
    // The floor of 1 keeps small densities from inflating the ratio: lp1 -1000 and lp8
    // -1000.0000001 give 1e-10, which passes.
    const double rel = std::abs(c.lp1 - c.lp8) / std::max(1.0, std::abs(c.lp1));
    agree = agree && rel <= 1e-9;
    std::printf("%-8s %5d households: lp(1) = %.17g  lp(8) = %.17g  rel diff %.1e\n",
                c.model.c_str(), c.households, c.lp1, c.lp8, rel);
    std::printf("%-8s %5d households: gradient(1) =", c.model.c_str(), c.households);
    for (int i = 0; i < c.grad1.size(); ++i) std::printf(" %.17g", c.grad1(i));
    std::printf("  (max |diff| vs 8 threads %.1e)\n", c.max_grad_diff);
  }
  if (!agree) {
    std::printf("WARNING: 1 and 8 threads disagree by more than 1e-9 relative\n");
    return 1;
  }
  return 0;
}
