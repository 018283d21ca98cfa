// The covariate model: what differs from the base model, and that without
// covariates it is the base model.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "model_checks.hpp"
#include "models/hmm/model_hmm.hpp"
#include "models/hmm_cov/model_hmm_cov.hpp"

using model_hmm_cov_namespace::hmm_cov_locations;
using model_hmm_cov_namespace::model_hmm_cov;
using model_hmm_namespace::hmm_locations;
using model_hmm_namespace::model_hmm;
using namespace tavrin_test;

namespace {

// logit_params, beta_eh (2), beta_ih (1), beta0_ih, beta0_eh
Eigen::VectorXd theta6() {
  // The six entries follow the parameter order: logit_params, then beta_eh's two coefficients,
  // beta_ih's one, then beta0_ih and beta0_eh; the tests below index into it by that order, e.g.
  // bad(4) is beta0_ih.
  Eigen::VectorXd theta(6);
  theta << -1.5, -0.3, 0.7, 0.5, -1.0, -3.0;
  return theta;
}

// A change of the households after which they count no individual, so that
// the covariates have no rows.
std::function<void(data_list&)> without_individuals(void (*change)(data_list&)) {
  // The function pointer is captured by value. The covariates are replaced after the change, so
  // x_ih becomes a 0 by 1 matrix and x_eh a 0 by 2 matrix, matching a sum of hh_size of zero.
  return [change](data_list& d) {
    change(d);
    d.reals("x_ih", {}, {0, 1}).reals("x_eh", {}, {0, 2});
  };
}

}  // namespace

TEST(hmm_cov_data, checks_run_in_field_order_at_this_models_locations) {
  // Shared prefix of the three negative-size messages below; each case appends the variable, the
  // size expression, its value and the location.
  const std::string neg = "Found negative dimension size in variable declaration";
  struct bad {
    const char* what;
    std::function<void(data_list&)> change;
    std::string message;
  };
  // These cases must fail with std::invalid_argument. Each expected message names the first
  // failing check, so changing the order of the data checks changes which message a case sees.
  const std::vector<bad> invalid = {
      {"negative sum of hh_size, whatever save_states holds",
       [](data_list& d) {
         // 2 - 6 + 1 = -3, which is the reported value for sum(hh_size). The x_ih dimension check
         // fires whatever save_states is set to.
         d.ints("hh_size", std::vector<int>{2, -6, 1}).ints("save_states", 0);
       },
       neg + "; variable=x_ih; dimension size expression=sum(hh_size); expression value=-3"
           + loc(342, 9, 21)},
      {"negative k_ih", [](data_list& d) { d.ints("k_ih", -1); },
       neg + "; variable=x_ih; dimension size expression=k_ih; expression value=-1"
           + loc(342, 23, 27)},
      {"negative n_eh_inf_prob after the whole list",
       [](data_list& d) { d.ints("n_eh_inf_prob", -2); },
       neg + "; variable=beta0_eh; dimension size expression=n_eh_inf_prob; expression "
             "value=-2" + loc(360, 8, 21)},
      {"save_states with no households",
       [](data_list& d) {
         // With n_hh at 0, every per-household vector is emptied and both covariate matrices get
         // zero rows, so the first failure is the max over an empty int vector.
         d.ints("n_hh", 0).reals("x_ih", {}, {0, 1}).reals("x_eh", {}, {0, 2});
         for (auto f : {"hh_size", "obs_per_hh", "hh_start_ind", "hh_end_ind", "hh_tmin",
                        "hh_tmax"})
           d.ints(f, std::vector<int>{});
       },
       "max: int vector has size 0, but must have a non-zero size" + loc(400, 50, 80)},
      {"a row of source_states summing beyond 32-bit integers",
       extreme::source_states_summing_beyond_int,
       "Integer overflow: sum(source_states[1]) is 2147483648, outside the range of "
       "32-bit signed integers" + loc(316, 2, 49)},
      {"a day loop that cannot end, in a household without members",
       without_individuals(extreme::empty_household_until_int_max),
       "Integer overflow: hh_tmax[1] + 1 is 2147483648, outside the range of 32-bit "
       "signed integers" + loc(339, 2, 26)},
      {"a state output without rows over the largest int of days",
       without_individuals(extreme::stateless_output_until_int_max),
       "Integer overflow: hh_tmax[2] + 1 is 2147483648, outside the range of 32-bit "
       "signed integers" + loc(339, 2, 26)},
  };
  // Each case starts from fresh sir_cov_data, so one change never leaks into the next case.
  for (const auto& c : invalid) {
    data_list d = sir_cov_data();
    c.change(d);
    EXPECT_EQ(error_of<std::invalid_argument>([&] { model_hmm_cov m(d, 0, nullptr); }),
              "Exception: " + c.message)
        << c.what;
  }
  // Reading a context with the wrong shape, or a missing variable, raises std::runtime_error
  // rather than std::invalid_argument.
  const std::vector<bad> unreadable = {
      {"x_ih with a row too few",
       [](data_list& d) { d.reals("x_ih", {0, 1, 0, 1, 0}, {5, 1}); },
       "mismatch in dimension declared and found in context; processing stage=data "
       "initialization; variable name=x_ih; position=0; dims declared=(6,1); dims "
       "found=(5,1)" + loc(342, 2, 34)},
      {"x_eh with a column too many",
       [](data_list& d) { d.reals("x_eh", std::vector<double>(18, 0.0), {6, 3}); },
       "mismatch in dimension declared and found in context; processing stage=data "
       "initialization; variable name=x_eh; position=1; dims declared=(6,2); dims "
       "found=(6,3)" + loc(344, 2, 34)},
      {"missing k_eh", [](data_list& d) { d.erase("k_eh"); },
       "variable does not exist; processing stage=data initialization; variable "
       "name=k_eh; base type=int" + loc(343, 2, 11)},
  };
  for (const auto& c : unreadable) {
    data_list d = sir_cov_data();
    c.change(d);
    EXPECT_EQ(error_of<std::runtime_error>([&] { model_hmm_cov m(d, 0, nullptr); }),
              "Exception: " + c.message)
        << c.what;
  }
  // compete has an upper bound of 1; the message index is 1-based, so compete[2] is the 5.
  data_list d = sir_cov_data();
  d.ints("compete", std::vector<int>{1, 5, 0});
  EXPECT_EQ(error_of<std::domain_error>([&] { model_hmm_cov m(d, 0, nullptr); }),
            "Exception: model_hmm_cov_namespace::model_hmm_cov: compete[2] is 5, but must "
            "be less than or equal to 1.000000" + loc(318, 2, 48));

  model_hmm_cov m(sir_cov_data(), 0, nullptr);
  // sir_cov_data's hh_size sums to 6, so both probability matrices get six rows, as the declared
  // dims (6,1) and (6,2) above show.
  EXPECT_EQ(m.ih_prob_rows, 6);
  EXPECT_EQ(m.eh_prob_rows, 6);
  // Eigen indices are 0-based: (0, 1) is row 1, column 2.
  EXPECT_DOUBLE_EQ(m.x_eh(0, 1), 1.0);  // first value of column 2
  // Block sizes in order: logit_params 1, logit_mult_params 0, beta_eh 2, beta_ih 1, beta0_ih 1,
  // beta0_eh 1, for 6 unconstrained parameters.
  EXPECT_EQ(m.num_params_r(), 1u + 0 + 2 + 1 + 1 + 1);
}

TEST(hmm_cov_parameters, blocks_come_in_this_models_order) {
  data_list d = sir_cov_data();
  // One multiplier and two eh intercepts make each block distinguishable, giving 1 + 1 + 2 + 1 + 1
  // + 2 = 8 values.
  d.ints("n_mult_params", 1).ints("n_eh_inf_prob", 2);
  model_hmm_cov m(d, 0, nullptr);
  data_list inits;
  inits.reals("logit_params", std::vector<double>{0.5})
      .reals("logit_mult_params", std::vector<double>{0.25})
      .reals("beta_eh", std::vector<double>{1, 2})
      .reals("beta_ih", std::vector<double>{3})
      .reals("beta0_ih", std::vector<double>{-1})
      .reals("beta0_eh", std::vector<double>{-2, -4});
  std::vector<int> ints;
  std::vector<double> out;
  m.transform_inits(inits, ints, out, nullptr);
  // The values come back unchanged, in block order, so every block here is on the unconstrained
  // scale.
  EXPECT_EQ(out, (std::vector<double>{0.5, 0.25, 1, 2, 3, -1, -2, -4}));
  EXPECT_EQ(error_of<std::runtime_error>([&] {
              // Three values run out partway through beta_eh.
              m.unconstrain_array(std::vector<double>{0.5, 0.25, 1}, out, nullptr);
            }),
            "Exception: no more scalars to read" + loc(357, 2, 23));
  // A context that returns more values than it declares overruns the vector:
  // the vector block is written in one piece, so its size is reported.
  data_list long_list = inits;
  // Seven logit_params values fill positions 0 to 6 and logit_mult_params fills position 7.
  // beta_eh's two values would then start at position 8 of a capacity of 8, which is the overrun
  // reported.
  long_list.reals("logit_params", std::vector<double>(7, 0.5), {1});
  EXPECT_EQ(error_of<std::runtime_error>(
                [&] { m.transform_inits(long_list, ints, out, nullptr); }),
            "Exception: In serializer: Storage capacity [8] exceeded while writing value "
            "of size [2] from position [8]. This is an internal error, if you see it "
            "please report it as an issue on the Stan github repository."
                + loc(357, 2, 23));
  // Changing inits here is safe because long_list was copied from it earlier.
  inits.reals("beta_ih", std::vector<double>{3, 4});
  EXPECT_EQ(error_of<std::runtime_error>([&] { m.transform_inits(inits, ints, out, nullptr); }),
            "Exception: mismatch in dimension declared and found in context; processing "
            "stage=parameter initialization; variable name=beta_ih; position=0; dims "
            "declared=(1); dims found=(2)" + loc(358, 2, 23));
}

TEST(hmm_cov_outputs, names_draws_and_the_covariate_formula) {
  model_hmm_cov m(sir_cov_data(), 0, nullptr);
  EXPECT_EQ(m.model_name(), "model_hmm_cov");
  std::vector<std::string> families;
  // The flags include transformed parameters but not generated quantities: six parameter blocks,
  // then ih_prob, eh_prob, params and mult_params.
  m.get_param_names(families, true, false);
  EXPECT_EQ(families, (std::vector<std::string>{"logit_params", "logit_mult_params",
                                                "beta_eh", "beta_ih", "beta0_ih",
                                                "beta0_eh", "ih_prob", "eh_prob",
                                                "params", "mult_params"}));
  std::vector<std::vector<size_t>> dims;
  m.get_dims(dims, true, false);
  // dims[6] is ih_prob, one row per individual and one column per ih channel; dims[2] is beta_eh
  // with k_eh = 2.
  EXPECT_EQ(dims[6], (std::vector<size_t>{6, 1}));
  EXPECT_EQ(dims[2], (std::vector<size_t>{2}));
  std::vector<std::string> names;
  m.constrained_param_names(names, true, false);
  // P = 6 parameters, T = 6 + 6 + 1 transformed values.
  ASSERT_EQ(names.size(), 6u + 13u);
  // Indices 0 to 5 are the parameters, 6 to 11 are ih_prob, 12 to 17 are eh_prob and 18 is params.
  EXPECT_EQ(names[5], "beta0_eh.1");
  EXPECT_EQ(names[6], "ih_prob.1.1");
  EXPECT_EQ(names[11], "ih_prob.6.1");
  EXPECT_EQ(names[12], "eh_prob.1.1");

  const Eigen::VectorXd theta = theta6();
  const auto values = draw(m, theta, true, false);
  // ih_prob[r, 1] = inv_logit(beta0_ih + x_ih[r] * beta_ih); x_ih = (0, 1, 0, 1, 0, 0).
  EXPECT_DOUBLE_EQ(values[6], stan::math::inv_logit(-1.0));
  // Row 2 has x_ih = 1, so the linear predictor is -1.0 + 1 × 0.5.
  EXPECT_DOUBLE_EQ(values[7], stan::math::inv_logit(-1.0 + 0.5));
  // eh_prob[r, 1] = inv_logit(beta0_eh + x_eh[r] * beta_eh); row 2 is (1, 0).
  EXPECT_DOUBLE_EQ(values[13], stan::math::inv_logit(-3.0 - 0.3));
  // params is inv_logit of logit_params, -1.5.
  EXPECT_DOUBLE_EQ(values[18], stan::math::inv_logit(-1.5));  // params

  const auto all = draw(m, theta, true, true);
  // Adding generated quantities appends 3 + 18 × 5 values to the 19 above.
  EXPECT_EQ(all.size(), 19u + 3u + 18u * 5u);
}

TEST(hmm_cov_log_density, priors_gradient_and_threads) {
  model_hmm_cov m(sir_cov_data(), 0, nullptr);
  const Eigen::VectorXd theta = theta6();
  expect_consistent_log_density(m, theta);
  expect_thread_count_irrelevant(m, theta);
  using stan::math::normal_lpdf;
  // These are the two intercepts under normal(-3, 3) and the three coefficients under normal(0,
  // 3), evaluated at theta6. logit_params adds nothing, so the gap between the full density and
  // the propto density is exactly this sum.
  const double priors = normal_lpdf(-3.0, -3.0, 3.0) + normal_lpdf(-1.0, -3.0, 3.0)
                        + normal_lpdf(-0.3, 0.0, 3.0) + normal_lpdf(0.7, 0.0, 3.0)
                        + normal_lpdf(0.5, 0.0, 3.0);
  EXPECT_NEAR(log_density(m, theta) - log_density(m, theta, true), priors, 1e-12);
  // The first block in prior order holding a NaN is reported: beta0_ih here.
  Eigen::VectorXd bad = theta;
  // Index 1 is beta_eh's first coefficient and index 4 is beta0_ih; both are NaN so the test can
  // tell which prior is evaluated first.
  bad(1) = std::nan("");
  bad(4) = std::nan("");
  EXPECT_EQ(error_of<std::domain_error>([&] { log_density(m, bad); }),
            "Exception: normal_lpdf: Random variable[1] is nan, but must be not nan!"
                + loc(378, 2, 26));
}

TEST(hmm_cov_log_density, long_series_keep_their_exact_value_and_gradient) {
  // logit_params has no prior, the coefficients normal(0, 3), the intercepts
  // normal(-3, 3).
  for (const int days : {330, 400, 1500}) {
    SCOPED_TRACE(days);
    data_list d = long_series(days);
    // long_series has one covariate row. It gets one ih covariate of 1 and eh covariates (1,
    // -0.5), so all three coefficients affect the density.
    d.ints("k_ih", 1).reals("x_ih", {1}, {1, 1}).ints("k_eh", 2).reals("x_eh", {1, -0.5}, {1, 2});
    model_hmm_cov m(d, 0, nullptr);
    // The last argument gives, per entry of theta, the prior location from the comment above, with
    // NaN for logit_params, which has no prior.
    expect_long_series_exact(m, days, theta6(), {std::nan(""), 0, 0, 0, -3, -3});
  }
}

TEST(hmm_cov_forward, members_read_their_own_rows) {
  // hh_size = (2, 3, 4): household 3 reads rows 6 to 9 and no other.
  data_list d = sir_cov_data();
  // 2 + 3 + 4 = 9 individuals, so both covariate matrices get nine rows.
  d.ints("hh_size", std::vector<int>{2, 3, 4})
      .reals("x_ih", std::vector<double>(9, 0.0), {9, 1})
      .reals("x_eh", std::vector<double>(18, 0.0), {9, 2});
  model_hmm_cov cov(d, 0, nullptr);
  model_hmm base(d, 0, nullptr);
  const auto& h = cov.data;
  Eigen::MatrixXd ih = Eigen::MatrixXd::Constant(9, 1, 0.9);
  Eigen::MatrixXd eh = Eigen::MatrixXd::Constant(9, 1, 0.9);
  // Rows 5 to 8 (0-based) are household 3's members. They get the same values the shared run uses,
  // while every other row gets 0.9, so any read outside the household would change the result.
  ih.block(5, 0, 4, 1).setConstant(0.2);
  eh.block(5, 0, 4, 1).setConstant(0.05);
  const std::vector<double> params = {0.1}, mult = {};
  // The locations type picks how hh_forward indexes ih_prob and eh_prob: per-individual rows for
  // the covariate model, one shared value for the base model. Both runs read household 3 from the
  // same data.
  auto forward = [&](auto locations, const auto& ih_prob, const auto& eh_prob) {
    using L = decltype(locations);
    return tavrin::hh_forward<L>(
        3, h.hh_size, h.n_obs_type, h.n_states, h.y, h.part_id, h.t_day, h.obs_per_hh,
        h.hh_start_ind, h.hh_end_ind, h.hh_tmax, h.inf_states, h.n_ih_inf_prob,
        h.n_eh_inf_prob, h.n_trans_fit, h.param_index, h.trans_index, h.source_states,
        h.n_mult_fit, h.compete, h.mult_param_index, h.mult_index, h.trans,
        h.transition_multiplier, params, mult, ih_prob, eh_prob, h.obs_prob,
        h.init_probs, h.epsilon, nullptr);
  };
  const Eigen::MatrixXd per_individual = forward(hmm_cov_locations{}, ih, eh);
  const Eigen::MatrixXd shared
      = forward(hmm_locations{}, std::vector<double>{0.2}, std::vector<double>{0.05});
  ASSERT_EQ(per_individual.rows(), 12);
  for (int r = 0; r < 12; ++r) {
    for (int c = 0; c < per_individual.cols(); ++c) {
      // NaN never compares equal, so NaN cells are only required to be NaN on both sides.
      if (std::isnan(shared(r, c))) {
        EXPECT_TRUE(std::isnan(per_individual(r, c)));
      } else {
        // Exact equality is required, not a tolerance: the two paths must do the same arithmetic.
        EXPECT_EQ(per_individual(r, c), shared(r, c)) << r << ", " << c;
      }
    }
  }
  // More infectious states than channels: the channel column runs out.
  data_list two = sir_cov_data();
  // Three infectious states but only two ih channels, so the third state's column lookup fails at
  // runtime rather than at construction.
  two.ints("n_inf_states", 3)
      .ints("inf_states", std::vector<int>{1, 2, 3})
      .ints("n_ih_inf_prob", 2);
  model_hmm_cov over(two, 0, nullptr);
  Eigen::VectorXd theta(7);
  // beta0_ih now has two entries (-1.0, -1.0), making seven parameters.
  theta << -1.5, -0.3, 0.7, 0.5, -1.0, -1.0, -3.0;
  const std::string msg = error_of<std::out_of_range>([&] { log_density(over, theta); });
  // The message carries a chain of locations, so the test only checks that it contains the
  // expected text.
  EXPECT_NE(msg.find("matrix[uni,uni] column indexing: accessing element out of range. "
                     "index 3 out of range; expecting index to be between 1 and 2"
                     + loc(183, 14, 144) + loc(294, 4, 301, 27) + loc(384, 2, 394, 54)),
            std::string::npos)
      << msg;
}

TEST(hmm_cov_forward, extreme_rows_fail_at_this_models_statements) {
  expect_evaluation_failures<model_hmm_cov>(
      sir_cov_data(), theta6(), extreme_row_failures(loc(105, 4, 49), loc(116, 6, 120, 7)),
      loc(294, 4, 301, 27) + loc(384, 2, 394, 54));
}

TEST(hmm_cov_cross_model, without_covariates_it_is_the_base_model) {
  data_list d = sir_data();
  model_hmm base(d, 0, nullptr);
  // Zero covariates leave only intercepts, so each probability is the same for every individual.
  d.ints("k_ih", 0).reals("x_ih", {}, {6, 0}).ints("k_eh", 0).reals("x_eh", {}, {6, 0});
  model_hmm_cov cov(d, 0, nullptr);
  Eigen::VectorXd tb(3), tc(3);
  // The two models declare their intercepts in opposite orders, so theta and the gradient entries
  // are swapped between them.
  tb << -1.5, -3.0, -1.0;  // logit_params, beta0_eh, beta0_ih
  tc << -1.5, -1.0, -3.0;  // logit_params, beta0_ih, beta0_eh
  for (bool propto : {false, true})
    EXPECT_NEAR(log_density(cov, tc, propto), log_density(base, tb, propto), 1e-12);
  Eigen::VectorXd gb, gc;
  EXPECT_NEAR(log_density_grad(cov, tc, gc), log_density_grad(base, tb, gb), 1e-12);
  EXPECT_NEAR(gc(0), gb(0), 1e-10);
  // Gradient index 1 of the covariate model is beta0_ih, which is index 2 in the base model.
  EXPECT_NEAR(gc(1), gb(2), 1e-10);
  EXPECT_NEAR(gc(2), gb(1), 1e-10);
  // The forward values of every household, through the generated quantities.
  const auto db = draw(base, tb, false, true), dc = draw(cov, tc, false, true);
  ASSERT_EQ(db.size(), dc.size());
  // Starting at 3 skips the parameter entries, whose order differs; everything after them must
  // match bit for bit.
  for (size_t i = 3; i < db.size(); ++i) EXPECT_EQ(db[i], dc[i]) << i;
}

TEST(hmm_cov_forward, an_impossible_state_keeps_log_forward_value_minus_inf) {
  expect_impossible_states_exact<model_hmm_cov>(sir_cov_data(), theta6());
}

TEST(hmm_cov_log_density, a_large_study_has_the_same_bits_on_any_number_of_threads) {
  // A larger simulated study is used, with more households, so threading can split the work across
  // many of them.
  model_hmm_cov m(simulated_sir_study(300, true, 7), 0, nullptr);
  expect_thread_count_irrelevant(m, theta6(), 20);
}
