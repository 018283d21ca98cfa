#ifndef TAVRIN_TESTS_FIXTURE_HPP
#define TAVRIN_TESTS_FIXTURE_HPP

// Test data lists: a variable context filled field by field, and a small
// susceptible-infectious-recovered household study to start from.

#include <algorithm>
#include <limits>
#include <random>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <stan/io/validate_dims.hpp>
#include <stan/io/var_context.hpp>

namespace tavrin_test {

// A data list as rstan's list context presents it: integer fields answer
// contains_r too, and vals_r converts them.
class data_list : public stan::io::var_context {
 public:
  data_list& ints(const std::string& name, std::vector<int> v,
                  std::vector<size_t> dims) {
    reals_.erase(name);
    ints_[name] = {std::move(v), std::move(dims)};
    return *this;
  }
  data_list& ints(const std::string& name, int v) { return ints(name, {v}, {}); }
  data_list& ints(const std::string& name, std::vector<int> v) {
    const size_t n = v.size();
    return ints(name, std::move(v), {n});
  }
  data_list& reals(const std::string& name, std::vector<double> v,
                   std::vector<size_t> dims) {
    ints_.erase(name);
    reals_[name] = {std::move(v), std::move(dims)};
    return *this;
  }
  data_list& reals(const std::string& name, double v) { return reals(name, {v}, {}); }
  data_list& reals(const std::string& name, std::vector<double> v) {
    const size_t n = v.size();
    return reals(name, std::move(v), {n});
  }
  data_list& erase(const std::string& name) {
    ints_.erase(name);
    reals_.erase(name);
    return *this;
  }

  bool contains_r(const std::string& name) const override {
    return reals_.count(name) || ints_.count(name);
  }
  std::vector<double> vals_r(const std::string& name) const override {
    if (auto it = reals_.find(name); it != reals_.end()) return it->second.first;
    if (auto it = ints_.find(name); it != ints_.end())
      return {it->second.first.begin(), it->second.first.end()};
    return {};
  }
  std::vector<std::complex<double>> vals_c(const std::string&) const override {
    return {};
  }
  std::vector<size_t> dims_r(const std::string& name) const override {
    if (auto it = reals_.find(name); it != reals_.end()) return it->second.second;
    if (auto it = ints_.find(name); it != ints_.end()) return it->second.second;
    return {};
  }
  bool contains_i(const std::string& name) const override { return ints_.count(name); }
  std::vector<int> vals_i(const std::string& name) const override {
    auto it = ints_.find(name);
    return it == ints_.end() ? std::vector<int>{} : it->second.first;
  }
  std::vector<size_t> dims_i(const std::string& name) const override {
    auto it = ints_.find(name);
    return it == ints_.end() ? std::vector<size_t>{} : it->second.second;
  }
  void names_r(std::vector<std::string>& names) const override {
    names.clear();
    for (const auto& kv : reals_) names.push_back(kv.first);
  }
  void names_i(std::vector<std::string>& names) const override {
    names.clear();
    for (const auto& kv : ints_) names.push_back(kv.first);
  }
  void validate_dims(const std::string& stage, const std::string& name,
                     const std::string& base_type,
                     const std::vector<size_t>& dims) const override {
    stan::io::validate_dims(*this, stage, name, base_type, dims);
  }

 private:
  std::map<std::string, std::pair<std::vector<double>, std::vector<size_t>>> reals_;
  std::map<std::string, std::pair<std::vector<int>, std::vector<size_t>>> ints_;
};

// The design of a susceptible-infectious-recovered model: states 1 to 3, the
// two fitted transitions (S->I driven by state 2, I->R with parameter 1) and
// no multipliers.
inline data_list& sir_design(data_list& d) {
  // Template [to, from]: the two fitted cells (S->I, I->R) start at 0, R stays.
  d.ints("n_states", 3)
      .reals("trans", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {3, 3})
      .ints("n_inf_states", 1)
      .ints("inf_states", std::vector<int>{2})
      .ints("n_trans_fit", 2)
      .ints("param_index", std::vector<int>{1, 1})
      .ints("trans_index", {2, 3, 1, 2}, {2, 2})
      .ints("source_states", {0, 0, 1, 0, 0, 0}, {2, 3})
      .ints("n_params", 1)
      .ints("compete", std::vector<int>{0, 0, 0})
      .reals("transition_multiplier", std::vector<double>(9, 1.0), {3, 3})
      .ints("n_mult_fit", 0)
      .ints("n_mult_params", 0)
      .ints("mult_param_index", std::vector<int>{})
      .ints("mult_index", {}, {0, 2});
  return d;
}

// One household of a study: its size, its last day and its observation rows,
// each {day, member, result}, sorted by day, then member.
struct household {
  int size;
  int tmax;
  std::vector<std::vector<int>> rows;
};

// The SIR design with these households, one test result (negative 1,
// positive 2, missing -1) as observation, and save_llik set.
inline data_list sir_study(const std::vector<household>& households, int save_states) {
  data_list d;
  sir_design(d);
  std::vector<int> hh_size, hh_tmax, part_id, t_day, y, obs_per_hh, start, end;
  for (const household& hh : households) {
    hh_size.push_back(hh.size);
    hh_tmax.push_back(hh.tmax);
    start.push_back(static_cast<int>(t_day.size()) + 1);
    for (const auto& r : hh.rows) {
      t_day.push_back(r[0]);
      part_id.push_back(r[1]);
      y.push_back(r[2]);
    }
    end.push_back(static_cast<int>(t_day.size()));
    obs_per_hh.push_back(static_cast<int>(hh.rows.size()));
  }
  const int n_obs = static_cast<int>(t_day.size());
  d.ints("n_hh", static_cast<int>(households.size()))
      .ints("hh_size", hh_size)
      .ints("n_obs", n_obs)
      .ints("n_obs_type", 1)
      .ints("n_unique_obs", 2)
      .ints("y", y, {size_t(n_obs), 1})
      .ints("part_id", part_id)
      .ints("t_day", t_day)
      .ints("obs_per_hh", obs_per_hh)
      .ints("hh_start_ind", start)
      .ints("hh_end_ind", end)
      .ints("hh_tmin", std::vector<int>(households.size(), 1))
      .ints("hh_tmax", hh_tmax)
      // obs_prob[1][category, state]: S, I, R
      .reals("obs_prob", {0.99, 0.01, 0.1, 0.9, 0.97, 0.03}, {1, 2, 3})
      .reals("init_probs", std::vector<double>{0.9, 0.08, 0.02})
      .reals("epsilon", 1e-10)
      .ints("n_ih_inf_prob", 1)
      .ints("n_eh_inf_prob", 1)
      .ints("save_llik", 1)
      .ints("save_states", save_states);
  return d;
}

// Three households: sizes 2, 3 and 1, over 4, 5 and 3 days.
inline data_list sir_data() {
  return sir_study(
      {{2, 4, {{1, 1, 1}, {1, 2, 1}, {2, 1, 2}, {3, 1, 2}, {3, 2, -1}, {4, 2, 2}}},
       {3, 5, {{1, 1, 1}, {1, 3, 2}, {2, 2, 1}, {3, 1, 2}, {4, 3, 1}, {5, 1, 1}, {5, 2, 2}}},
       {1, 3, {{1, 1, 1}, {3, 1, 1}}}},
      1);
}

// A susceptible-infectious-recovered study of `n_hh` households laid out like
// sir_data(): 1-5 members, 30-60 days, each member tested on
// about 65% of days (result 1 negative, 2 positive, -1 missing about 5% of the
// time), rows sorted by day then member. Some members go through an
// infectious spell so that positives cluster the way they would in a study.
inline data_list simulated_sir_study(int n_hh, bool covariates, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  auto draw_int = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };

  std::vector<household> households;
  int individuals = 0;
  for (int h = 0; h < n_hh; ++h) {
    const int members = draw_int(1, 5);
    const int tmax = draw_int(30, 60);
    individuals += members;
    household hh{members, tmax, {}};
    // Infectious days [from, to] of each member; from > to when never infected.
    std::vector<int> from(members, tmax + 1), to(members, tmax);
    for (int m = 0; m < members; ++m) {
      if (unif(rng) < 0.35) {
        from[m] = draw_int(1, tmax);
        to[m] = std::min(tmax, from[m] + draw_int(5, 14));
      }
    }
    for (int day = 1; day <= tmax; ++day) {
      for (int m = 0; m < members; ++m) {
        if (unif(rng) >= 0.65) continue;
        int result;
        if (unif(rng) < 0.05) {
          result = -1;
        } else {
          const bool infectious = day >= from[m] && day <= to[m];
          const double positive = infectious ? 0.9 : 0.02;
          result = unif(rng) < positive ? 2 : 1;
        }
        hh.rows.push_back({day, m + 1, result});
      }
    }
    if (hh.rows.empty()) hh.rows.push_back({1, 1, 1});
    households.push_back(std::move(hh));
  }
  data_list d = sir_study(households, 0);

  if (covariates) {
    const auto n = static_cast<size_t>(individuals);
    // Column-major, as a data list holds matrices.
    std::vector<double> x_ih(n), x_eh(2 * n);
    for (auto& v : x_ih) v = unif(rng) < 0.5 ? 1.0 : 0.0;
    for (auto& v : x_eh) v = unif(rng) < 0.5 ? 1.0 : 0.0;
    d.ints("k_ih", 1).reals("x_ih", x_ih, {n, 1});
    d.ints("k_eh", 2).reals("x_eh", x_eh, {n, 2});
  }
  return d;
}

// The covariate model's list: the same study with covariates per individual
// (6 individuals): x_ih one column, x_eh two.
inline data_list sir_cov_data() {
  data_list d = sir_data();
  d.ints("k_ih", 1)
      .reals("x_ih", {0, 1, 0, 1, 0, 0}, {6, 1})
      .ints("k_eh", 2)
      .reals("x_eh", {0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1}, {6, 2});
  return d;
}

// State 1 (susceptible) made impossible: initial probability 0 and, with
// epsilon 0, no transition into it.
inline void impossible_susceptible(data_list& d) {
  d.reals("epsilon", 0.0).reals("init_probs", std::vector<double>{0, 0.5, 0.5});
}

// A positive result made impossible as well: only the susceptible state could
// give one.
inline void impossible_positive(data_list& d) {
  impossible_susceptible(d);
  d.reals("obs_prob", {0.99, 0.01, 1, 0, 1, 0}, {1, 2, 3});
}

// Changes of the SIR study to extreme integers, each of which once crashed,
// hung or exhausted the memory of a model.
namespace extreme {

constexpr int int_max = std::numeric_limits<int>::max();
constexpr int int_min = std::numeric_limits<int>::min();

// Household 3's rows run from the smallest to the largest int.
inline void rows_from_int_min_to_int_max(data_list& d) {
  d.ints("hh_start_ind", std::vector<int>{1, 7, int_min})
      .ints("hh_end_ind", std::vector<int>{6, 13, int_max});
}

// Household 3 has no rows, its last row being the smallest int.
inline void rows_ending_at_int_min(data_list& d) {
  d.ints("obs_per_hh", std::vector<int>{6, 7, 0})
      .ints("hh_end_ind", std::vector<int>{6, 13, int_min});
}

// The first fitted transition's sources sum beyond the largest int.
inline void source_states_summing_beyond_int(data_list& d) {
  d.ints("source_states", {0, 0, int_max, 0, 1, 0}, {2, 3});
}

// The households of the study replaced by these, over its observation rows.
inline void households(data_list& d, std::vector<int> size, std::vector<int> tmax) {
  const std::vector<int> rows = {6, 7, 2}, start = {1, 7, 14}, end = {6, 13, 15};
  const size_t n = size.size();
  d.ints("n_hh", static_cast<int>(n))
      .ints("hh_size", std::move(size))
      .ints("hh_tmax", std::move(tmax))
      .ints("obs_per_hh", std::vector<int>(rows.begin(), rows.begin() + n))
      .ints("hh_start_ind", std::vector<int>(start.begin(), start.begin() + n))
      .ints("hh_end_ind", std::vector<int>(end.begin(), end.begin() + n))
      .ints("hh_tmin", std::vector<int>(n, 1));
}

// One household without members whose last day is the largest int.
inline void empty_household_until_int_max(data_list& d) {
  households(d, {0}, {int_max});
}

// Households of 2 and -2 members, so that the state output has no rows, the
// second one's last day the largest int.
inline void stateless_output_until_int_max(data_list& d) {
  households(d, {2, -2}, {4, int_max});
}

// Household 3 declares 2^30 observation rows and has 2.
inline void rows_declared_by_the_billion(data_list& d) {
  d.ints("obs_per_hh", std::vector<int>{6, 7, 1 << 30});
}

}  // namespace extreme

// One member observed on each of `days` days with a result of ten
// categories, each of probability 0.1 in every state: the log-likelihood is
// days * log(0.1) whatever the parameters. save_states is set.
inline data_list long_series(int days) {
  std::vector<std::vector<int>> rows;
  for (int t = 1; t <= days; ++t) rows.push_back({t, 1, 1 + t % 10});
  data_list d = sir_study({{1, days, rows}}, 1);
  d.ints("n_unique_obs", 10).reals("obs_prob", std::vector<double>(30, 0.1), {1, 10, 3});
  return d;
}

}  // namespace tavrin_test

#endif
