#pragma once

// The codec of "/metrics/1.0", with the whole-stream JSON framing of the
// message codec. Stateless; it ignores the protocol name.

#include <cstddef>

#include "messages/metrics.h"
#include "p2p/request_response/codec.h"
#include "p2p/io/stream.h"

namespace corvane {

// Counters and a list of latency samples; far more than any honest peer sends.
inline constexpr std::size_t kMaxMetricsMessageBytes = 1024 * 1024;

struct MetricsCodec {
  using Request = MetricsRequest;
  using Response = MetricsResponse;

  static asio::awaitable<p2p::IoResult<MetricsRequest>> read_request(p2p::Stream& stream);
  static asio::awaitable<p2p::IoResult<MetricsResponse>> read_response(p2p::Stream& stream);
  // Always the two bytes {}.
  static asio::awaitable<p2p::IoResult<void>> write_request(p2p::Stream& stream, MetricsRequest request);
  static asio::awaitable<p2p::IoResult<void>> write_response(p2p::Stream& stream, MetricsResponse response);
};

static_assert(p2p::RequestResponseCodec<MetricsCodec>);

}  // namespace corvane
