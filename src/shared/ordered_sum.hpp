#ifndef TAVRIN_SHARED_ORDERED_SUM_HPP
#define TAVRIN_SHARED_ORDERED_SUM_HPP

// The household sum of the log density, computed on oneTBB's worker threads
// and added in household order, so that its value and gradient do not depend
// on how the threads happen to share the work.
//
// Stan's reduce_sum with automatic partitioning adds the slices' sums in the
// order in which the threads finish and steal work, so the last bits of the
// log density and its gradient change from one evaluation to the next, and a
// sampler run from the same seed does not repeat itself. Here every household
// is evaluated on its own, as reduce_sum evaluates a slice (the functor called
// with a one-household slice; with autodiff scalars on a nested stack over
// copies of the shared arguments), and the households' values and partial
// derivatives are then added one household after the other, from 0, in
// household order. That is exactly what reduce_sum computes on one thread,
// where oneTBB hands it the households one at a time and in order, so on one
// thread the bits are those of reduce_sum, and on any number of threads they
// are the same.

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <stan/math/rev.hpp>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace tavrin {

// Runs body(state, i) for i = 0 .. n - 1 on oneTBB's worker threads, each
// thread with a State of its own made by make_state(). When some body(i)
// throws, the households after the first that failed are skipped, and the
// exception of the smallest failing i reaches the caller, however the work was
// shared.
template <typename MakeState, typename Body>
void for_each_household(std::size_t n, MakeState make_state, Body body) {
  std::vector<std::exception_ptr> errors(n);
  std::atomic<std::size_t> first_failure{n};
  tbb::enumerable_thread_specific<decltype(make_state())> states(make_state);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        auto& state = states.local();
                        for (std::size_t i = r.begin(); i < r.end(); ++i) {
                          if (i > first_failure.load()) return;
                          try {
                            body(state, i);
                          } catch (...) {
                            errors[i] = std::current_exception();
                            std::size_t seen = first_failure.load();
                            while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
                            }
                          }
                        }
                      });
  });
  if (first_failure.load() < n) std::rethrow_exception(errors[first_failure.load()]);
}

// What the households wrote to their message streams, taken after each
// household so that it can be handed on in household order.
struct household_messages {
  std::stringstream stream;
  std::vector<std::string>* texts;

  void take(std::size_t i) {
    if (stream.tellp() <= 0) return;
    (*texts)[i] = stream.str();
    stream.str("");
  }
};

inline void append_messages(std::ostream* msgs, const std::vector<std::string>& texts) {
  if (msgs == nullptr) return;
  for (const std::string& text : texts) *msgs << text;
}

// The sum over the households of `slice` of F(one-household slice, i, i, ...)
// on double: the values added in order, from 0.
template <typename F, typename... Args,
          stan::require_all_not_st_var<Args...>* = nullptr>
double ordered_reduce_sum(const std::vector<int>& slice, std::ostream* msgs,
                          const Args&... args) {
  const std::size_t n = slice.size();
  std::vector<double> values(n, 0.0);
  std::vector<std::string> texts(n);
  for_each_household(
      n, [&] { return std::make_unique<household_messages>(household_messages{{}, &texts}); },
      [&](auto& out, std::size_t i) {
        const std::vector<int> one{slice[i]};
        values[i] = F()(one, static_cast<int>(i), static_cast<int>(i), &out->stream, args...);
        out->take(i);
      });
  double sum = 0.0;
  for (const double value : values) sum += value;
  append_messages(msgs, texts);
  return sum;
}

// A thread's copies of the shared arguments, on a stack of their own, as
// reduce_sum keeps them: each household's partial derivatives collect in them.
template <typename... Args>
struct shared_argument_copies {
  using copies_t = std::tuple<decltype(stan::math::deep_copy_vars(std::declval<const Args&>()))...>;
  stan::math::ScopedChainableStack stack;
  std::unique_ptr<copies_t> copies;
  household_messages messages;
  std::vector<double> adjoints;  // one household's, all zero between households
};

// The sum over the households of `slice` of F(one-household slice, i, i, ...)
// with autodiff scalars. Each household is evaluated on a nested stack over
// the thread's copies of the shared arguments and differentiated there; its
// value, and the partial derivatives it gives each shared autodiff variable,
// are then added household after household, from 0. The result is one
// autodiff variable whose partial derivatives are those sums.
template <typename F, typename... Args,
          stan::require_any_st_var<Args...>* = nullptr>
stan::math::var ordered_reduce_sum(const std::vector<int>& slice, std::ostream* msgs,
                                   const Args&... args) {
  using stan::math::var;
  const std::size_t n = slice.size();
  if (n == 0) return var(0.0);
  const std::size_t n_shared = stan::math::count_vars(args...);
  std::vector<double> values(n, 0.0);
  // Household i's partial derivatives that are not 0, as (variable, value):
  // adding 0 changes no sum that starts from 0, so they are left out.
  std::vector<std::vector<std::pair<std::size_t, double>>> partials(n);
  std::vector<std::string> texts(n);
  using state_t = shared_argument_copies<Args...>;
  for_each_household(
      n,
      [&] {
        auto state = std::make_unique<state_t>();
        state->messages.texts = &texts;
        state->adjoints.assign(n_shared, 0.0);
        return state;
      },
      [&](auto& state, std::size_t i) {
        if (!state->copies) {
          state->stack.execute([&] {
            state->copies = std::make_unique<typename state_t::copies_t>(
                stan::math::deep_copy_vars(args)...);
          });
        } else {
          state->stack.execute([] { stan::math::set_zero_all_adjoints(); });
        }
        const stan::math::nested_rev_autodiff nest;
        const std::vector<int> one{slice[i]};
        var value = stan::math::apply(
            [&](auto&&... copies) {
              return F()(one, static_cast<int>(i), static_cast<int>(i),
                         &state->messages.stream, copies...);
            },
            *state->copies);
        value.grad();
        values[i] = value.val();
        double* adjoints = state->adjoints.data();
        stan::math::apply(
            [&](auto&&... copies) { stan::math::accumulate_adjoints(adjoints, copies...); },
            *state->copies);
        for (std::size_t k = 0; k < n_shared; ++k) {
          if (adjoints[k] != 0.0) partials[i].emplace_back(k, adjoints[k]);
          adjoints[k] = 0.0;
        }
        state->messages.take(i);
      });

  double sum = 0.0;
  for (const double value : values) sum += value;
  Eigen::VectorXd gradient = Eigen::VectorXd::Zero(n_shared);
  for (const auto& household : partials)
    for (const auto& [k, partial] : household) gradient.coeffRef(k) += partial;
  append_messages(msgs, texts);

  auto& memory = stan::math::ChainableStack::instance_->memalloc_;
  stan::math::vari** varis = memory.alloc_array<stan::math::vari*>(n_shared);
  double* gradients = memory.alloc_array<double>(n_shared);
  stan::math::save_varis(varis, args...);
  for (std::size_t k = 0; k < n_shared; ++k) gradients[k] = gradient.coeff(k);
  return var(new stan::math::precomputed_gradients_vari(sum, n_shared, varis, gradients));
}

}  // namespace tavrin

#endif
