/*
 * Defines the covariate household model as a Stan model class for the tavrin::household_model
 * template it derives from; it has the base model's shape plus individual covariates. The
 * constructor reads two covariate matrices as extra household data, with one row per individual,
 * and carries the individual count from the data step to the size step through a local variable.
 * Each evaluation reads six blocks in the order blocks() lists, turns the logit blocks into
 * probabilities, and lets set_channels build ih_prob and eh_prob column by column from covariates,
 * coefficients and per-channel intercepts. Priors cover the intercepts and coefficients, and the
 * writers and name lists share one order.
 */
#ifndef TAVRIN_MODELS_HMM_COV_MODEL_HMM_COV_HPP
#define TAVRIN_MODELS_HMM_COV_MODEL_HMM_COV_HPP

// The household transmission model with covariates: individual covariates
// shift each person's within-household and external infection probabilities,
// so these are matrices with one row per individual (households in order, then
// members) and one column per infection channel. Everything else is the base
// model's.

#include <array>
#include <cstdint>

#include <stan/model/model_header.hpp>

#include "../../shared/household_model.hpp"
#include "locations.hpp"

namespace model_hmm_cov_namespace {

using tavrin::block;
using tavrin::stmt;

inline stan::math::profile_map profiles__;

class model_hmm_cov final
    : public tavrin::household_model<model_hmm_cov, hmm_cov_locations> {
 public:
  static constexpr const char* function_name = "model_hmm_cov_namespace::model_hmm_cov";

  // Covariates of every individual: x_ih enters ih_prob, x_eh enters eh_prob.
  int k_ih = tavrin::int_unset;
  // One row per individual, in data order, and k_ih columns; read once during construction.
  Eigen::MatrixXd x_ih;
  // Stays int_unset until the data step reads it; it sizes beta_eh and the columns of x_eh.
  int k_eh = tavrin::int_unset;
  Eigen::MatrixXd x_eh;
  // Rows of ih_prob and eh_prob: one per individual.
  int ih_prob_rows = 0;
  // Both stay 0 until the size step copies the individual count into them.
  int eh_prob_rows = 0;

  model_hmm_cov(const stan::io::var_context& context, unsigned int /*random_seed*/ = 0,
                std::ostream* /*pstream*/ = nullptr) {
    // Shared by both steps: the data step sets it to the sum of hh_size and the size step copies
    // it into the row counts, so the size step has to run after the data step.
    int individuals = 0;
    construct(
        [&](stmt& at) {
          tavrin::field_reader in(context, at);
          // The callback uses data.hh_size, so it needs the shared fields to have been read before
          // it runs.
          tavrin::read_household_data(data, in, function_name, [&] {
            k_ih = in.read_int(stmt::k_ih_read, "k_ih");
            in.enter(stmt::x_ih_rows);
            // Households of sizes 3, 2 and 4 give 9 individuals, so x_ih must then be 9 by k_ih.
            individuals = tavrin::checked_sum(data.hh_size, "sum(hh_size)");
            in.size_test(stmt::x_ih_rows, "x_ih", "sum(hh_size)", individuals);
            in.size_test(stmt::x_ih_cols, "x_ih", "k_ih", k_ih);
            x_ih = in.read_matrix(stmt::x_ih_read, "x_ih", individuals, k_ih);
            k_eh = in.read_int(stmt::k_eh_read, "k_eh");
            // x_eh uses the same row count; only its column count, k_eh, differs.
            in.size_test(stmt::x_eh_rows, "x_eh", "sum(hh_size)", individuals);
            in.size_test(stmt::x_eh_cols, "x_eh", "k_eh", k_eh);
            x_eh = in.read_matrix(stmt::x_eh_read, "x_eh", individuals, k_eh);
          });
        },
        [&](stmt& at) {
          tavrin::field_reader in(context, at);
          in.size_test(stmt::logit_params_size, "logit_params", "n_params",
                       data.n_params);
          in.size_test(stmt::logit_mult_params_size, "logit_mult_params",
                       "n_mult_params", data.n_mult_params);
          // The coefficient blocks take their sizes from the covariate column counts, not from the
          // channel counts.
          in.size_test(stmt::beta_eh_size, "beta_eh", "k_eh", k_eh);
          in.size_test(stmt::beta_ih_size, "beta_ih", "k_ih", k_ih);
          in.size_test(stmt::beta0_ih_size, "beta0_ih", "n_ih_inf_prob",
                       data.n_ih_inf_prob);
          in.size_test(stmt::beta0_eh_size, "beta0_eh", "n_eh_inf_prob",
                       data.n_eh_inf_prob);
          // Both matrices get one row per individual; the row counts are set here, in the size
          // step, from the count found in the data step.
          ih_prob_rows = individuals;
          in.size_test(stmt::ih_prob_rows_size, "ih_prob", "sum(hh_size)", ih_prob_rows);
          eh_prob_rows = individuals;
          in.size_test(stmt::eh_prob_rows_size, "eh_prob", "sum(hh_size)", eh_prob_rows);
        });
  }

  // Parameter blocks, in the order of the unconstrained vector.
  std::array<block, 6> blocks() const {
    // Six blocks; beta0_ih precedes beta0_eh, the reverse of the base model, and read_parameters,
    // write_parameters and the name lists all follow this order. The two coefficient entries are
    // the only ones whose last flag is true.
    return {{{"logit_params", "assigning variable logit_params", data.n_params,
              stmt::logit_params_decl, false},
             {"logit_mult_params", "assigning variable logit_mult_params",
              data.n_mult_params, stmt::logit_mult_params_decl, false},
             {"beta_eh", "assigning variable beta_eh", k_eh, stmt::beta_eh_decl, true},
             {"beta_ih", "assigning variable beta_ih", k_ih, stmt::beta_ih_decl, true},
             {"beta0_ih", "assigning variable beta0_ih", data.n_ih_inf_prob,
              stmt::beta0_ih_decl, false},
             {"beta0_eh", "assigning variable beta0_eh", data.n_eh_inf_prob,
              stmt::beta0_eh_decl, false}}};
  }

  // The parameters and transformed parameters of one evaluation.
  template <typename T>
  struct values {
    std::vector<T> logit_params, logit_mult_params;
    // Coefficient vectors with k_eh and k_ih entries.
    Eigen::Matrix<T, -1, 1> beta_eh, beta_ih;
    std::vector<T> beta0_ih, beta0_eh;
    // Individuals by channels, filled column by column in set_channels.
    Eigen::Matrix<T, -1, -1> ih_prob, eh_prob;
    std::vector<T> params, mult_params;
  };

  template <typename T, typename VecR, typename VecI>
  values<T> read_parameters(stmt& at, VecR& params_r, VecI& params_i) const {
    stan::io::deserializer<T> in(params_r, params_i);
    values<T> v;
    at = stmt::logit_params_decl;
    // With the benchmark's six values, the layout is logit_params -2, beta_eh (-0.3, 0.7), beta_ih
    // 0.5, beta0_ih -2.7 and beta0_eh -4.5, which fits n_params 1, no mult_params, k_eh 2, k_ih 1
    // and one channel of each kind.
    v.logit_params = in.template read<std::vector<T>>(data.n_params);
    at = stmt::logit_mult_params_decl;
    v.logit_mult_params = in.template read<std::vector<T>>(data.n_mult_params);
    at = stmt::beta_eh_decl;
    v.beta_eh = in.template read<Eigen::Matrix<T, -1, 1>>(k_eh);
    at = stmt::beta_ih_decl;
    v.beta_ih = in.template read<Eigen::Matrix<T, -1, 1>>(k_ih);
    at = stmt::beta0_ih_decl;
    v.beta0_ih = in.template read<std::vector<T>>(data.n_ih_inf_prob);
    at = stmt::beta0_eh_decl;
    v.beta0_eh = in.template read<std::vector<T>>(data.n_eh_inf_prob);
    const T nan(tavrin::nan_value);
    // Sized rows by channels and filled with NaN, so each column assignment in set_channels finds
    // a target of the right shape.
    v.ih_prob = Eigen::Matrix<T, -1, -1>::Constant(ih_prob_rows, data.n_ih_inf_prob, nan);
    v.eh_prob = Eigen::Matrix<T, -1, -1>::Constant(eh_prob_rows, data.n_eh_inf_prob, nan);
    v.params.assign(data.n_params, nan);
    v.mult_params.assign(data.n_mult_params, nan);
    return v;
  }

  // ih_prob[r, j] = inv_logit(beta0_ih[j] + x_ih[r] * beta_ih), and likewise
  // for eh_prob: one column per channel, one row per individual.
  template <typename T>
  void transform(stmt& at, values<T>& v) const {
    at = stmt::params_set;
    stan::model::assign(v.params, stan::math::inv_logit(v.logit_params),
                        "assigning variable params");
    at = stmt::mult_params_set;
    stan::model::assign(v.mult_params, stan::math::inv_logit(v.logit_mult_params),
                        "assigning variable mult_params");
    // One routine builds both matrices; only the covariates, coefficients and intercepts passed to
    // it differ.
    set_channels(at, stmt::ih_prob_set, v.ih_prob, x_ih, v.beta_ih, v.beta0_ih,
                 "beta0_ih", "assigning variable ih_prob");
    set_channels(at, stmt::eh_prob_set, v.eh_prob, x_eh, v.beta_eh, v.beta0_eh,
                 "beta0_eh", "assigning variable eh_prob");
  }

  // Normal(-3, 3) priors on the intercepts, normal(0, 3) on the coefficients.
  template <bool propto, typename T>
  void add_priors(stmt& at, const values<T>& v, stan::math::accumulator<T>& lp) const {
    at = stmt::prior_beta0_eh;
    // Intercepts are centred at -3 and the coefficients below at 0; as in the base model, the
    // logit blocks get no prior here.
    lp.add(stan::math::normal_lpdf<propto>(v.beta0_eh, -3.0, 3.0));
    at = stmt::prior_beta0_ih;
    lp.add(stan::math::normal_lpdf<propto>(v.beta0_ih, -3.0, 3.0));
    at = stmt::prior_beta_eh;
    lp.add(stan::math::normal_lpdf<propto>(v.beta_eh, 0.0, 3.0));
    at = stmt::prior_beta_ih;
    lp.add(stan::math::normal_lpdf<propto>(v.beta_ih, 0.0, 3.0));
  }

  void write_parameters(stan::io::serializer<double>& out,
                        const values<double>& v) const {
    out.write(v.logit_params);
    out.write(v.logit_mult_params);
    // The coefficient vectors are written between the logit blocks and the intercepts, matching
    // blocks().
    out.write(v.beta_eh);
    out.write(v.beta_ih);
    out.write(v.beta0_ih);
    out.write(v.beta0_eh);
  }

  void write_transformed(stan::io::serializer<double>& out,
                         const values<double>& v) const {
    // The whole matrices are written, rows by channels, as get_dims describes them.
    out.write(v.ih_prob);
    out.write(v.eh_prob);
    out.write(v.params);
    out.write(v.mult_params);
  }

  std::int64_t transformed_length() const {
    // With 9 individuals, one channel of each kind, n_params 1 and no mult_params this gives 9 + 9
    // + 1 + 0 = 19; the products are formed in 64 bits rather than int.
    return std::int64_t(ih_prob_rows) * data.n_ih_inf_prob
           + std::int64_t(eh_prob_rows) * data.n_eh_inf_prob + data.n_params
           + data.n_mult_params;
  }

  std::string model_name() const final { return "model_hmm_cov"; }

  void get_param_names(std::vector<std::string>& names, bool include_tparams = true,
                       bool include_gqs = true) const final {
    // Same order as blocks() and write_parameters, with beta0_ih before beta0_eh.
    names = {"logit_params", "logit_mult_params", "beta_eh", "beta_ih",
             "beta0_ih", "beta0_eh"};
    if (include_tparams)
      names.insert(names.end(), {"ih_prob", "eh_prob", "params", "mult_params"});
    if (include_gqs) names.insert(names.end(), {"llik_final", "logalpha"});
  }

  void get_dims(std::vector<std::vector<std::size_t>>& dims, bool include_tparams = true,
                bool include_gqs = true) const final {
    using tavrin::dim;
    dims = {{dim(data.n_params)}, {dim(data.n_mult_params)}, {dim(k_eh)},
            {dim(k_ih)}, {dim(data.n_ih_inf_prob)}, {dim(data.n_eh_inf_prob)}};
    if (include_tparams)
      dims.insert(dims.end(), {{dim(ih_prob_rows), dim(data.n_ih_inf_prob)},
                               {dim(eh_prob_rows), dim(data.n_eh_inf_prob)},
                               {dim(data.n_params)}, {dim(data.n_mult_params)}});
    if (include_gqs) tavrin::append_output_dims(dims, data);
  }

  void constrained_param_names(std::vector<std::string>& names,
                               bool include_tparams = true,
                               bool include_gqs = true) const final {
    using tavrin::append_flat_names;
    append_flat_names(names, "logit_params", data.n_params);
    append_flat_names(names, "logit_mult_params", data.n_mult_params);
    append_flat_names(names, "beta_eh", k_eh);
    append_flat_names(names, "beta_ih", k_ih);
    append_flat_names(names, "beta0_ih", data.n_ih_inf_prob);
    append_flat_names(names, "beta0_eh", data.n_eh_inf_prob);
    if (include_tparams) {
      // The matrix blocks pass rows and columns to append_flat_names, in the same order as the
      // dims above.
      append_flat_names(names, "ih_prob", ih_prob_rows, data.n_ih_inf_prob);
      append_flat_names(names, "eh_prob", eh_prob_rows, data.n_eh_inf_prob);
      append_flat_names(names, "params", data.n_params);
      append_flat_names(names, "mult_params", data.n_mult_params);
    }
    if (include_gqs) tavrin::append_output_names(names, data);
  }

 private:
  // Column j of prob = inv_logit(intercept[j] + x * beta), one row per individual.
  template <typename T>
  static void set_channels(stmt& at, stmt column_stmt, Eigen::Matrix<T, -1, -1>& prob,
                           const Eigen::MatrixXd& x, const Eigen::Matrix<T, -1, 1>& beta,
                           const std::vector<T>& intercept, const char* intercept_name,
                           const char* assign_text) {
    // prob.cols() is the channel count fixed in read_parameters, which equals the intercept
    // vector's length.
    for (int j = 0; j < prob.cols(); ++j) {
      at = column_stmt;
      // x * beta is the same for every column, so channels differ only in their intercept;
      // stan::math::multiply requires x to have as many columns as beta has entries.
      const Eigen::Matrix<T, -1, 1> shift = stan::math::multiply(x, beta);
      // Stan indexing is 1-based, hence j + 1; rvalue checks the index against the size of the
      // vector.
      const T b0 = stan::model::rvalue(intercept, intercept_name,
                                       stan::model::index_uni(j + 1));
      // index_omni selects every row, so all of column j is assigned. For example, an x_eh row (1,
      // 0) with beta_eh (-0.3, 0.7) and beta0_eh -4.5 gives inv_logit(-4.8), about 0.008.
      stan::model::assign(prob, stan::math::inv_logit(stan::math::add(b0, shift)),
                          assign_text, stan::model::index_omni(),
                          stan::model::index_uni(j + 1));
    }
  }
};

}  // namespace model_hmm_cov_namespace

#endif
