#ifndef TAVRIN_HOUSEHOLD_MODEL_PARTS_HPP
#define TAVRIN_HOUSEHOLD_MODEL_PARTS_HPP

// Pieces of the Stan model interface that both model classes implement the
// same way: reading initial values and constrained vectors into the
// unconstrained parameter vector, and sizing a draw.

#include <array>
#include <limits>
#include <vector>

#include <stan/model/model_header.hpp>

#include "locations.hpp"

namespace tavrin {

// A parameter block: its name, its size, the statement that declares it and
// whether it is a vector (written in one piece) or an array of reals.
struct block {
  const char* name;
  const char* assign_text;
  int size;
  stmt decl;
  bool is_vector;
};

// transform_inits: validate every block in the context, then copy each block's
// values into the unconstrained vector, block after block.
template <typename Loc, std::size_t N, typename VecVar>
void read_initial_values(const std::array<block, N>& blocks,
                         const stan::io::var_context& context, VecVar& vars) {
  stmt at = stmt::before_start;
  try {
    stan::io::serializer<double> out(vars);
    for (const block& b : blocks) {
      at = b.decl;
      context.validate_dims("parameter initialization", b.name, "double",
                            std::vector<std::size_t>{static_cast<std::size_t>(b.size)});
    }
    for (const block& b : blocks) {
      at = b.decl;
      std::vector<double> values = context.vals_r(b.name);
      if (b.is_vector) {
        // A vector takes its first `size` values, element by element.
        Eigen::VectorXd v = Eigen::VectorXd::Constant(
            b.size, std::numeric_limits<double>::quiet_NaN());
        for (int i = 0; i < b.size; ++i) {
          stan::math::check_range("vector[uni] assign", b.assign_text,
                                  static_cast<int>(values.size()), i + 1);
          stan::model::assign(v, values[i], b.assign_text,
                              stan::model::index_uni(i + 1));
        }
        out.write(v);
      } else {
        out.write(values);
      }
    }
  } catch (const std::exception& e) {
    rethrow_at<Loc>(e, at);
  }
}

// unconstrain_array: no block is constrained, so each block is copied through.
template <typename Loc, std::size_t N, typename VecIn, typename VecOut>
void copy_constrained(const std::array<block, N>& blocks, const VecIn& constrained,
                      VecOut& vars) {
  stmt at = stmt::before_start;
  try {
    std::vector<int> no_ints;
    stan::io::deserializer<double> in(constrained, no_ints);
    stan::io::serializer<double> out(vars);
    for (const block& b : blocks) {
      at = b.decl;
      if (b.is_vector) {
        Eigen::VectorXd v = Eigen::VectorXd::Constant(
            b.size, std::numeric_limits<double>::quiet_NaN());
        stan::model::assign(v, in.template read<Eigen::VectorXd>(b.size),
                            b.assign_text);
        out.write(v);
      } else {
        std::vector<double> v(b.size, std::numeric_limits<double>::quiet_NaN());
        stan::model::assign(v, in.template read<std::vector<double>>(b.size),
                            b.assign_text);
        out.write(v);
      }
    }
  } catch (const std::exception& e) {
    rethrow_at<Loc>(e, at);
  }
}

}  // namespace tavrin

#endif
