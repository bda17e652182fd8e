/*
 * Turns connection and transaction events into single console lines. The public calls copy their
 * views into a ConnectionLog or TransactionLog record, and print formats that record by kind,
 * escaping every peer-derived text with log_text. The shortcut calls only fix the kind and pass
 * nullopt for the fields that kind leaves empty. Failures, rejections and timeouts go out through
 * print_error_line, the other kinds through print_line.
 */
#include "console/protocol_logging.h"

#include <cstdio>

#include <fmt/format.h>

#include "console/console_line.h"
#include "console/log_text.h"
#include "base/unix_time.h"

namespace corvane {
namespace {

// An absent text stays absent; a present one is copied, so the record owns its texts and does not
// refer to the caller's buffers.
std::optional<std::string> copy(OptionalText text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Only present text is escaped. The placeholder is a fixed literal printed as it is, so an absent
// field and a peer text equal to the placeholder look the same.
std::string shown(const std::optional<std::string>& text, std::string_view placeholder) {
  return text ? log_text(*text) : std::string(placeholder);
}

void print(const ConnectionLog& log) {
  // The context and protocol lead every connection line, each escaped on its own.
  const auto head = fmt::format("{} {}", log_text(log.context), log_text(log.protocol));
  const auto peer = log_text(log.peer_id);
  switch (log.kind) {
    case ConnectionLogKind::Established:
      print_line(fmt::format("[CONN] \u2713 {} connection established: {} ({})", head, peer,
                             shown(log.details, "unknown")));
      break;
    case ConnectionLogKind::Closed:
      print_line(fmt::format("[CONN] \u2717 {} connection closed: {}", head, peer));
      break;
    case ConnectionLogKind::Failed:
      print_error_line(fmt::format("[CONN] \u2717 {} connection failed: {} - {}", head, peer,
                                   shown(log.error, "unknown error")));
      break;
    case ConnectionLogKind::Rejected:
      print_error_line(fmt::format("[CONN] \u2717 {} connection rejected: {} - {}", head, peer,
                                   shown(log.error, "unknown reason")));
      break;
  }
}

void print(const TransactionLog& log) {
  const auto protocol = log_text(log.protocol);
  const auto method = shown(log.method, "unknown");
  const auto request = shown(log.request_id, "none");
  switch (log.kind) {
    case TransactionLogKind::Started:
      // Only the start line names both ends; the other kinds leave from and to out.
      print_line(fmt::format("[TX] \u2192 {} transaction started: {} (req: {}) from {} to {}", protocol, method,
                             request, log_text(log.from), shown(log.to, "unknown")));
      break;
    case TransactionLogKind::Completed: {
      // Numbers are formatted rather than escaped because they cannot carry control characters; a
      // missing one reads "unknown".
      const auto duration = log.duration_ms ? fmt::format("{}ms", *log.duration_ms) : std::string("unknown");
      const auto size = log.size_bytes ? fmt::format("{} bytes", *log.size_bytes) : std::string("unknown");
      print_line(fmt::format("[TX] \u2713 {} transaction completed: {} (req: {}) in {} (size: {})", protocol,
                             method, request, duration, size));
      break;
    }
    case TransactionLogKind::Failed:
      print_error_line(fmt::format("[TX] \u2717 {} transaction failed: {} (req: {}) - {}", protocol, method,
                                   request, shown(log.error, "unknown error")));
      break;
    case TransactionLogKind::Timeout:
      // A timeout line carries no error text, even if the record has one.
      print_error_line(
          fmt::format("[TX] \u23f1 {} transaction timeout: {} (req: {})", protocol, method, request));
      break;
  }
}

}  // namespace

void log_connection(ConnectionLogKind kind, std::string_view peer_id, std::string_view context,
                    std::string_view protocol, OptionalText details, OptionalText error) {
  // The timestamp is read at the time of this call.
  const ConnectionLog log{
      .timestamp = unix_seconds_now(),
      .kind = kind,
      .peer_id = std::string(peer_id),
      .context = std::string(context),
      .protocol = std::string(protocol),
      .details = copy(details),
      .error = copy(error),
  };
  print(log);
}

void log_transaction(TransactionLogKind kind, std::string_view protocol, OptionalText method,
                     OptionalText request_id, std::string_view from, OptionalText to,
                     std::optional<std::uint64_t> duration_ms, OptionalText error,
                     std::optional<std::uint64_t> size_bytes) {
  const TransactionLog log{
      .timestamp = unix_seconds_now(),
      .kind = kind,
      .protocol = std::string(protocol),
      .method = copy(method),
      .request_id = copy(request_id),
      .from = std::string(from),
      .to = copy(to),
      .duration_ms = duration_ms,
      .error = copy(error),
      .size_bytes = size_bytes,
  };
  print(log);
}

void log_connection_closed(std::string_view peer_id, std::string_view context, std::string_view protocol) {
  // A closed connection has neither details nor error.
  log_connection(ConnectionLogKind::Closed, peer_id, context, protocol, std::nullopt, std::nullopt);
}

void log_transaction_started(std::string_view protocol, OptionalText method, OptionalText request_id,
                             std::string_view from, OptionalText to) {
  // A start carries no duration, error or size.
  log_transaction(TransactionLogKind::Started, protocol, method, request_id, from, to, std::nullopt, std::nullopt,
                  std::nullopt);
}

void log_transaction_failed(std::string_view protocol, OptionalText method, OptionalText request_id,
                            std::string_view from, OptionalText to, OptionalText error) {
  // A failure carries its error but no duration or size.
  log_transaction(TransactionLogKind::Failed, protocol, method, request_id, from, to, std::nullopt, error,
                  std::nullopt);
}

}  // namespace corvane
