/*
 * Reads and writes metrics exchanges through the shared whole-stream JSON helpers. Each read is
 * capped at kMaxMetricsMessageBytes and parsed by the parser for its direction.
 */
#include "codec/metrics_codec.h"

#include "codec/json_stream.h"

namespace corvane {

asio::awaitable<p2p::IoResult<MetricsRequest>> MetricsCodec::read_request(p2p::Stream& stream) {
  co_return co_await read_json_body<MetricsRequest>(stream, kMaxMetricsMessageBytes, parse_metrics_request);
}

asio::awaitable<p2p::IoResult<MetricsResponse>> MetricsCodec::read_response(p2p::Stream& stream) {
  co_return co_await read_json_body<MetricsResponse>(stream, kMaxMetricsMessageBytes, parse_metrics_response);
}

asio::awaitable<p2p::IoResult<void>> MetricsCodec::write_request(p2p::Stream& stream, MetricsRequest) {
  // The request carries no fields, so its value is ignored and an empty JSON object is sent.
  co_return co_await write_json_body(stream, "{}");
}

asio::awaitable<p2p::IoResult<void>> MetricsCodec::write_response(p2p::Stream& stream, MetricsResponse response) {
  co_return co_await write_json_body(stream, json::write(response));
}

}  // namespace corvane
