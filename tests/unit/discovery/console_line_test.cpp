#include "console/console_line.h"

#include <cstdio>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

// Lines from several threads at once come out whole: every line read back
// is one of the lines written, and each appears exactly once.
TEST(ConsoleLine, ThreadsNeverInterleaveWithinALine) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // Unbuffered, so nothing but the single write per line can keep a line
  // together.
  std::setvbuf(file, nullptr, _IONBF, 0);
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([file, t, &start] {
      start.arrive_and_wait();
      for (int i = 0; i < kLines; ++i) {
        write_line(file, fmt::format("[T{}] line {} {}", t, i, std::string(200, static_cast<char>('a' + t))));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::rewind(file);
  std::string all;
  char buffer[65536];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, file)) all.append(buffer, n);
  std::fclose(file);

  std::set<std::string> seen;
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[T%d] line %d", &t, &i), 2) << line.substr(0, 80);
    ASSERT_EQ(line, fmt::format("[T{}] line {} {}", t, i, std::string(200, static_cast<char>('a' + t))));
    EXPECT_TRUE(seen.insert(line).second);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace corvane
