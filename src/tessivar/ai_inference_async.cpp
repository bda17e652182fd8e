/*
 * Runs a blocking inference request on a detached thread and hands its outcome back either to a
 * plain callback or to a suspended Asio coroutine. The coroutine form wraps its completion handler
 * in a callback for start_ai_inference. That callback posts the outcome back to the handler's
 * executor, so the coroutine resumes there and not on the inference thread.
 */
#include "tessivar/ai_inference_async.h"

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tessivar {

void start_ai_inference(corvane::AIInferenceRequest request, corvane::InferenceConfig config,
                        corvane::Environment env, std::function<void(InferenceOutcome)> done) {
  // Shared so that `done` can still be called when no thread could be started.
  auto pending = std::make_shared<std::function<void(InferenceOutcome)>>(std::move(done));
  try {
    // The thread takes request, config and env by move, so the caller's objects need not outlive
    // it; std::thread throws system_error when it cannot start one, which the catch below turns
    // into an error outcome.
    std::thread([pending, request = std::move(request), config = std::move(config), env = std::move(env)] {
      (*pending)(run_ai_inference(request, config, env));
    }).detach();
  } catch (const std::system_error& e) {
    (*pending)(std::unexpected(corvane::InferenceError{
        corvane::InferenceErrorKind::llama_cli, fmt::format("Failed to start llama-cli: {}", e.code().message())}));
  }
}

asio::awaitable<InferenceOutcome> run_ai_inference_async(corvane::AIInferenceRequest request,
                                                         corvane::InferenceConfig config, corvane::Environment env) {
  // Fallback executor for a handler that has no associated executor of its own.
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(InferenceOutcome)>(
      [&](auto handler) {
        // Tracked work keeps the caller's runtime alive until the answer has
        // been handed back to it.
        auto home = asio::prefer(asio::get_associated_executor(handler, executor),
                                 asio::execution::outstanding_work.tracked);
        using Handler = decltype(handler);
        // std::function needs a copyable callable, so the one-shot handler is shared rather than
        // captured itself.
        auto waiting = std::make_shared<Handler>(std::move(handler));
        start_ai_inference(std::move(request), std::move(config), std::move(env),
                           [home, waiting](InferenceOutcome outcome) {
                             // Posting runs the handler on its own executor rather than on the
                             // inference thread; mutable lets the outcome be moved out into the
                             // handler.
                             asio::post(home, [waiting, outcome = std::move(outcome)]() mutable {
                               std::move(*waiting)(std::move(outcome));
                             });
                           });
      },
      asio::use_awaitable);
}

}  // namespace tessivar
