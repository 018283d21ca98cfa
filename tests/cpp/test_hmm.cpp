// The base household model through Stan's model interface.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "model_checks.hpp"
#include "models/hmm/model_hmm.hpp"

#include <stan/callbacks/stream_logger.hpp>
#include <stan/callbacks/writer.hpp>
#include <stan/services/util/initialize.hpp>

using model_hmm_namespace::hmm_locations;
using model_hmm_namespace::model_hmm;
using namespace tavrin_test;

namespace {

// Three unconstrained parameters in the order the model reads them: logit_params, beta0_eh,
// beta0_ih. The fixture's logit_mult_params block has zero elements (get_dims below gives it {0}),
// so it takes no entry here.
Eigen::VectorXd theta3() {
  Eigen::VectorXd theta(3);
  theta << -1.5, -3.0, -1.0;  // logit_params, beta0_eh, beta0_ih
  return theta;
}

// One malformed change to the fixture's data list and the exact text the constructor must raise
// for it. Each case is paired with a kind, which picks the exception type to catch.
struct bad_data {
  const char* what;
  std::function<void(data_list&)> change;
  std::string message;  // after "Exception: ", location included
};

// Selects which type error_of catches. A throw of any other type comes back as "wrong exception
// type: ..." and so fails the string comparison.
enum class kind { invalid_argument, runtime_error, domain_error };

}  // namespace

// Each case edits a fresh copy of sir_data, and building the model must throw. The loc suffixes
// give the line and columns, in the Stan program, of the statement that raised the error.
TEST(hmm_data, bad_lists_fail_with_the_located_message) {
  // Shared prefix of every negative-size message. Each case appends the variable, the size
  // expression and its value.
  const std::string neg = "Found negative dimension size in variable declaration";
  // The order of these cases pins down the checking order. For compete {1, 2, -1}, both a
  // too-large 2 and a negative -1 are present, yet compete[3] is reported, so the lower bound is
  // checked over the whole array first. In the overflow cases, 2^30 * 3 states gives 3221225472,
  // beyond 2^31 - 1. With hh_size {-2^29, 805306368, 1}, the running sum stays within range
  // (-1610612736 + 2415919104 = 805306368), yet the single product 2415919104 overflows.
  const std::vector<std::pair<bad_data, kind>> cases = {
      {{"negative n_states",
        [](data_list& d) { d.ints("n_states", -1); },
        neg + "; variable=trans; dimension size expression=n_states; expression value=-1"
            + loc(314, 9, 17)},
       kind::invalid_argument},
      {{"trans of the wrong shape",
        [](data_list& d) { d.reals("trans", std::vector<double>(6, 0.0), {3, 2}); },
        "mismatch in dimension declared and found in context; processing stage=data "
        "initialization; variable name=trans; position=1; dims declared=(3,3); dims "
        "found=(3,2)" + loc(314, 2, 35)},
       kind::runtime_error},
      {{"missing hh_tmax", [](data_list& d) { d.erase("hh_tmax"); },
        "variable does not exist; processing stage=data initialization; variable "
        "name=hh_tmax; base type=int" + loc(343, 2, 26)},
       kind::runtime_error},
      {{"int field held as reals", [](data_list& d) { d.reals("n_hh", 3.0); },
        "int variable contained non-int values; processing stage=data initialization; "
        "variable name=n_hh; base type=int" + loc(330, 2, 11)},
       kind::runtime_error},
      {{"scalar with one dimension", [](data_list& d) { d.ints("n_obs_type", {1, 1}, {2}); },
        "mismatch in number dimensions declared and found in context; processing "
        "stage=data initialization; variable name=n_obs_type; dims declared=(); dims "
        "found=(2)" + loc(334, 2, 17)},
       kind::runtime_error},
      {{"compete below 0 reported by the lower sweep first",
        [](data_list& d) { d.ints("compete", std::vector<int>{1, 2, -1}); },
        "model_hmm_namespace::model_hmm: compete[3] is -1, but must be greater than or "
        "equal to 0.000000" + loc(322, 2, 48)},
       kind::domain_error},
      {{"compete above 1",
        [](data_list& d) { d.ints("compete", std::vector<int>{2, 1, 0}); },
        "model_hmm_namespace::model_hmm: compete[1] is 2, but must be less than or "
        "equal to 1.000000" + loc(322, 2, 48)},
       kind::domain_error},
      {{"save_llik above 1", [](data_list& d) { d.ints("save_llik", 2); },
        "model_hmm_namespace::model_hmm: save_llik is 2, but must be less than or equal "
        "to 1.000000" + loc(350, 2, 34)},
       kind::domain_error},
      {{"negative n_trans_fit before param_index is read",
        [](data_list& d) { d.ints("n_trans_fit", -2); },
        neg + "; variable=param_index; dimension size expression=n_trans_fit; "
              "expression value=-2" + loc(318, 8, 19)},
       kind::invalid_argument},
      {{"negative n_params after the whole list",
        [](data_list& d) { d.ints("n_params", -1); },
        neg + "; variable=logit_params; dimension size expression=n_params; expression "
              "value=-1" + loc(354, 8, 16)},
       kind::invalid_argument},
      {{"negative n_ih_inf_prob", [](data_list& d) { d.ints("n_ih_inf_prob", -1); },
        neg + "; variable=beta0_ih; dimension size expression=n_ih_inf_prob; expression "
              "value=-1" + loc(357, 8, 21)},
       kind::invalid_argument},
      {{"save_states with no households",
        [](data_list& d) {
          // With no households and save_states still on from the fixture, the size of logalpha
          // needs max(hh_tmax) of an empty vector, and that max is what fails.
          d.ints("n_hh", 0);
          // Every household-indexed array is emptied so its size agrees with n_hh = 0. This leaves
          // the state output's size as the only thing that can fail.
          for (auto f : {"hh_size", "obs_per_hh", "hh_start_ind", "hh_end_ind", "hh_tmin",
                         "hh_tmax"})
            d.ints(f, std::vector<int>{});
        },
        "max: int vector has size 0, but must have a non-zero size" + loc(392, 50, 80)},
       kind::invalid_argument},
      {{"save_states with a negative sum of hh_size",
        [](data_list& d) { d.ints("hh_size", std::vector<int>{2, -4, 1}); },
        neg + "; variable=logalpha; dimension size expression=save_states ? "
              "sum(hh_size) * n_states : 0; expression value=-3" + loc(392, 9, 48)},
       kind::invalid_argument},
      {{"save_states with every hh_tmax negative",
        [](data_list& d) { d.ints("hh_tmax", std::vector<int>{-1, -2, -3}); },
        neg + "; variable=logalpha; dimension size expression=save_states ? "
              "max(hh_tmax) : 0; expression value=-1" + loc(392, 50, 80)},
       kind::invalid_argument},
      {{"sizes beyond 32-bit integers",
        [](data_list& d) { d.ints("hh_size", std::vector<int>{1 << 30, 1, 1}); },
        "Integer overflow: the running sum of hh_size[h] * n_states is 3221225472, "
        "outside the range of 32-bit signed integers" + loc(331, 2, 26)},
       kind::invalid_argument},
      {{"one household's rows beyond 32-bit integers, their running sum within",
        [](data_list& d) { d.ints("hh_size", std::vector<int>{-(1 << 29), 805306368, 1}); },
        "Integer overflow: hh_size[2] * n_states is 2415919104, outside the range of "
        "32-bit signed integers" + loc(331, 2, 26)},
       kind::invalid_argument},
      {{"a row of source_states summing beyond 32-bit integers",
        extreme::source_states_summing_beyond_int,
        "Integer overflow: sum(source_states[1]) is 2147483648, outside the range of "
        "32-bit signed integers" + loc(320, 2, 49)},
       kind::invalid_argument},
      {{"a day loop that cannot end, in a household without members",
        extreme::empty_household_until_int_max,
        "Integer overflow: hh_tmax[1] + 1 is 2147483648, outside the range of 32-bit "
        "signed integers" + loc(343, 2, 26)},
       kind::invalid_argument},
      {{"a state output without rows over the largest int of days",
        extreme::stateless_output_until_int_max,
        "Integer overflow: hh_tmax[2] + 1 is 2147483648, outside the range of 32-bit "
        "signed integers" + loc(343, 2, 26)},
       kind::invalid_argument},
  };
  // A fresh list each time keeps one case's change from leaking into the next.
  for (const auto& [c, k] : cases) {
    data_list d = sir_data();
    c.change(d);
    // The model is built and discarded inside error_of. Only the thrown message matters.
    auto build = [&] { model_hmm m(d, 0, nullptr); };
    std::string got;
    // Exactly one of these three lines runs for a case. The constructor's own message carries a
    // single "Exception: " prefix.
    if (k == kind::invalid_argument) got = error_of<std::invalid_argument>(build);
    if (k == kind::runtime_error) got = error_of<std::runtime_error>(build);
    if (k == kind::domain_error) got = error_of<std::domain_error>(build);
    EXPECT_EQ(got, "Exception: " + c.message) << c.what;
  }
}

TEST(hmm_data, members_and_output_sizes_follow_the_list) {
  data_list d = sir_data();
  model_hmm m(d, 0, nullptr);
  // Each fitted transition is kept as a row of the 2-D int array, in the order the list gives.
  EXPECT_EQ(m.data.trans_index, (tavrin::int_array_2d{{2, 1}, {3, 2}}));
  EXPECT_EQ(m.data.source_states, (tavrin::int_array_2d{{0, 1, 0}, {0, 0, 0}}));
  // The leading index of the R array selects the matrix. The other two become its row and column,
  // each minus one, so [1, 1, 3] below is obs_prob[0](0, 2).
  EXPECT_DOUBLE_EQ(m.data.obs_prob[0](1, 1), 0.9);  // R array element [1, 2, 2]
  EXPECT_DOUBLE_EQ(m.data.obs_prob[0](0, 2), 0.97);
  // One llik_final entry per household of the fixture's three.
  EXPECT_EQ(m.data.llik_final_size, 3);
  // sum(hh_size) * n_states: 6 members times 3 states gives 18 rows. The 5 columns are
  // max(hh_tmax).
  EXPECT_EQ(m.data.logalpha_rows, 18);
  EXPECT_EQ(m.data.logalpha_cols, 5);
  EXPECT_EQ(m.num_params_r(), 3u);

  // The setters return the list, so calls chain. Switching both outputs off must shrink both
  // outputs to zero size even though the data are unchanged.
  d.ints("save_llik", 0).ints("save_states", 0);
  model_hmm quiet(d, 0, nullptr);
  EXPECT_EQ(quiet.data.llik_final_size, 0);
  EXPECT_EQ(quiet.data.logalpha_rows, 0);
  EXPECT_EQ(quiet.data.logalpha_cols, 0);

  // No households and no observations build when no state output is asked for.
  d.ints("n_hh", 0).ints("n_obs", 0).ints("y", {}, {0, 1});
  // y takes shape {0, 1}: no rows and one column. save_states is still 0 from above, so max() of
  // the empty hh_tmax is never needed, unlike the failing case in the table.
  for (auto f : {"hh_size", "obs_per_hh", "hh_start_ind", "hh_end_ind", "hh_tmin",
                 "hh_tmax", "part_id", "t_day"})
    d.ints(f, std::vector<int>{});
  model_hmm empty(d, 0, nullptr);
  EXPECT_EQ(empty.data.n_hh, 0);
  // The log density is then the two priors alone: -(log 3 + log(2 pi) / 2) each at -3.
  Eigen::VectorXd at_prior(3);
  // logit_params has no prior and the other two sit at their prior mean of -3. Each normal(-3, 3)
  // term is then -log 3 - log(2 pi) / 2.
  at_prior << 0.0, -3.0, -3.0;
  EXPECT_NEAR(log_density(empty, at_prior), 2 * -2.0175508218727822, 1e-12);
  // With propto on doubles, the priors' constants drop out entirely, and with no households
  // nothing else is added, so the result is exactly 0.
  EXPECT_EQ(log_density(empty, at_prior, true), 0.0);
}

TEST(hmm_parameters, transforms_copy_the_blocks_in_order) {
  data_list d = sir_data();
  // Block sizes 2, 1, 1 and 2 give six unconstrained values, read block by block.
  d.ints("n_params", 2).ints("n_mult_params", 1).ints("n_ih_inf_prob", 2);
  model_hmm m(d, 0, nullptr);
  data_list inits;
  inits.reals("logit_params", std::vector<double>{0.1, 0.2})
      .reals("logit_mult_params", std::vector<double>{0.3})
      .reals("beta0_eh", std::vector<double>{-1})
      .reals("beta0_ih", std::vector<double>{-2, -3});
  std::vector<int> ints;
  std::vector<double> out;
  // The parameters have no constraints, so transform_inits concatenates the blocks unchanged, in
  // declaration order.
  m.transform_inits(inits, ints, out, nullptr);
  EXPECT_EQ(out, (std::vector<double>{0.1, 0.2, 0.3, -1, -2, -3}));
  // Deliberately the wrong size: the Eigen form resizes its output to six.
  Eigen::VectorXd eout(10);
  m.transform_inits(inits, eout, nullptr);
  EXPECT_EQ(eout.size(), 6);

  // Nine constrained values are offered. Only the first six are read, and the rest are ignored.
  std::vector<double> constrained = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  m.unconstrain_array(constrained, out, nullptr);
  EXPECT_EQ(out, (std::vector<double>{1, 2, 3, 4, 5, 6}));

  // The wrong-sized logit_mult_params is reported before the missing beta0_ih would be reached,
  // because the blocks are read in order.
  inits.erase("beta0_ih").reals("logit_mult_params", std::vector<double>{0.3, 0.4});
  EXPECT_EQ(error_of<std::runtime_error>([&] { m.transform_inits(inits, ints, out, nullptr); }),
            "Exception: mismatch in dimension declared and found in context; processing "
            "stage=parameter initialization; variable name=logit_mult_params; position=0; "
            "dims declared=(1); dims found=(2)" + loc(355, 2, 46));
  // Five values for six slots run out in beta0_ih. The location is the same declaration as the
  // negative n_ih_inf_prob case.
  EXPECT_EQ(error_of<std::runtime_error>(
                [&] { m.unconstrain_array(std::vector<double>{1, 2, 3, 4, 5}, out, nullptr); }),
            "Exception: no more scalars to read" + loc(357, 2, 37));
}

TEST(hmm_names, names_dims_and_draws_agree_under_every_flag) {
  data_list d = sir_data();
  model_hmm m(d, 0, nullptr);
  EXPECT_EQ(m.model_name(), "model_hmm");
  EXPECT_EQ(m.model_compile_info(),
            (std::vector<std::string>{"stanc_version = stanc3 v2.39.0",
                                      "stancflags = --allow-undefined"}));
  // Pre-filled with "stale" to show that get_param_names replaces the vector's contents rather
  // than appending to them.
  std::vector<std::string> families = {"stale"};
  m.get_param_names(families, true, true);
  EXPECT_EQ(families, (std::vector<std::string>{"logit_params", "logit_mult_params",
                                                "beta0_eh", "beta0_ih", "ih_prob",
                                                "eh_prob", "params", "mult_params",
                                                "llik_final", "logalpha"}));
  std::vector<std::vector<size_t>> dims;
  // Without transformed parameters, in block order: logit_params, logit_mult_params (empty),
  // beta0_eh, beta0_ih, llik_final (one per household), logalpha (18 by 5).
  m.get_dims(dims, false, true);
  EXPECT_EQ(dims, (std::vector<std::vector<size_t>>{{1}, {0}, {1}, {1}, {3}, {18, 5}}));

  for (bool tp : {false, true}) {
    for (bool gq : {false, true}) {
      std::vector<std::string> names;
      m.constrained_param_names(names, tp, gq);
      std::vector<std::string> unames;
      m.unconstrained_param_names(unames, tp, gq);
      // No parameter is constrained, so the constrained and unconstrained names coincide under
      // every flag.
      EXPECT_EQ(names, unames);
      const auto values = draw(m, theta3(), tp, gq);
      // The transformed parameters add 3 values: ih_prob, eh_prob and params, with mult_params
      // empty. The generated quantities add 3 llik_final values plus 18 * 5 logalpha values.
      EXPECT_EQ(values.size(), 3 + (tp ? 3 : 0) + (gq ? 3 + 18 * 5 : 0));
      EXPECT_EQ(names[0], "logit_params.1");
      if (tp) {
        EXPECT_EQ(names[3], "ih_prob.1");
        // values[4] is eh_prob. Checking only positions 3 and 5 ties each transformed value to its
        // source parameter.
        EXPECT_DOUBLE_EQ(values[3], stan::math::inv_logit(-1.0));  // from beta0_ih
        EXPECT_DOUBLE_EQ(values[5], stan::math::inv_logit(-1.5));  // params
      }
      if (gq) {
        // llik_final starts 93 entries before the end: 3 values, then the 90 of logalpha.
        const size_t first = names.size() - 3 - 90;
        EXPECT_EQ(names[first], "llik_final.1");
        // logalpha names run down a column first, so logalpha.2.1 follows logalpha.1.1.
        EXPECT_EQ(names[first + 3], "logalpha.1.1");
        EXPECT_EQ(names[first + 4], "logalpha.2.1");
        EXPECT_EQ(names.back(), "logalpha.18.5");
        // llik_final sums to the household sum of the log density.
        const double sum = values[first] + values[first + 1] + values[first + 2];
        EXPECT_NEAR(sum, log_density(m, theta3(), true), 1e-12);
        // Household 3 (rows 16..18) has 3 days: its columns 4 and 5 hold 0.
        EXPECT_EQ(values[first + 3 + 3 * 18 + 15], 0.0);
        EXPECT_EQ(values[first + 3 + 4 * 18 + 17], 0.0);
        // Column 3 is that household's last computed day, so it holds a true log value below 0.
        EXPECT_LT(values[first + 3 + 2 * 18 + 15], 0.0);
      }
    }
  }
}

TEST(hmm_transition, competing_risks_and_infection_pressure) {
  using T = double;
  std::ostream* no_stream = nullptr;
  // The statement tracker starts before any statement. form_transition_matrix receives it and
  // updates it.
  tavrin::stmt at = tavrin::stmt::before_start;
  const int n = 3;
  // One member who was surely susceptible on day 1.
  Eigen::MatrixXd alpha(3, 2);
  // The comma initializer fills row by row, so only alpha(0, 0), state 1 on day 1, is 1.
  alpha << 1, 0, 0, 0, 0, 0;
  Eigen::MatrixXd trans(3, 3);
  // Row-major input again: the columns are (0.9, 0, 0), (0, 0.9, 0) and (0.2, 0.3, 0.5), so the
  // third sums to 1.
  trans << 0.9, 0, 0.2,  //
      0, 0.9, 0.3,       //
      0, 0, 0.5;
  Eigen::MatrixXd ones = Eigen::MatrixXd::Ones(3, 3);
  // params[1] feeds the fitted transition, the empty mult has no entries, and ih and eh are the
  // within-household and external probabilities.
  std::vector<T> params = {0.25}, mult = {}, ih = {0.5}, eh = {0.1};
  // Member 1 of a household of one, moving from day 1 to day 2.
  auto matrix = [&](const tavrin::int_array& compete, const tavrin::int_array_2d& src) {
    const hmm_locations* locations = nullptr;
    tavrin::member_step_storage<T> w(at, 1, n, 1, tavrin::int_array{2}, src, locations,
                                     no_stream);
    // The single fitted transition {2, 1} takes params[1], and src decides whether that transition
    // is driven by infection. Per the comment below, the zero compete leaves column 3 as given and
    // a 1 in its third entry applies competing risks. The result lands in w.trans_temp.
    tavrin::form_transition_matrix<hmm_locations>(
        at, w, 1, 2, 1, alpha, n, trans, 1, 1, 1, tavrin::int_array{1},
        tavrin::int_array_2d{{2, 1}}, src, 0, compete, tavrin::int_array{},
        tavrin::int_array_2d{}, ones, params, mult, ih, eh, 1e-10, no_stream);
    // Copied out because w lives only inside the lambda.
    return Eigen::MatrixXd(w.trans_temp);
  };
  // Column 3 is (0.2, 0.3, 0.5); competing risks turn it into (0.176, 0.264, 0.56).
  const Eigen::MatrixXd plain = matrix({0, 0, 0}, {{0, 0, 0}});
  EXPECT_NEAR(plain(0, 2), 0.2, 1e-15);
  // The expected values match a stay of (1 - 0.2)(1 - 0.3) = 0.56, with the remaining 0.44 split
  // 0.2 : 0.3, giving 0.176 and 0.264.
  const Eigen::MatrixXd compete = matrix({0, 0, 1}, {{0, 0, 0}});
  EXPECT_NEAR(compete(0, 2), 0.176, 1e-12);
  EXPECT_NEAR(compete(1, 2), 0.264, 1e-12);
  EXPECT_NEAR(compete(2, 2), 0.56, 1e-12);
  // A parameter transition takes params[1]; an infection transition in a
  // household of one gets exactly the external probability.
  EXPECT_NEAR(plain(1, 0), 0.25, 1e-9);
  // The fitted probability 0.25 replaces trans(1, 0), and the staying entry becomes 1 - 0.25 =
  // 0.75.
  EXPECT_NEAR(plain(0, 0), 0.75, 1e-9);
  const Eigen::MatrixXd infection = matrix({0, 0, 0}, {{0, 1, 0}});
  // With source states set, the same transition becomes an infection. With no other member in the
  // household, only eh = 0.1 applies.
  EXPECT_NEAR(infection(1, 0), 0.1, 1e-9);
  // Zeros become epsilon before normalisation.
  EXPECT_NEAR(infection(2, 0), 1e-10 / (1 + 1e-10), 1e-20);
}

TEST(hmm_log_density, values_gradient_threads_and_propto) {
  data_list d = sir_data();
  model_hmm m(d, 0, nullptr);
  expect_consistent_log_density(m, theta3());
  expect_thread_count_irrelevant(m, theta3());
  // The double evaluation with propto is the household sum alone; without it
  // the two normal(-3, 3) priors are added.
  const double prior = stan::math::normal_lpdf(-3.0, -3.0, 3.0)
                       + stan::math::normal_lpdf(-1.0, -3.0, 3.0);
  EXPECT_NEAR(log_density(m, theta3()) - log_density(m, theta3(), true), prior, 1e-12);
  // With autodiff and propto, only the parameter-dependent part of each prior.
  Eigen::VectorXd g;
  // For beta0_ih, the only parameter-dependent term is -0.5 * ((-1 + 3) / 3)^2 = -2/9. For
  // beta0_eh at its mean, the same term is 0.
  const double kept = -0.5 * std::pow((-1.0 + 3) / 3, 2);
  EXPECT_NEAR(log_density_grad(m, theta3(), g, true) - log_density(m, theta3(), true),
              kept, 1e-12);
}

TEST(hmm_log_density, long_series_keep_their_exact_value_and_gradient) {
  // logit_params has no prior; beta0_eh and beta0_ih normal(-3, 3).
  for (const int days : {330, 400, 1500}) {
    // Labels any failure with the number of days.
    SCOPED_TRACE(days);
    model_hmm m(long_series(days), 0, nullptr);
    // NaN marks logit_params as having no prior, so the helper adds neither a prior term nor a
    // slope for it.
    expect_long_series_exact(m, days, theta3(), {std::nan(""), -3, -3});
  }
}

TEST(hmm_log_density, errors_carry_every_level_of_location) {
  data_list d = sir_data();
  d.ints("save_states", 0);
  Eigen::VectorXd theta = theta3();
  // A negative household size fails in partial_log_lik, under two prefixes.
  d.ints("hh_size", std::vector<int>{2, 3, -1});
  model_hmm negative(d, 0, nullptr);
  // The innermost location comes first, followed by that of the statement that called it.
  EXPECT_EQ(error_of<std::invalid_argument>([&] { log_density(negative, theta); }),
            "Exception: Exception: Found negative dimension size in variable "
            "declaration; variable=logalpha; dimension size expression=hh_size[h] * "
            "n_states; expression value=-3" + loc(298, 11, 30) + loc(375, 2, 385, 54));
  // A result category outside obs_prob fails in hh_forward, under three.
  d = sir_data();
  // Row 5 holds -1 and row 6 holds 3, which lie outside obs_prob's result categories. The shape
  // stays 15 by 1.
  d.ints("y", {1, 1, 2, 2, -1, 3, 1, 2, 1, 2, 1, 1, 2, 1, 1}, {15, 1});
  model_hmm category(d, 0, nullptr);
  // Only parts are compared, because the exact index text depends on which bad row is reached
  // first.
  const std::string msg = error_of<std::out_of_range>([&] { log_density(category, theta); });
  // Three prefixes of 11 characters each make 33.
  EXPECT_EQ(msg.substr(0, 33), "Exception: Exception: Exception: ");
  EXPECT_NE(msg.find("matrix[uni] indexing"), std::string::npos) << msg;
  // hh_forward, then the household sum, then the log density statement, each wrapping the one
  // before.
  EXPECT_NE(msg.find(loc(154, 14, 54) + loc(298, 4, 305, 27) + loc(375, 2, 385, 54)),
            std::string::npos)
      << msg;
  // NaN in beta0_ih is a domain error of the prior, propto or not.
  theta(2) = std::nan("");
  // The prior still checks its argument when propto drops its constants, so the NaN is rejected
  // either way.
  EXPECT_EQ(error_of<std::domain_error>([&] { log_density(category, theta, true); }),
            "Exception: normal_lpdf: Random variable[1] is nan, but must be not nan!"
                + loc(371, 2, 26));
  // A short parameter vector runs out in the last block.
  EXPECT_EQ(error_of<std::runtime_error>(
                [&] { log_density(category, Eigen::VectorXd::Zero(2)); }),
            "Exception: no more scalars to read" + loc(357, 2, 37));
}

TEST(hmm_forward, extreme_rows_fail_at_their_statement_before_any_allocation) {
  // take and first_day are locations inside hh_forward. The last argument is the two outer levels
  // that every household failure is wrapped in.
  expect_evaluation_failures<model_hmm>(
      sir_data(), theta3(), extreme_row_failures(loc(93, 4, 49), loc(104, 6, 108, 7)),
      loc(298, 4, 305, 27) + loc(375, 2, 385, 54));
}

TEST(hmm_forward, a_household_without_members_is_quick_over_any_number_of_days) {
  // One day short of the largest int: the day loop has an end, a household
  // without members has nothing to compute, and a state output without rows
  // has no names, however many columns it has.
  data_list d = sir_data();
  extreme::households(d, {0}, {extreme::int_max - 1});
  model_hmm m(d, 0, nullptr);
  // On doubles with propto, there is no prior, and a household without members adds nothing, so
  // the sum is exactly 0.
  EXPECT_EQ(log_density(m, theta3(), true), 0.0);
  std::vector<std::vector<size_t>> dims;
  m.get_dims(dims, true, true);
  // No members means zero rows, while the columns are still max(hh_tmax).
  EXPECT_EQ(dims.back(), (std::vector<size_t>{0, size_t(extreme::int_max - 1)}));
  // The parameters, the transformed parameters and llik_final: 0 for the household.
  const auto values = draw(m, theta3(), true, true);
  // Three parameters, three transformed parameters and one llik_final. The 0-row logalpha
  // contributes nothing.
  ASSERT_EQ(values.size(), 7u);
  EXPECT_EQ(values.back(), 0.0);
}

TEST(hmm_forward, observation_cursor_reads_rows_in_visiting_order) {
  // Household 1 rows sorted by member instead of by day: once member 1's rows
  // are used, member 2's day-1 row has passed and every later row is missing,
  // exactly as if those rows were not there.
  data_list sorted_by_member = sir_data();
  // One household of two members, with its rows ordered member 1 day 1, member 1 day 2, member 2
  // day 1, member 2 day 3.
  sorted_by_member.ints("n_hh", 1)
      .ints("hh_size", std::vector<int>{2})
      .ints("n_obs", 4)
      .ints("y", {1, 2, 1, 2}, {4, 1})
      .ints("part_id", std::vector<int>{1, 1, 2, 2})
      .ints("t_day", std::vector<int>{1, 2, 1, 3})
      .ints("obs_per_hh", std::vector<int>{4})
      .ints("hh_start_ind", std::vector<int>{1})
      .ints("hh_end_ind", std::vector<int>{4})
      .ints("hh_tmin", std::vector<int>{1})
      .ints("hh_tmax", std::vector<int>{4});
  // Keeps only member 1's two rows. The test below requires it to match bit for bit, both in
  // density and in draw.
  data_list truncated = sorted_by_member;
  truncated.ints("n_obs", 2)
      .ints("y", {1, 2}, {2, 1})
      .ints("part_id", std::vector<int>{1, 1})
      .ints("t_day", std::vector<int>{1, 2})
      .ints("obs_per_hh", std::vector<int>{2})
      .ints("hh_end_ind", std::vector<int>{2});
  model_hmm a(sorted_by_member, 0, nullptr), b(truncated, 0, nullptr);
  EXPECT_EQ(log_density(a, theta3()), log_density(b, theta3()));
  EXPECT_EQ(draw(a, theta3(), false, true), draw(b, theta3(), false, true));
}

TEST(hmm_log_density, stan_rejects_an_initial_value_the_model_cannot_evaluate) {
  model_hmm m(sir_data(), 0, nullptr);
  data_list init;
  init.reals("logit_params", std::vector<double>{-2})
      .reals("logit_mult_params", std::vector<double>{})
      .reals("beta0_eh", std::vector<double>{std::nan("")})
      .reals("beta0_ih", std::vector<double>{-2});
  std::stringstream out, err;
  // Debug, info and warn go to out, and error and fatal to err, so the rejection notice is
  // searched for in out.
  stan::callbacks::stream_logger logger(out, out, out, err, err);
  stan::callbacks::writer init_writer;
  boost::ecuyer1988 rng(7);
  // With an init radius of 2 and no timing output, the NaN in beta0_eh fails the prior, so
  // initialization gives up with a domain error.
  EXPECT_THROW(stan::services::util::initialize(m, init, rng, 2.0, false, logger,
                                                init_writer),
               std::domain_error);
  EXPECT_NE(out.str().find("Rejecting initial value:"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("normal_lpdf: Random variable[1] is nan"), std::string::npos);
  // A valid initial value is taken as it is.
  init.reals("beta0_eh", std::vector<double>{-4});
  // A finite initial value comes back unchanged, in the order logit_params, beta0_eh, beta0_ih.
  EXPECT_EQ(stan::services::util::initialize(m, init, rng, 2.0, false, logger, init_writer),
            (std::vector<double>{-2, -4, -2}));
}

TEST(hmm_forward, households_at_the_edges) {
  // Household 1 has no members, household 3 a single day.
  data_list d = sir_data();
  // Household 1 has no members, and household 3 has one member observed on a single day.
  d.ints("hh_size", std::vector<int>{0, 3, 1}).ints("hh_tmax", std::vector<int>{4, 5, 1});
  model_hmm m(d, 0, nullptr);
  EXPECT_TRUE(std::isfinite(log_density(m, theta3())));
  Eigen::VectorXd g;
  EXPECT_TRUE(std::isfinite(log_density_grad(m, theta3(), g)));
  const auto values = draw(m, theta3(), false, true);
  // Index 3 is the first llik_final, right after the three parameters.
  EXPECT_EQ(values[3], 0.0);  // llik_final of the empty household
  // (0 + 3 + 1) members times 3 states gives 12 rows.
  EXPECT_EQ(m.data.logalpha_rows, 12);

  // A household with members and no rows fails on its first day.
  data_list no_rows = sir_data();
  // Household 3 keeps its member but gets the empty row range 15 to 14, so its first observation
  // test indexes an empty container.
  no_rows.ints("obs_per_hh", std::vector<int>{6, 7, 0})
      .ints("hh_start_ind", std::vector<int>{1, 7, 15})
      .ints("hh_end_ind", std::vector<int>{6, 13, 14});
  model_hmm empty_rows(no_rows, 0, nullptr);
  const std::string msg
      = error_of<std::out_of_range>([&] { log_density(empty_rows, theta3()); });
  EXPECT_NE(msg.find("array[uni, ...] index: accessing element out of range. index 1 out "
                     "of range; container is empty and cannot be indexed"
                     + loc(104, 6, 108, 7) + loc(298, 4, 305, 27)),
            std::string::npos)
      << msg;

  // No states at all still builds.
  data_list stateless = sir_data();
  // Every state-indexed input is emptied, each keeping the rank its declaration expects. For
  // example, obs_prob has shape {1, 2, 0}.
  stateless.ints("n_states", 0)
      .reals("trans", {}, {0, 0})
      .ints("n_inf_states", 0)
      .ints("inf_states", std::vector<int>{})
      .ints("n_trans_fit", 0)
      .ints("param_index", std::vector<int>{})
      .ints("trans_index", {}, {0, 2})
      .ints("source_states", {}, {0, 0})
      .ints("compete", std::vector<int>{})
      .reals("transition_multiplier", {}, {0, 0})
      .reals("obs_prob", {}, {1, 2, 0})
      .reals("init_probs", std::vector<double>{});
  model_hmm no_states(stateless, 0, nullptr);
  EXPECT_EQ(no_states.data.logalpha_rows, 0);
}

TEST(hmm_forward, an_impossible_state_keeps_log_forward_value_minus_inf) {
  expect_impossible_states_exact<model_hmm>(sir_data(), theta3());
}

TEST(hmm_forward, exponential_of_log_values_is_exact_below_the_vectorised_clamp) {
  // Each value below Eigen's clamp at each position of vectors of 1 to 7
  // elements, so that it falls in a packet as well as in a leftover element.
  const double inf = std::numeric_limits<double>::infinity();
  // Each value is placed in turn at every position of vectors of length 1 to 7.
  for (const double below : {-inf, -709.785, -720.5, -745.13, -800.0}) {
    for (int n = 1; n <= 7; ++n) {
      for (int p = 0; p < n; ++p) {
        Eigen::VectorXd v(n);
        // Filler: even positions hold -0.25 - s, odd positions values from -709.784 upward, so
        // neighbours of the placed value are both ordinary and close to the clamp.
        for (int s = 0; s < n; ++s) v(s) = s % 2 == 0 ? -0.25 - s : -709.784 + s;
        v(p) = below;
        const Eigen::VectorXd vectorised = stan::math::exp(v);
        const Eigen::VectorXd e = tavrin::exp_of_log_values(v);
        // The same input passed as the result of a subtraction rather than as a named vector.
        const Eigen::VectorXd shifted = tavrin::exp_of_log_values(stan::math::subtract(v, 0.0));
        const Eigen::Matrix<stan::math::var, -1, 1> a
            = tavrin::exp_of_log_values(v.cast<stan::math::var>().eval());
        for (int s = 0; s < n; ++s) {
          // At the placed position, the result must equal std::exp bit for bit. Elsewhere it must
          // equal Eigen's vectorised exp.
          const double expected = s == p ? std::exp(below) : vectorised(s);
          EXPECT_EQ(e(s), expected) << below << " at " << p << " of " << n << ", element " << s;
          EXPECT_EQ(shifted(s), expected);
          // On var, every element must match std::exp.
          EXPECT_EQ(a(s).val(), std::exp(v(s)));
        }
      }
    }
  }
  EXPECT_EQ(std::exp(-inf), 0.0);
  // Frees the tape built by the var evaluation.
  stan::math::recover_memory();
}

TEST(hmm_log_density, a_large_study_has_the_same_bits_on_any_number_of_threads) {
  model_hmm m(simulated_sir_study(300, false, 7), 0, nullptr);
  // Twenty repeated evaluations on eight threads are each compared bit for bit against a
  // single-thread run.
  expect_thread_count_irrelevant(m, theta3(), 20);
}

TEST(hmm_log_density, of_several_failing_households_one_reports_its_own_error) {
  // Households 100 and 250 of 300 hold a result category out of range. oneTBB
  // decides which household's exception reaches the caller; it must be one of
  // theirs, whole: the type and the located message that household raises
  // when it fails alone.
  const data_list clean = simulated_sir_study(300, false, 7);
  const std::vector<int> start = clean.vals_i("hh_start_ind");
  // Overwrites the first observation row of each given household with the given category. Both the
  // household number and hh_start_ind are 1-based, hence the two subtractions.
  const auto with_results = [&](std::vector<std::pair<int, int>> results) {
    data_list d = clean;
    std::vector<int> y = d.vals_i("y");
    for (const auto& [household, category] : results) y[start[household - 1] - 1] = category;
    // Written back as a column of y.size() rows.
    d.ints("y", y, {y.size(), 1});
    return d;
  };
  const auto error_at = [&](const model_hmm& m, bool gradient) {
    return error_of<std::out_of_range>([&] {
      Eigen::VectorXd g;
      if (gradient) log_density_grad(m, theta3(), g);
      else log_density(m, theta3());
    });
  };
  const model_hmm first(with_results({{100, 7}}), 0, nullptr);
  const model_hmm second(with_results({{250, 9}}), 0, nullptr);
  const model_hmm both(with_results({{100, 7}, {250, 9}}), 0, nullptr);
  // Each household's message when it is the only one failing, the reference for the combined case.
  const std::string own[] = {error_at(first, false), error_at(second, false)};
  EXPECT_NE(own[0].find("index 7 out of range"), std::string::npos) << own[0];
  EXPECT_NE(own[1].find("index 9 out of range"), std::string::npos) << own[1];
  // The gradient evaluation must raise the same text as the double evaluation.
  EXPECT_EQ(error_at(first, true), own[0]);
  EXPECT_EQ(error_at(second, true), own[1]);
  // Repeated on eight threads so that either failing household may reach the caller first. Its
  // message must always arrive whole.
  with_threads(8, [&] {
    for (int r = 0; r < 20; ++r) {
      for (const bool gradient : {false, true}) {
        const std::string msg = error_at(both, gradient);
        EXPECT_TRUE(msg == own[0] || msg == own[1])
            << (gradient ? "gradient" : "double") << " evaluation " << r << ": " << msg;
      }
    }
  });
}
