#pragma once

// The inference routine for callers on an Asio runtime. A llama-cli run can
// last minutes; it happens on a thread of its own so that none of the
// runtime's threads blocks, and the awaiting coroutine resumes on its own
// executor once the run has ended (or been stopped at its time limit).

#include <expected>

#include <asio/awaitable.hpp>

#include "inference/ai_inference_handler.h"

namespace tessivar {

asio::awaitable<std::expected<corvane::JsonMap, corvane::InferenceError>> run_ai_inference_async(corvane::AIInferenceRequest request,
                                                                               corvane::InferenceConfig config,
                                                                               corvane::Environment env);

}  // namespace tessivar
