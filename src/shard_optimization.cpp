/*
 * Maps each quantization type to a name and three factors through one constant table indexed by
 * the enum's value; name lookup goes the other way by scanning the same table.
 */
#include "shard_optimization.h"

namespace corvane {
namespace {

struct QuantizationRow {
  std::string_view name;
  double speed;
  float quality;
  float memory;
};

// Row order must follow the enum's order, since row and quantization_from_name convert between
// enum value and table index directly.
constexpr std::array<QuantizationRow, kQuantizationTypeCount> kRows{{
    {"FP32", 1.0, 1.0F, 1.0F},
    {"FP16", 2.0, 0.999F, 0.5F},
    {"BF16", 2.0, 0.999F, 0.5F},
    {"INT8", 3.5, 0.99F, 0.25F},
    {"Q8_0", 3.5, 0.99F, 0.25F},
    {"Q6_K", 4.0, 0.98F, 0.1875F},
    {"Q5_K_M", 4.5, 0.97F, 0.156F},
    {"Q5_K_S", 4.5, 0.965F, 0.156F},
    {"Q4_K_M", 5.0, 0.96F, 0.125F},
    {"Q4_K_S", 6.0, 0.95F, 0.125F},
    {"Q4_0", 6.0, 0.94F, 0.125F},
    {"Q3_K_M", 7.0, 0.90F, 0.094F},
    {"Q3_K_S", 7.0, 0.88F, 0.094F},
    {"Q2_K", 10.0, 0.85F, 0.0625F},
    {"Binary", 15.0, 0.75F, 0.03125F},
}};

const QuantizationRow& row(QuantizationType q) { return kRows[static_cast<std::size_t>(q)]; }

}  // namespace

std::string_view quantization_name(QuantizationType q) { return row(q).name; }

std::optional<QuantizationType> quantization_from_name(std::string_view name) {
  // Exact, case-sensitive match; e.g. "Q4_0" is the eleventh row, so it yields the enum value 10,
  // while an unknown name yields nullopt.
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].name == name) return static_cast<QuantizationType>(i);
  }
  return std::nullopt;
}

double speed_factor(QuantizationType q) { return row(q).speed; }
// Quality and memory are stored as float and widened to double on return.
double quality_factor(QuantizationType q) { return static_cast<double>(row(q).quality); }
double memory_factor(QuantizationType q) { return static_cast<double>(row(q).memory); }

}  // namespace corvane
