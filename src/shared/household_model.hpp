/*
 * Adapts a pair of household models to Stan's model interface through the curiously recurring
 * template pattern, with each model deriving from household_model and supplying its blocks,
 * parameter reading, transform, priors, writers and names. Construction runs through construct,
 * which reads the data, fixes output sizes and counts the parameters before any density or draw
 * call. log_prob_impl and write_array_impl share one path: read the parameters, transform them,
 * then either add priors and the household sum or serialise parameters, transformed values and
 * generated quantities. Each step records its location in a shared stmt so that a failure is
 * rethrown with the last location reached.
 */
#ifndef TAVRIN_HOUSEHOLD_HOUSEHOLD_MODEL_HPP
#define TAVRIN_HOUSEHOLD_HOUSEHOLD_MODEL_HPP

// What both household models do the same way behind Stan's model interface.
// A model supplies its parameter blocks, how it reads, transforms, puts priors
// on and writes its parameters, and its output names; this class turns that
// into the log density, the draws and the parameter transforms.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <stan/model/model_header.hpp>

#include "data.hpp"
#include "model_parts.hpp"
#include "outputs.hpp"

namespace tavrin {

// Model must derive from this class with itself as the first argument, since self() downcasts this
// object to Model without any check.
template <typename Model, typename Locations>
class household_model : public stan::model::model_base_crtp<Model> {
 public:
  using Loc = Locations;

  // Filled by the read_fields step of construct and read, never changed, by every later call.
  household_data data;

  // The base starts with zero parameters; construct later sets num_params_r__ to the sum of the
  // block sizes.
  household_model() : stan::model::model_base_crtp<Model>(0) {}

  // log p(theta): the priors, then the household sum over oneTBB threads.
  template <bool propto__, bool jacobian__, typename VecR, typename VecI,
            stan::require_vector_like_t<VecR>* = nullptr,
            stan::require_vector_like_vt<std::is_integral, VecI>* = nullptr>
  stan::scalar_type_t<VecR> log_prob_impl(VecR& params_r, VecI& params_i,
                                          std::ostream* pstream = nullptr) const {
    using T = stan::scalar_type_t<VecR>;
    stan::math::accumulator<T> lp_accum;
    // Each step receives at, and the catch below reports the location reached when the exception
    // escaped.
    stmt at = stmt::before_start;
    try {
      auto v = self().template read_parameters<T>(at, params_r, params_i);
      self().transform(at, v);
      // The priors are added before the household sum, so a failing prior reports its own location
      // rather than the sum's.
      self().template add_priors<propto__>(at, v, lp_accum);
      lp_accum.add(household_sum<Loc>(at, data, v.params, v.mult_params, v.ih_prob,
                                      v.eh_prob, pstream));
    } catch (const std::exception& e) {
      rethrow_at<Loc>(e, at);
    }
    lp_accum.add(T(0));
    return lp_accum.sum();
  }

  template <bool propto__, bool jacobian__, typename T_>
  T_ log_prob(Eigen::Matrix<T_, -1, 1>& params_r, std::ostream* pstream = nullptr) const {
    // Left empty because these models take no integer parameters.
    Eigen::Matrix<int, -1, 1> params_i;
    return log_prob_impl<propto__, jacobian__>(params_r, params_i, pstream);
  }

  template <bool propto__, bool jacobian__, typename T_>
  T_ log_prob(std::vector<T_>& params_r, std::vector<int>& params_i,
              std::ostream* pstream = nullptr) const {
    return log_prob_impl<propto__, jacobian__>(params_r, params_i, pstream);
  }

  // Length of a draw: the parameters, then the transformed parameters and the
  // generated quantities when asked for.
  std::size_t draw_length(bool include_tparams, bool include_gqs) const {
    // For example, 5 parameters, a transformed length of 3, llik_final_size 10 and a 4 by 6
    // logalpha give 5+3+10+24=42 with both flags, or 39 without the transformed values.
    return static_cast<std::size_t>(
        static_cast<int>(this->num_params_r__)
        + (include_tparams ? static_cast<int>(self().transformed_length()) : 0)
        + (include_gqs ? data.llik_final_size + data.logalpha_rows * data.logalpha_cols
                       : 0));
  }

  template <typename VecR, typename VecI, typename VecVar>
  void write_array_impl(VecR& params_r, VecI& params_i, VecVar& vars,
                        bool include_tparams = true, bool include_gqs = true,
                        std::ostream* pstream = nullptr) const {
    stmt at = stmt::before_start;
    try {
      stan::io::serializer<double> out(vars);
      auto v = self().template read_parameters<double>(at, params_r, params_i);
      self().write_parameters(out, v);
      // Returning before the transform avoids that work when only the raw parameters are
      // requested.
      if (!include_tparams && !include_gqs) return;
      self().transform(at, v);
      if (include_tparams) self().write_transformed(out, v);
      if (!include_gqs) return;
      // Both outputs start as NaN, so any entry that generated_quantities leaves unwritten shows
      // up as NaN in the draw.
      Eigen::VectorXd llik_final = Eigen::VectorXd::Constant(data.llik_final_size, nan_value);
      Eigen::MatrixXd logalpha
          = Eigen::MatrixXd::Constant(data.logalpha_rows, data.logalpha_cols, nan_value);
      generated_quantities<Loc>(at, data, v.params, v.mult_params, v.ih_prob, v.eh_prob,
                                llik_final, logalpha, pstream);
      // Written in the same order that draw_length counts them: the vector first, then the matrix.
      out.write(llik_final);
      out.write(logalpha);
    } catch (const std::exception& e) {
      rethrow_at<Loc>(e, at);
    }
  }

  template <typename RNG>
  void write_array(RNG& /*base_rng*/, Eigen::Matrix<double, -1, 1>& params_r,
                   Eigen::Matrix<double, -1, 1>& vars, bool include_tparams = true,
                   bool include_gqs = true, std::ostream* pstream = nullptr) const {
    std::vector<int> params_i;
    // Sized by draw_length under the same flags, so the serializer fills exactly the slots that
    // write_array_impl writes.
    vars = Eigen::Matrix<double, -1, 1>::Constant(
        draw_length(include_tparams, include_gqs), nan_value);
    write_array_impl(params_r, params_i, vars, include_tparams, include_gqs, pstream);
  }

  template <typename RNG>
  void write_array(RNG& /*base_rng*/, std::vector<double>& params_r,
                   std::vector<int>& params_i, std::vector<double>& vars,
                   bool include_tparams = true, bool include_gqs = true,
                   std::ostream* pstream = nullptr) const {
    vars = std::vector<double>(draw_length(include_tparams, include_gqs), nan_value);
    write_array_impl(params_r, params_i, vars, include_tparams, include_gqs, pstream);
  }

  template <typename VecVar>
  void transform_inits_impl(const stan::io::var_context& context, VecVar& vars,
                            std::ostream* /*pstream*/ = nullptr) const {
    read_initial_values<Loc>(self().blocks(), context, vars);
  }

  void transform_inits(const stan::io::var_context& context,
                       std::vector<int>& /*params_i*/, std::vector<double>& vars,
                       std::ostream* pstream = nullptr) const override {
    // Sized to the unconstrained count before the blocks' initial values are read into it.
    vars.resize(this->num_params_r__);
    transform_inits_impl(context, vars, pstream);
  }

  void transform_inits(const stan::io::var_context& context,
                       Eigen::Matrix<double, -1, 1>& params_r,
                       std::ostream* pstream = nullptr) const override {
    std::vector<double> vars(params_r.size(), 0.0);
    // The resize sets the length to num_params_r__ whatever the incoming size of params_r was.
    vars.resize(this->num_params_r__);
    transform_inits_impl(context, vars, pstream);
    // Assigning from the Map copies the values, so params_r does not refer to the local vector
    // once it is destroyed.
    params_r = Eigen::Map<Eigen::Matrix<double, -1, 1>>(vars.data(), vars.size());
  }

  template <typename VecR, typename VecVar>
  void unconstrain_array_impl(const VecR& constrained, VecVar& vars,
                              std::ostream* /*pstream*/ = nullptr) const {
    copy_constrained<Loc>(self().blocks(), constrained, vars);
  }

  void unconstrain_array(const std::vector<double>& constrained,
                         std::vector<double>& vars,
                         std::ostream* pstream = nullptr) const override {
    // Prefilled with NaN, so a slot that copy_constrained does not reach stays visibly unset.
    vars = std::vector<double>(this->num_params_r__, nan_value);
    unconstrain_array_impl(constrained, vars, pstream);
  }

  void unconstrain_array(const Eigen::Matrix<double, -1, 1>& constrained,
                         Eigen::Matrix<double, -1, 1>& vars,
                         std::ostream* pstream = nullptr) const override {
    vars = Eigen::Matrix<double, -1, 1>::Constant(this->num_params_r__, nan_value);
    unconstrain_array_impl(constrained, vars, pstream);
  }

  std::vector<std::string> model_compile_info() const final {
    return {"stanc_version = stanc3 v2.39.0", "stancflags = --allow-undefined"};
  }

  // No parameter is constrained: the unconstrained names are the constrained
  // ones, under the same flags.
  void unconstrained_param_names(std::vector<std::string>& names,
                                 bool include_tparams = true,
                                 bool include_gqs = true) const final {
    // Because the names match, the draw layout is the same in both spaces.
    self().constrained_param_names(names, include_tparams, include_gqs);
  }

 protected:
  // Construction that both models share: the data list read by
  // `read_fields`, the parameter size tests, the output sizes and the count of
  // unconstrained parameters. Draw lengths must fit in 32-bit integers.
  template <typename ReadFields, typename SizeTests>
  void construct(ReadFields&& read_fields, SizeTests&& size_tests) {
    stmt at = stmt::before_start;
    try {
      // read_fields must run first, since the size tests, output sizes and block sizes all depend
      // on the data it reads.
      read_fields(at);
      size_tests(at);
      set_output_sizes(data, at);
      check_integer_arithmetic(data, at);
      // Counted in 64 bits so the sum cannot overflow before checked_size tests it.
      std::int64_t count = 0;
      for (const block& b : self().blocks()) count += b.size;
      this->num_params_r__ = checked_size(count, "the number of parameters");
      // Only the check matters here: the return value is discarded, and it throws if the full draw
      // length, with every output included, does not fit.
      checked_size(count + std::int64_t(self().transformed_length()) + data.llik_final_size
                       + std::int64_t(data.logalpha_rows) * data.logalpha_cols,
                   "the length of a draw");
    } catch (const std::exception& e) {
      rethrow_at<Loc>(e, at);
    }
  }

 private:
  // Valid only because Model derives from this class, which makes the static_cast a downcast to
  // the real object.
  const Model& self() const { return static_cast<const Model&>(*this); }
};

}  // namespace tavrin

#endif
