// The base household model through Stan's model interface.

#include <gtest/gtest.h>

#include "models/hmm/model_hmm.hpp"
#include "fixture.hpp"

using model_hmm_namespace::model_hmm;
using tavrin_test::sir_data;

TEST(hmm_smoke, builds_and_evaluates) {
  auto data = sir_data();
  model_hmm model(data, 0, nullptr);
  EXPECT_EQ(model.num_params_r(), 3u);
  Eigen::VectorXd theta(3);
  theta << -2.0, -4.0, -2.5;
  double lp = model.log_prob<false, false>(theta, nullptr);
  EXPECT_TRUE(std::isfinite(lp));
}
