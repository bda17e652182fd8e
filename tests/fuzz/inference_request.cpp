// Inference parameters from peers: any parameter object must build a request
// or a clear refusal, and no model name or path a peer sends may resolve to a
// file outside the model directories (here: a directory that does not exist,
// so nothing at all may resolve, however real the named file is).

#include <cstdlib>
#include <optional>
#include <string_view>

#include "inference/ai_inference_handler.h"
#include "messages/command_protocol.h"
#include "json/json.h"
#include "inference/llama_cpp_runner.h"
#include "base/unicode_trim.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Either a whole command or just its parameters.
  auto request = [&]() -> std::optional<corvane::AIInferenceRequest> {
    if (auto command = corvane::parse_command(text)) {
      auto r = corvane::AIInferenceRequest::from_command(*command);
      return r ? std::optional(*r) : std::nullopt;
    }
    if (auto params = corvane::json::read<corvane::JsonMap>(text)) {
      auto r = corvane::AIInferenceRequest::from_params("EXECUTE_TASK", *params);
      return r ? std::optional(*r) : std::nullopt;
    }
    return std::nullopt;
  }();
  if (request && request->validate()) {
    const corvane::InferenceConfig config{.working_dir = "/nonexistent-corvane-fuzz"};
    auto answer = corvane::run_ai_inference(*request, config, corvane::Environment{});
    if (!answer) std::abort();
    if (!answer->at("resolved_model_path").is_null()) std::abort();
    if (answer->at("llama_cli_found") != false) std::abort();
  }

  // Output of the child, split at the first NUL into standard output and prompt.
  const auto cut = text.find('\0');
  const std::string_view out = text.substr(0, cut);
  const std::string_view prompt = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
  const std::string answer = corvane::llama_cli_answer(out, out, corvane::to_valid_utf8(prompt));
  if (!corvane::is_valid_utf8(answer)) std::abort();
  if (corvane::trim_white_space(answer) != answer) std::abort();
  return 0;
}
