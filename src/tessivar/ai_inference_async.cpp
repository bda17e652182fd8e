#include "tessivar/ai_inference_async.h"

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tessivar {

using InferenceOutcome = std::expected<corvane::JsonMap, corvane::InferenceError>;

asio::awaitable<InferenceOutcome> run_ai_inference_async(corvane::AIInferenceRequest request, corvane::InferenceConfig config,
                                                         corvane::Environment env) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(InferenceOutcome)>(
      [&](auto handler) {
        // Tracked work keeps the caller's runtime alive until the answer has
        // been handed back to it.
        auto home = asio::prefer(asio::get_associated_executor(handler, executor),
                                 asio::execution::outstanding_work.tracked);
        auto deliver = [](auto home, auto handler, InferenceOutcome outcome) {
          asio::post(home, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome));
          });
        };
        using Handler = decltype(handler);
        // Shared so that the handler can still be answered when no thread
        // could be started.
        auto pending = std::make_shared<Handler>(std::move(handler));
        try {
          std::thread([home, pending, deliver, request = std::move(request), config = std::move(config),
                       env = std::move(env)]() mutable {
            deliver(std::move(home), std::move(*pending), run_ai_inference(request, config, env));
          }).detach();
        } catch (const std::system_error& e) {
          deliver(std::move(home), std::move(*pending),
                  std::unexpected(corvane::InferenceError{corvane::InferenceErrorKind::llama_cli,
                                                 fmt::format("Failed to start llama-cli: {}", e.code().message())}));
        }
      },
      asio::use_awaitable);
}

}  // namespace tessivar
