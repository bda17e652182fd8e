/*
 * Pins the per-quantization factor tables and the name mapping. kFactors lists the expected name,
 * speed, quality and memory factor in enum index order. Each row is checked against the enum value
 * at that index, in both directions of the name mapping.
 */
#include "discovery/shard_optimization.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct FactorRow {
  std::string_view name;
  double speed;
  double quality;  // the single-precision constant, widened
  double memory;
};

// Widened values written out in full: a score must see 0.99900001287460327,
// not 0.999.
constexpr FactorRow kFactors[] = {
    {"FP32", 1, 1.0, 1.0},
    {"FP16", 2, 0.99900001287460327, 0.5},
    {"BF16", 2, 0.99900001287460327, 0.5},
    {"INT8", 3.5, 0.99000000953674316, 0.25},
    {"Q8_0", 3.5, 0.99000000953674316, 0.25},
    {"Q6_K", 4, 0.98000001907348633, 0.1875},
    {"Q5_K_M", 4.5, 0.97000002861022949, 0.15600000321865082},
    {"Q5_K_S", 4.5, 0.96499997377395630, 0.15600000321865082},
    {"Q4_K_M", 5, 0.95999997854232788, 0.125},
    {"Q4_K_S", 6, 0.94999998807907104, 0.125},
    {"Q4_0", 6, 0.93999999761581421, 0.125},
    {"Q3_K_M", 7, 0.89999997615814209, 0.09399999678134918},
    {"Q3_K_S", 7, 0.87999999523162842, 0.09399999678134918},
    {"Q2_K", 10, 0.85000002384185791, 0.0625},
    {"Binary", 15, 0.75, 0.03125},
};

// Factors are compared with exact equality, so the quality and memory expectations must be the
// float constants widened to double.
TEST(ShardOptimization, FactorTablesInIndexOrder) {
  for (std::size_t i = 0; i < kQuantizationTypeCount; ++i) {
    const auto q = kAllQuantizationTypes[i];
    const auto& row = kFactors[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<std::size_t>(q), i);
    EXPECT_EQ(quantization_name(q), row.name);
    EXPECT_EQ(fmt::format("{}", q), row.name);
    EXPECT_EQ(quantization_from_name(row.name), q);
    EXPECT_EQ(speed_factor(q), row.speed);
    EXPECT_EQ(quality_factor(q), row.quality);
    EXPECT_EQ(memory_factor(q), row.memory);
  }
}

TEST(ShardOptimization, FP16QualityUnderQualityPriorityIsTheWidenedValue) {
  // 0.5 times the widened FP16 quality is not 0.4995, so a weighted score built from it carries
  // the float rounding.
  EXPECT_EQ(0.5 * quality_factor(QuantizationType::FP16), 0.49950000643730164);
  EXPECT_NE(0.5 * quality_factor(QuantizationType::FP16), 0.4995);
}

TEST(ShardOptimization, SpellingsAreExact) {
  // Names match only exactly. Other letter case, surrounding spaces, the empty name and the
  // truncated Q4_K all fail.
  for (std::string_view name : {"BINARY", "binary", " Q2_K", "Q2_K ", "fp16", "", "Q4_K"}) {
    EXPECT_EQ(quantization_from_name(name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace corvane
