/*
 * Checks ShardCapabilities::detect and calculate_score. detect receives MachineReadings built by
 * machine from a CPU count and an injected environment, so GPU cases set NODE_GPU_MEMORY_MB and
 * NODE_GPU_COMPUTE_UNITS without touching the process. The last test sets the real variables
 * instead. Score cases start from the capabilities detected with 8 CPUs and change one field each.
 */
#include "discovery/shard_capabilities.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Builds readings with a fixed CPU count. env defaults to empty, so no GPU is declared.
MachineReadings machine(std::uint32_t cpus, std::map<std::string, std::string, std::less<>> env = {}) {
  return MachineReadings{.environment = Environment(std::move(env)), .logical_cpus = cpus};
}

struct GpuCase {
  const char* name;
  std::optional<std::string> memory;
  std::optional<std::string> units;
  bool available;
  std::uint64_t memory_mb;
  std::uint32_t compute_units;
};

class GpuDetection : public testing::TestWithParam<GpuCase> {};

TEST_P(GpuDetection, FromEnvironment) {
  const auto& c = GetParam();
  std::map<std::string, std::string, std::less<>> env;
  // An absent optional leaves the variable unset, which is a different case from setting it to an
  // empty string.
  if (c.memory) env["NODE_GPU_MEMORY_MB"] = *c.memory;
  if (c.units) env["NODE_GPU_COMPUTE_UNITS"] = *c.units;
  const auto caps = ShardCapabilities::detect(machine(8, std::move(env)));
  EXPECT_EQ(caps.gpu_available, c.available);
  EXPECT_EQ(caps.gpu_memory_mb, c.memory_mb);
  EXPECT_EQ(caps.gpu_compute_units, c.compute_units);
}

// The memory variable alone decides gpu_available. It must be a plain decimal that fits in 64
// bits, with at most a leading plus, and 0 still counts. The units variable is read only when
// memory is declared. If it is not a 32-bit decimal the count falls back to 5000, and without
// memory it stays 0.
INSTANTIATE_TEST_SUITE_P(
    Table, GpuDetection,
    testing::Values(
        GpuCase{"unset", std::nullopt, std::nullopt, false, 0, 0},
        GpuCase{"units_without_memory", std::nullopt, "8000", false, 0, 0},
        GpuCase{"memory_only", "24576", std::nullopt, true, 24576, 5000},
        GpuCase{"memory_and_units", "8192", "2560", true, 8192, 2560},
        GpuCase{"zero_memory_still_declares", "0", "10", true, 0, 10},
        GpuCase{"leading_plus", "+4096", "+7", true, 4096, 7},
        GpuCase{"word", "lots", "10", false, 0, 0},
        GpuCase{"negative", "-1", std::nullopt, false, 0, 0},
        GpuCase{"leading_space", " 4096", std::nullopt, false, 0, 0},
        GpuCase{"trailing_space", "4096 ", std::nullopt, false, 0, 0},
        GpuCase{"fraction", "4096.5", std::nullopt, false, 0, 0},
        GpuCase{"empty", "", std::nullopt, false, 0, 0},
        GpuCase{"plus_alone", "+", std::nullopt, false, 0, 0},
        GpuCase{"u64_max", "18446744073709551615", std::nullopt, true, 18446744073709551615ULL, 5000},
        GpuCase{"above_u64", "18446744073709551616", std::nullopt, false, 0, 0},
        GpuCase{"not_utf8", std::string("\xff\xfe", 2), std::nullopt, false, 0, 0},
        GpuCase{"bad_units_fall_back", "1024", "many", true, 1024, 5000},
        GpuCase{"units_above_u32", "1024", "4294967296", true, 1024, 5000},
        GpuCase{"units_u32_max", "1024", "4294967295", true, 1024, 4294967295U},
        GpuCase{"negative_units", "1024", "-5", true, 1024, 5000}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the CPU count comes from the readings. Memory sizes, slot count, reputation and the zeroed
// usage and latency figures are fixed defaults.
TEST(ShardCapabilities, DetectFixedFigures) {
  const auto caps = ShardCapabilities::detect(machine(12));
  EXPECT_EQ(caps.cpu_cores, 12U);
  EXPECT_EQ(caps.cpu_usage, 0.0);
  EXPECT_EQ(caps.memory_total_mb, 16384U);
  EXPECT_EQ(caps.memory_available_mb, 8192U);
  EXPECT_EQ(caps.gpu_usage, 0.0);
  EXPECT_EQ(caps.latency_ms, 0.0);
  EXPECT_EQ(caps.reputation, 1.0);
  EXPECT_FALSE(caps.shard_loaded);
  EXPECT_EQ(caps.active_requests, 0U);
  EXPECT_EQ(caps.max_concurrent, 4U);
}

// Reads the real machine, so only a lower bound can be checked.
TEST(ShardCapabilities, DetectOnThisMachineCountsAtLeastOneCpu) {
  EXPECT_GE(ShardCapabilities::detect().cpu_cores, 1U);
}

struct ScoreCase {
  const char* name;
  void (*tweak)(ShardCapabilities&);
  double expected;
};

class Score : public testing::TestWithParam<ScoreCase> {};

TEST_P(Score, WithDefaultWeights) {
  auto caps = ShardCapabilities::detect(machine(8));
  GetParam().tweak(caps);
  // Scores are compared within 1e-12 because they are sums of floating-point products.
  EXPECT_NEAR(caps.calculate_score(ScoreWeights{}), GetParam().expected, 1e-12);
}

// Changes relative to the 0.65 baseline: a loaded shard adds 0.1, and going from 8 to 16 CPUs adds
// 0.075, with nothing more at 64. All four slots busy takes off 0.1. A 24576 MB, 5000-unit GPU
// adds 0.2125, but the same units without memory add nothing. Reputation is capped at 1 above and
// at 0 below, which costs 0.2. CPU usage of 200 takes off 0.15, and zero slots changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, Score,
    testing::Values(
        ScoreCase{"eight_cpus", [](ShardCapabilities&) {}, 0.65},
        ScoreCase{"shard_loaded", [](ShardCapabilities& c) { c.shard_loaded = true; }, 0.75},
        ScoreCase{"sixteen_cpus", [](ShardCapabilities& c) { c.cpu_cores = 16; }, 0.725},
        ScoreCase{"sixty_four_cpus", [](ShardCapabilities& c) { c.cpu_cores = 64; }, 0.725},
        ScoreCase{"all_slots_busy", [](ShardCapabilities& c) { c.active_requests = 4; }, 0.55},
        ScoreCase{"gpu_24576_5000",
                  [](ShardCapabilities& c) {
                    c.gpu_available = true;
                    c.gpu_memory_mb = 24576;
                    c.gpu_compute_units = 5000;
                  },
                  0.8625},
        ScoreCase{"gpu_declared_with_no_memory",
                  [](ShardCapabilities& c) {
                    c.gpu_available = true;
                    c.gpu_compute_units = 5000;
                  },
                  0.65},
        ScoreCase{"reputation_above_one", [](ShardCapabilities& c) { c.reputation = 1.7; }, 0.65},
        ScoreCase{"reputation_below_zero", [](ShardCapabilities& c) { c.reputation = -0.3; }, 0.45},
        // A total of 0 divides by 1: a memory ratio of 8192.
        ScoreCase{"no_total_memory", [](ShardCapabilities& c) { c.memory_total_mb = 0; },
                  0.65 - 0.075 + 0.15 * 8192},
        ScoreCase{"no_slots", [](ShardCapabilities& c) { c.max_concurrent = 0; }, 0.65},
        ScoreCase{"overloaded_cpu", [](ShardCapabilities& c) { c.cpu_usage = 200; }, 0.65 - 0.15}),
    [](const auto& info) { return std::string(info.param.name); });

// A GPU declared by memory alone picks up the 5000-unit default, so it scores the same as the
// hand-built gpu_24576_5000 case.
TEST(ShardCapabilities, DetectedGpuFromEnvironmentScores08625) {
  const auto caps = ShardCapabilities::detect(machine(8, {{"NODE_GPU_MEMORY_MB", "24576"}}));
  EXPECT_NEAR(caps.calculate_score(ScoreWeights{}), 0.8625, 1e-12);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The real process environment, as the shard node sees it.
TEST(ShardCapabilities, DetectReadsTheProcessEnvironment) {
  // setenv and unsetenv change the whole process's environment, so both variables are removed
  // again before the checks.
  ASSERT_EQ(setenv("NODE_GPU_MEMORY_MB", "+12288", 1), 0);
  ASSERT_EQ(setenv("NODE_GPU_COMPUTE_UNITS", "2048", 1), 0);
  const auto declared = ShardCapabilities::detect();
  // Only the memory variable is removed here, leaving units set, to show that units alone do not
  // declare a GPU.
  ASSERT_EQ(unsetenv("NODE_GPU_MEMORY_MB"), 0);
  const auto undeclared = ShardCapabilities::detect();
  ASSERT_EQ(unsetenv("NODE_GPU_COMPUTE_UNITS"), 0);
  EXPECT_TRUE(declared.gpu_available);
  EXPECT_EQ(declared.gpu_memory_mb, 12288U);
  EXPECT_EQ(declared.gpu_compute_units, 2048U);
  EXPECT_FALSE(undeclared.gpu_available);
  EXPECT_EQ(undeclared.gpu_compute_units, 0U);
}

}  // namespace
}  // namespace corvane
