#pragma once

// Records of "/metrics/1.0": an empty request, and a response that may carry
// one peer's counters. Nothing in the system fills or asks for them; the shard
// node only registers the protocol.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace corvane {

// Written as {}; read from any object (its members skipped) or an empty array.
struct MetricsRequest {
  friend bool operator==(const MetricsRequest&, const MetricsRequest&) = default;
};

constexpr auto json_record(std::type_identity<MetricsRequest>) { return json::record<MetricsRequest>("MetricsRequest"); }

struct PeerMetrics {
  std::string peer_id;
  std::string namespace_;  // JSON key "namespace"
  std::uint64_t messages_sent = 0;
  std::uint64_t messages_received = 0;
  std::vector<double> latency_samples;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t message_errors = 0;
  std::uint64_t timeout_errors = 0;

  friend bool operator==(const PeerMetrics&, const PeerMetrics&) = default;
};

constexpr auto json_record(std::type_identity<PeerMetrics>) {
  return json::record("PeerMetrics", json::field("peer_id", &PeerMetrics::peer_id),
                      json::field("namespace", &PeerMetrics::namespace_),
                      json::field("messages_sent", &PeerMetrics::messages_sent),
                      json::field("messages_received", &PeerMetrics::messages_received),
                      json::field("latency_samples", &PeerMetrics::latency_samples),
                      json::field("bytes_sent", &PeerMetrics::bytes_sent),
                      json::field("bytes_received", &PeerMetrics::bytes_received),
                      json::field("message_errors", &PeerMetrics::message_errors),
                      json::field("timeout_errors", &PeerMetrics::timeout_errors));
}

struct MetricsResponse {
  bool success = false;
  std::string message;
  std::optional<PeerMetrics> metrics;

  friend bool operator==(const MetricsResponse&, const MetricsResponse&) = default;
};

// Unlike the other records, an absent `metrics` leaves its key out.
constexpr auto json_record(std::type_identity<MetricsResponse>) {
  return json::record("MetricsResponse", json::field("success", &MetricsResponse::success),
                      json::field("message", &MetricsResponse::message),
                      json::field("metrics", &MetricsResponse::metrics, json::Absent::Omit));
}

// A request body; an empty body is a request and is not parsed.
std::expected<MetricsRequest, json::Error> parse_metrics_request(std::string_view body);
std::expected<MetricsResponse, json::Error> parse_metrics_response(std::string_view body);

}  // namespace corvane
