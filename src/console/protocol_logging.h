#pragma once

// The "[CONN]" and "[TX]" console lines about peer connections and
// request-response transactions, in one format for every program. Each call
// prints exactly one line, whole, to standard output or standard error
// depending on the kind. Every text is printed through log_text, since peer
// ids, command names and request ids come from peers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

enum class ConnectionLogKind { Established, Closed, Failed, Rejected };
enum class TransactionLogKind { Started, Completed, Failed, Timeout };

// One connection event.
struct ConnectionLog {
  std::uint64_t timestamp = 0;  // seconds since the Unix epoch
  ConnectionLogKind kind = ConnectionLogKind::Established;
  std::string peer_id;
  std::string context;
  std::string protocol;
  std::optional<std::string> details;
  std::optional<std::string> error;
};

// One transaction event.
struct TransactionLog {
  std::uint64_t timestamp = 0;  // seconds since the Unix epoch
  TransactionLogKind kind = TransactionLogKind::Started;
  std::string protocol;
  std::optional<std::string> method;
  std::optional<std::string> request_id;
  std::string from;
  std::optional<std::string> to;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> error;
  std::optional<std::uint64_t> size_bytes;
};

using OptionalText = std::optional<std::string_view>;

void log_connection(ConnectionLogKind kind, std::string_view peer_id, std::string_view context,
                    std::string_view protocol, OptionalText details, OptionalText error);

void log_transaction(TransactionLogKind kind, std::string_view protocol, OptionalText method,
                     OptionalText request_id, std::string_view from, OptionalText to,
                     std::optional<std::uint64_t> duration_ms, OptionalText error,
                     std::optional<std::uint64_t> size_bytes);

void log_connection_closed(std::string_view peer_id, std::string_view context, std::string_view protocol);

void log_transaction_started(std::string_view protocol, OptionalText method, OptionalText request_id,
                             std::string_view from, OptionalText to);

void log_transaction_failed(std::string_view protocol, OptionalText method, OptionalText request_id,
                            std::string_view from, OptionalText to, OptionalText error);

}  // namespace corvane
