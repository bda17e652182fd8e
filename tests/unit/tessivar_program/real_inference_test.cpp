// Real inference end to end: the bootstrap node and a shard node, both real
// programs on loopback; the node runs a real llama.cpp build (its
// llama-completion program, named through LLAMA_CPP_CLI) on a tiny GGUF model
// found in its models_cache/ directory, for an "ai_inference" task sent by a
// peer of ours. scripts/build-llama.sh builds both and prints the two paths
// this test reads from CORVANE_LLAMA_COMPLETION and CORVANE_TINY_MODEL;
// scripts/test-all.sh always sets them. The node runs once with its output on
// pipes, as under a service manager, and once under a pseudo-terminal, as
// when started from an interactive shell: the answer must arrive either way.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/command_client.h"
#include "support/child_program.h"
#include "support/quic_node.h"
#include "support/run_until_done.h"
#include "unit/torrent/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProgram;
using torrent_test::ScratchDir;

const fs::path kTessivar = CORVANE_TESSIVAR_EXE;
// util-linux's `script`: runs a program under a fresh pseudo-terminal.
const fs::path kScript = "/usr/bin/script";

// Under a pseudo-terminal every line ends in a carriage return.
std::string without_cr(std::string line) {
  if (line.ends_with('\r')) line.pop_back();
  return line;
}
ChildProgram::Match line_starting(std::string text) {
  return [text = std::move(text)](const std::string& line) { return line.starts_with(text); };
}

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::optional<fs::path> path_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

// Children started while this lives run on one processor. The node gives
// llama.cpp as many threads as processors it may use; on a machine busy with
// other work, many threads waiting on each other make each token take seconds,
// beyond the 10 s request time-out, while one thread takes milliseconds.
class OneProcessor {
 public:
  OneProcessor() {
    if (::sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      restore_ = ::sched_setaffinity(0, sizeof(one), &one) == 0;
      return;
    }
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;
  ~OneProcessor() {
    if (restore_) ::sched_setaffinity(0, sizeof(saved_), &saved_);
  }

 private:
  cpu_set_t saved_{};
  bool restore_ = false;
};

struct Answer {
  std::optional<corvane::CommandResponse> response;
  std::string log;  // the node's standard output, for failure messages
};

// Starts the node (directly or under `script`), sends it one "ai_inference"
// task and returns its answer.
Answer ask_node(const fs::path& llama, const std::string& bootstrap, const fs::path& dir, bool under_terminal) {
  std::vector<std::string> node_args = {"--shard-id", "0", "--total-shards", "1", "--bootstrap", bootstrap};
  ChildProgram::Options options;
  options.env = {{"LLAMA_CPP_CLI", llama.string()}};
  options.unset = {"LLAMA_SHARD_ID",   "LLAMA_TOTAL_SHARDS", "LLAMA_TOTAL_LAYERS", "LLAMA_MODEL_NAME",
                   "LLAMA_SHARDS_DIR", "LLAMA_GGUF_PATH",    "LLAMA_ARG_CHAT_TEMPLATE"};
  options.cwd = dir;
  fs::path program = kTessivar;
  if (under_terminal) {
    std::string command = "exec " + shell_quoted(kTessivar.string());
    for (const auto& a : node_args) command += " " + shell_quoted(a);
    program = kScript;
    options.args = {"-qec", command, "/dev/null"};
  } else {
    options.args = node_args;
  }
  auto node_on_one_processor = [&] {
    const OneProcessor one;
    return std::make_unique<ChildProgram>(program, std::move(options));
  };
  const auto started = node_on_one_processor();
  ChildProgram& node = *started;

  Answer answer;
  const std::string id_prefix = "Peer ID: ";
  const std::string listen_prefix = "[LISTEN] Listening on: ";
  const auto id_line = node.wait_stdout(line_starting(id_prefix));
  const auto listen_line = node.wait_stdout(line_starting(listen_prefix + "/ip4/127.0.0.1/"));
  if (!id_line || !listen_line) {
    answer.log = node.stdout_text() + node.stderr_text();
    return answer;
  }
  const auto node_id = p2p::PeerId::parse(without_cr(id_line->substr(id_prefix.size())));
  const auto address = p2p::Multiaddr::parse(without_cr(listen_line->substr(listen_prefix.size())));
  if (!node_id || !address) {
    answer.log = node.stdout_text() + node.stderr_text();
    return answer;
  }
  testsupport::run_until_done(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        testsupport::QuicNode client(ex);
        client.listen();
        // Named before the statement that suspends (g++ 12 and temporaries).
        // llama-completion counts the chat-formatted prompt (some 30 tokens
        // here) against the tokens to generate: 64 leaves room for an answer.
        std::string name = "EXECUTE_TASK";
        std::string params =
            R"({"task_type":"ai_inference","model_name":"tiny","input_data":"Once upon a time","max_tokens":64})";
        answer.response =
            co_await testsupport::send_command(&client, *node_id, *address, std::move(name), std::move(params));
      },
      std::chrono::seconds(120));
  // The node prints its summary of the task once the answer is handed over.
  node.wait_stdout(line_starting("[AI_INFERENCE]   resolved_model_path: "));
  answer.log = node.stdout_text() + node.stderr_text();
  return answer;
}

TEST(RealInference, ANodeAnswersWithLlamaCppOnATinyModel) {
  const auto llama = path_from_environment("CORVANE_LLAMA_COMPLETION");
  const auto model = path_from_environment("CORVANE_TINY_MODEL");
  if (!llama || !model) {
    GTEST_SKIP() << "CORVANE_LLAMA_COMPLETION and CORVANE_TINY_MODEL are not set: run scripts/build-llama.sh "
                    "and set them to the paths it prints (scripts/test-all.sh does)";
  }
  ASSERT_TRUE(fs::exists(*llama)) << *llama;
  ASSERT_TRUE(fs::exists(*model)) << *model;
  ASSERT_TRUE(fs::exists(kScript)) << kScript << " (Debian package bsdutils) is needed";

  tessivar_test::BootstrapServer boot;
  ASSERT_FALSE(boot.address.empty());
  const std::string bootstrap = boot.address;

  for (const bool under_terminal : {false, true}) {
    SCOPED_TRACE(under_terminal ? "node under a pseudo-terminal" : "node output on pipes");
    ScratchDir dir;
    fs::create_directories(dir.path() / "models_cache");
    fs::create_symlink(*model, dir.path() / "models_cache" / "tiny.gguf");

    const Answer answer = ask_node(*llama, bootstrap, dir.path(), under_terminal);
    ASSERT_TRUE(answer.response) << "no answer; the node wrote:\n" << answer.log;
    const auto& response = *answer.response;
    ASSERT_EQ(response.status, corvane::ResponseStatus::Success) << response.error.value_or("") << "\n" << answer.log;
    ASSERT_TRUE(response.result);
    const auto& result = *response.result;
    EXPECT_EQ(result.at("backend"), "llama.cpp");
    EXPECT_EQ(result.at("llama_cli"), llama->string());
    EXPECT_EQ(result.at("model_path"), "models_cache/tiny.gguf");
    EXPECT_EQ(result.at("model"), "tiny");
    ASSERT_TRUE(result.at("output").is_string());
    // Sampling from random weights: only that some text came back is certain.
    EXPECT_FALSE(result.at("output").get<std::string>().empty()) << answer.log;
    EXPECT_NE(answer.log.find("[AI_INFERENCE]   backend: llama.cpp"), std::string::npos) << answer.log;
  }
}

}  // namespace
