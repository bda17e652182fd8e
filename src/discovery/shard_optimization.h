#pragma once

// Numeric formats a model's weights can be stored in, and the goals by which
// one node is chosen among several serving the same shard.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "json/document.h"

namespace corvane {

// The order is the index of each kind; do not reorder.
enum class QuantizationType : std::uint8_t {
  FP32,
  FP16,
  BF16,
  INT8,
  Q8_0,
  Q6_K,
  Q5_K_M,
  Q5_K_S,
  Q4_K_M,
  Q4_K_S,
  Q4_0,
  Q3_K_M,
  Q3_K_S,
  Q2_K,
  Binary,
};

inline constexpr std::size_t kQuantizationTypeCount = 15;

// Every kind in index order.
inline constexpr std::array<QuantizationType, kQuantizationTypeCount> kAllQuantizationTypes{
    QuantizationType::FP32,   QuantizationType::FP16,   QuantizationType::BF16,
    QuantizationType::INT8,   QuantizationType::Q8_0,   QuantizationType::Q6_K,
    QuantizationType::Q5_K_M, QuantizationType::Q5_K_S, QuantizationType::Q4_K_M,
    QuantizationType::Q4_K_S, QuantizationType::Q4_0,   QuantizationType::Q3_K_M,
    QuantizationType::Q3_K_S, QuantizationType::Q2_K,   QuantizationType::Binary,
};

// The JSON spellings, in index order. Written as a string; read from a string
// or from an object with that one member set to null ({"Q2_K": null}).
constexpr auto json_enum(std::type_identity<QuantizationType>) {
  using Q = QuantizationType;
  using P = std::pair<Q, std::string_view>;
  return std::array<P, kQuantizationTypeCount>{
      P{Q::FP32, "FP32"},     P{Q::FP16, "FP16"},     P{Q::BF16, "BF16"},     P{Q::INT8, "INT8"},
      P{Q::Q8_0, "Q8_0"},     P{Q::Q6_K, "Q6_K"},     P{Q::Q5_K_M, "Q5_K_M"}, P{Q::Q5_K_S, "Q5_K_S"},
      P{Q::Q4_K_M, "Q4_K_M"}, P{Q::Q4_K_S, "Q4_K_S"}, P{Q::Q4_0, "Q4_0"},     P{Q::Q3_K_M, "Q3_K_M"},
      P{Q::Q3_K_S, "Q3_K_S"}, P{Q::Q2_K, "Q2_K"},     P{Q::Binary, "Binary"},
  };
}
json::Status json_read(json::Node node, QuantizationType& out);

enum class OptimizationPriority : std::uint8_t { Speed, Quality, Balanced, Memory };

// The exact spelling of a kind, which is also its JSON form.
std::string_view quantization_name(QuantizationType q);
// The kind spelled exactly `name` (case-sensitive), if any.
std::optional<QuantizationType> quantization_from_name(std::string_view name);

// Inference speed relative to 32-bit floats.
double speed_factor(QuantizationType q);
// Output quality and memory size relative to 32-bit floats. They are kept as
// single-precision constants and widened, so 0.999 enters a score as
// 0.99900001287460327: peers compare scores, and they must agree to the bit.
double quality_factor(QuantizationType q);
double memory_factor(QuantizationType q);

}  // namespace corvane

template <>
struct fmt::formatter<corvane::QuantizationType> : fmt::formatter<std::string_view> {
  auto format(corvane::QuantizationType q, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::quantization_name(q), ctx);
  }
};
