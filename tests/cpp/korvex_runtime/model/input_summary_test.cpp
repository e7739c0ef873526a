/*
 * Checks the short text that describes a model input and how it is attached to a failed predict. A
 * value is described by its kind plus its shape or length, and the input summary gives one lane's
 * description with the lane count. The annotation step then appends that text on a new line to
 * model and internal errors.
 */
#include "korvex_runtime/model/input_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvex_runtime::model;
using korvex_adapters::apply::Value;
using korvex_adapters::apply::ValueList;
using korvex_adapters::apply::ValueMap;
namespace ks = korvex_spaces;

Value image() {
  return Value::tensor(*ks::Tensor::from_vec(std::vector<std::uint8_t>(84 * 84 * 3), {84, 84, 3}, ks::DType::Uint8));
}

TEST(ValueSummary, DescribesEveryKind) {
  ValueMap m;
  // Seven floats of four bytes each need the 28-byte buffer.
  m.emplace("state", Value::tensor(*ks::Tensor::from_vec(std::vector<std::uint8_t>(28), {7}, ks::DType::Float32)));
  m.emplace("image", image());
  m.emplace("task", Value::text("pick"));
  struct Case {
    Value value;
    std::string want;
  };
  // Text length counts bytes: the accented letter takes two in UTF-8, hence 6. Map entries come
  // out in key order, not in the order they were inserted.
  const Case cases[] = {
      {image(), "uint8[84, 84, 3]"},
      {Value::text("héllo"), "text(len=6)"},
      {Value::bytes(ks::Bytes{1, 2, 3}), "bytes(len=3)"},
      {Value::number(2.5), "number"},
      {Value::list({}), "list(len=0)"},
      {Value::list(ValueList{Value::number(1), Value::text("x")}), "list(len=2, first=number)"},
      {Value::map(m), "{image: uint8[84, 84, 3], state: float32[7], task: text(len=4)}"},
      {Value::map({}), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_summary(c.value), c.want);
}

TEST(InputSummary, FirstLaneAndLaneCount) {
  EXPECT_EQ(input_summary({image(), image()}), "adapter-assembled model input (per lane): uint8[84, 84, 3]; lanes: 2");
  EXPECT_EQ(input_summary({}), "adapter-assembled model input: (no lanes)");
}

TEST(AnnotatePredictError, ModelAndInternalErrorsCarryTheSummary) {
  auto model = annotate_predict_error(Error::model({"bad", true}), "S");
  EXPECT_EQ(model.model()->message, "bad\nS");
  EXPECT_TRUE(model.model()->is_recoverable);
  EXPECT_EQ(annotate_predict_error(Error::internal("boom"), "S").message(), "boom\nS");
  // A server error must compare equal to its original, so no summary is added.
  const auto server = Error::server("down");
  EXPECT_EQ(annotate_predict_error(server, "S"), server);
}

}  // namespace
