/*
 * Defines the base household model as a Stan model class that supplies the model-specific pieces
 * to the tavrin::household_model template it derives from, passing itself and hmm_locations as the
 * template arguments. The constructor first reads the household data, then checks each declared
 * parameter size against a data count. At each evaluation read_parameters takes four blocks off
 * the parameter vector in the order blocks() lists, transform turns each through inv_logit into a
 * probability, and add_priors adds normal priors on the two intercept blocks. The writers and the
 * three name and dimension lists follow one order: parameters, then transformed parameters, then
 * the outputs llik_final and logalpha.
 */
#ifndef TAVRIN_MODELS_HMM_MODEL_HMM_HPP
#define TAVRIN_MODELS_HMM_MODEL_HMM_HPP

// The household transmission model: every member of a household follows a
// hidden Markov chain over its infection states, and members infect each other
// through the infection pressure inside the household. Each infection channel
// has one probability, shared by everybody.

#include <array>
#include <cstdint>

#include <stan/model/model_header.hpp>

#include "../../shared/household_model.hpp"
#include "locations.hpp"

namespace model_hmm_namespace {

using tavrin::block;
using tavrin::stmt;

// An inline variable, so the program has one profile map however many translation units include
// this header.
inline stan::math::profile_map profiles__;

class model_hmm final : public tavrin::household_model<model_hmm, hmm_locations> {
 public:
  static constexpr const char* function_name = "model_hmm_namespace::model_hmm";

  // The seed and output stream are accepted so the model can be built with three arguments, but
  // neither is used.
  model_hmm(const stan::io::var_context& context, unsigned int /*random_seed*/ = 0,
            std::ostream* /*pstream*/ = nullptr) {
    // construct receives two steps; the second reads data.n_params and the other counts, so it
    // depends on the first having filled them in.
    construct(
        [&](stmt& at) {
          tavrin::field_reader in(context, at);
          // The base model reads no fields beyond the shared household data, hence the empty
          // extra-fields callback.
          tavrin::read_household_data(data, in, function_name, [] {});
        },
        [&](stmt& at) {
          tavrin::field_reader in(context, at);
          // Each check ties a parameter block's declared size to a data count, for instance
          // logit_params to n_params.
          in.size_test(stmt::logit_params_size, "logit_params", "n_params",
                       data.n_params);
          in.size_test(stmt::logit_mult_params_size, "logit_mult_params",
                       "n_mult_params", data.n_mult_params);
          in.size_test(stmt::beta0_eh_size, "beta0_eh", "n_eh_inf_prob",
                       data.n_eh_inf_prob);
          in.size_test(stmt::beta0_ih_size, "beta0_ih", "n_ih_inf_prob",
                       data.n_ih_inf_prob);
        });
  }

  // Parameter blocks, in the order of the unconstrained vector.
  std::array<block, 4> blocks() const {
    // Order and sizes here must agree with read_parameters and write_parameters, which handle the
    // same four blocks in the same order; each entry pairs a block with its size and its
    // declaration step.
    return {{{"logit_params", "assigning variable logit_params", data.n_params,
              stmt::logit_params_decl, false},
             {"logit_mult_params", "assigning variable logit_mult_params",
              data.n_mult_params, stmt::logit_mult_params_decl, false},
             {"beta0_eh", "assigning variable beta0_eh", data.n_eh_inf_prob,
              stmt::beta0_eh_decl, false},
             {"beta0_ih", "assigning variable beta0_ih", data.n_ih_inf_prob,
              stmt::beta0_ih_decl, false}}};
  }

  // The parameters and transformed parameters of one evaluation.
  template <typename T>
  struct values {
    // The raw blocks as read from the parameter vector, on the logit scale.
    std::vector<T> logit_params, logit_mult_params, beta0_eh, beta0_ih;
    // The transformed blocks: inv_logit of the blocks above, filled in by transform.
    std::vector<T> ih_prob, eh_prob, params, mult_params;
  };

  template <typename T, typename VecR, typename VecI>
  values<T> read_parameters(stmt& at, VecR& params_r, VecI& params_i) const {
    stan::io::deserializer<T> in(params_r, params_i);
    values<T> v;
    // Setting `at` before each read means `at` names the block being read if that read throws.
    at = stmt::logit_params_decl;
    // The deserializer consumes values in sequence, so this order is the layout of params_r: with
    // n_params 1, no mult_params and one channel of each kind, entries 0, 1 and 2 are
    // logit_params, beta0_eh and beta0_ih.
    v.logit_params = in.template read<std::vector<T>>(data.n_params);
    at = stmt::logit_mult_params_decl;
    v.logit_mult_params = in.template read<std::vector<T>>(data.n_mult_params);
    at = stmt::beta0_eh_decl;
    v.beta0_eh = in.template read<std::vector<T>>(data.n_eh_inf_prob);
    at = stmt::beta0_ih_decl;
    v.beta0_ih = in.template read<std::vector<T>>(data.n_ih_inf_prob);
    // Each output is sized and filled with NaN before transform writes it, since
    // stan::model::assign checks the target's size against the value.
    const T nan(tavrin::nan_value);
    v.ih_prob.assign(data.n_ih_inf_prob, nan);
    v.eh_prob.assign(data.n_eh_inf_prob, nan);
    v.params.assign(data.n_params, nan);
    v.mult_params.assign(data.n_mult_params, nan);
    return v;
  }

  // Every block on the probability scale.
  template <typename T>
  void transform(stmt& at, values<T>& v) const {
    at = stmt::params_set;
    // Elementwise inverse logit; the benchmark's logit_params of -2 becomes about 0.119, beta0_eh
    // of -4.5 about 0.011 and beta0_ih of -2.7 about 0.063.
    stan::model::assign(v.params, stan::math::inv_logit(v.logit_params),
                        "assigning variable params");
    at = stmt::mult_params_set;
    stan::model::assign(v.mult_params, stan::math::inv_logit(v.logit_mult_params),
                        "assigning variable mult_params");
    at = stmt::ih_prob_set;
    stan::model::assign(v.ih_prob, stan::math::inv_logit(v.beta0_ih),
                        "assigning variable ih_prob");
    at = stmt::eh_prob_set;
    stan::model::assign(v.eh_prob, stan::math::inv_logit(v.beta0_eh),
                        "assigning variable eh_prob");
  }

  // Normal(-3, 3) priors on the infection intercepts.
  template <bool propto, typename T>
  void add_priors(stmt& at, const values<T>& v, stan::math::accumulator<T>& lp) const {
    // With propto true, normal_lpdf drops terms that are constant in its arguments; logit_params
    // and logit_mult_params receive no prior in this method.
    at = stmt::prior_beta0_eh;
    lp.add(stan::math::normal_lpdf<propto>(v.beta0_eh, -3.0, 3.0));
    at = stmt::prior_beta0_ih;
    lp.add(stan::math::normal_lpdf<propto>(v.beta0_ih, -3.0, 3.0));
  }

  void write_parameters(stan::io::serializer<double>& out,
                        const values<double>& v) const {
    // Must follow the order of get_param_names and constrained_param_names.
    out.write(v.logit_params);
    out.write(v.logit_mult_params);
    out.write(v.beta0_eh);
    out.write(v.beta0_ih);
  }

  void write_transformed(stan::io::serializer<double>& out,
                         const values<double>& v) const {
    // ih_prob comes first here, unlike in the parameter order, matching the transformed names in
    // get_param_names.
    out.write(v.ih_prob);
    out.write(v.eh_prob);
    out.write(v.params);
    out.write(v.mult_params);
  }

  std::int64_t transformed_length() const {
    // Casting the first count makes the whole sum 64-bit; the result counts the values that
    // write_transformed emits.
    return std::int64_t(data.n_ih_inf_prob) + data.n_eh_inf_prob + data.n_params
           + data.n_mult_params;
  }

  std::string model_name() const final { return "model_hmm"; }

  void get_param_names(std::vector<std::string>& names, bool include_tparams = true,
                       bool include_gqs = true) const final {
    // Names follow the order in which the writers emit blocks, and get_dims must give the matching
    // sizes at the same positions.
    names = {"logit_params", "logit_mult_params", "beta0_eh", "beta0_ih"};
    if (include_tparams)
      names.insert(names.end(), {"ih_prob", "eh_prob", "params", "mult_params"});
    if (include_gqs) names.insert(names.end(), {"llik_final", "logalpha"});
  }

  void get_dims(std::vector<std::vector<std::size_t>>& dims, bool include_tparams = true,
                bool include_gqs = true) const final {
    using tavrin::dim;
    // Every block here is one-dimensional, so each dims entry holds a single size.
    dims = {{dim(data.n_params)}, {dim(data.n_mult_params)},
            {dim(data.n_eh_inf_prob)}, {dim(data.n_ih_inf_prob)}};
    if (include_tparams)
      dims.insert(dims.end(), {{dim(data.n_ih_inf_prob)}, {dim(data.n_eh_inf_prob)},
                               {dim(data.n_params)}, {dim(data.n_mult_params)}});
    if (include_gqs) tavrin::append_output_dims(dims, data);
  }

  void constrained_param_names(std::vector<std::string>& names,
                               bool include_tparams = true,
                               bool include_gqs = true) const final {
    using tavrin::append_flat_names;
    append_flat_names(names, "logit_params", data.n_params);
    append_flat_names(names, "logit_mult_params", data.n_mult_params);
    append_flat_names(names, "beta0_eh", data.n_eh_inf_prob);
    append_flat_names(names, "beta0_ih", data.n_ih_inf_prob);
    if (include_tparams) {
      append_flat_names(names, "ih_prob", data.n_ih_inf_prob);
      append_flat_names(names, "eh_prob", data.n_eh_inf_prob);
      append_flat_names(names, "params", data.n_params);
      append_flat_names(names, "mult_params", data.n_mult_params);
    }
    // Output names go after every parameter and transformed parameter, the same position they take
    // in get_param_names.
    if (include_gqs) tavrin::append_output_names(names, data);
  }
};

}  // namespace model_hmm_namespace

#endif
