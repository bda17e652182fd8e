/*
 * Parses metrics request and response bodies through json::read.
 */
#include "messages/metrics.h"

namespace corvane {

std::expected<MetricsRequest, json::Error> parse_metrics_request(std::string_view body) {
  // Only a request body may be empty; an empty response body still goes to json::read.
  if (body.empty()) return MetricsRequest{};
  return json::read<MetricsRequest>(body);
}

std::expected<MetricsResponse, json::Error> parse_metrics_response(std::string_view body) {
  return json::read<MetricsResponse>(body);
}

}  // namespace corvane
