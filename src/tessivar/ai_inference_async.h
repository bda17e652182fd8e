#pragma once

// The inference routine for callers on an Asio runtime. A llama-cli run can
// last minutes; it happens on a thread of its own so that none of the
// runtime's threads blocks.

#include <expected>
#include <functional>

#include <asio/awaitable.hpp>

#include "inference/ai_inference_handler.h"

namespace tessivar {

using InferenceOutcome = std::expected<corvane::JsonMap, corvane::InferenceError>;

// Starts the run on a thread of its own and returns at once; `done` is
// called on that thread with the outcome once the run has ended (or been
// stopped at its time limit), or at once with an error when no thread could
// be started.
void start_ai_inference(corvane::AIInferenceRequest request, corvane::InferenceConfig config,
                        corvane::Environment env, std::function<void(InferenceOutcome)> done);

// The same for a coroutine, which resumes on its own executor with the
// outcome.
asio::awaitable<InferenceOutcome> run_ai_inference_async(corvane::AIInferenceRequest request,
                                                         corvane::InferenceConfig config, corvane::Environment env);

}  // namespace tessivar
