/*
 * Checks the [CONN] and [TX] protocol log lines: their exact wording, the placeholder printed for
 * each absent value, and which standard stream each line goes to. Each case pairs a logging
 * callback with the exact line it must print, and one parameterized test runs it with both streams
 * captured. Established, closed, started and completed lines go to stdout; failed, rejected and
 * timeout lines go to stderr. Text from peers is escaped, as \n and \x1b, so it cannot start a
 * second line.
 */
#include "console/protocol_logging.h"

#include <functional>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The stream a case expects its line on; the other stream must stay empty.
enum class Stream { out, err };

struct LineCase {
  const char* name;
  // Makes the logging call under test, which writes to the real streams while they are captured.
  std::function<void()> call;
  Stream stream;
  std::string line;
};

class LogLine : public testing::TestWithParam<LineCase> {};

TEST_P(LogLine, PrintsOneWholeLineOnItsStream) {
  const auto& c = GetParam();
  // Both streams are captured before the call, so a line written to the wrong stream is caught
  // too.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  c.call();
  const auto out = testing::internal::GetCapturedStdout();
  const auto err = testing::internal::GetCapturedStderr();
  // The whole line plus a single newline is required, and the other stream must be empty, so a
  // repeated line or a stray write fails.
  EXPECT_EQ(c.stream == Stream::out ? out : err, c.line + "\n");
  EXPECT_EQ(c.stream == Stream::out ? err : out, "");
}

const std::string kPeer = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";

// Connection cases. The details argument shows in parentheses only on established lines, as
// unknown when absent. The error argument shows only on failed and rejected lines, as unknown
// error or unknown reason when absent. Empty context and protocol print as nothing but keep their
// spaces. Test names come from the name field, which therefore uses only letters and underscores.
INSTANTIATE_TEST_SUITE_P(
    Connection, LogLine,
    testing::Values(
        LineCase{"closed", [] { log_connection_closed(kPeer, "unknown", "P2P"); }, Stream::out,
                 "[CONN] \u2717 unknown P2P connection closed: " + kPeer},
        LineCase{"established",
                 [] { log_connection(ConnectionLogKind::Established, kPeer, "inbound", "QUIC", "relay", "x"); },
                 Stream::out, "[CONN] \u2713 inbound QUIC connection established: " + kPeer + " (relay)"},
        LineCase{"established_no_details",
                 [] {
                   log_connection(ConnectionLogKind::Established, kPeer, "ctx", "P2P", std::nullopt, std::nullopt);
                 },
                 Stream::out, "[CONN] \u2713 ctx P2P connection established: " + kPeer + " (unknown)"},
        LineCase{"failed",
                 [] { log_connection(ConnectionLogKind::Failed, kPeer, "dial", "P2P", "d", "handshake timed out"); },
                 Stream::err, "[CONN] \u2717 dial P2P connection failed: " + kPeer + " - handshake timed out"},
        LineCase{"failed_no_error",
                 [] { log_connection(ConnectionLogKind::Failed, kPeer, "", "", std::nullopt, std::nullopt); },
                 Stream::err, "[CONN] \u2717   connection failed: " + kPeer + " - unknown error"},
        LineCase{"rejected", [] { log_connection(ConnectionLogKind::Rejected, "p", "c", "P2P", std::nullopt, "full"); },
                 Stream::err, "[CONN] \u2717 c P2P connection rejected: p - full"},
        LineCase{"rejected_no_error",
                 [] { log_connection(ConnectionLogKind::Rejected, "p", "c", "P2P", std::nullopt, std::nullopt); },
                 Stream::err, "[CONN] \u2717 c P2P connection rejected: p - unknown reason"},
        LineCase{"peer_text_escaped",
                 [] { log_connection_closed("evil\n[CONN] \u2713 fake\x1b[2J", "unknown", "P2P"); }, Stream::out,
                 "[CONN] \u2717 unknown P2P connection closed: evil\\n[CONN] \u2713 fake\\x1b[2J"}),
    [](const auto& info) { return std::string(info.param.name); });

// Transaction cases. A missing type prints unknown, a missing request id prints none, and a
// missing destination prints unknown, while empty strings print empty. Completed lines add the
// duration in ms and the size in bytes, each unknown when absent, and leave out the error
// argument. Timeout lines show neither duration nor size.
INSTANTIATE_TEST_SUITE_P(
    Transaction, LogLine,
    testing::Values(
        LineCase{"started",
                 [] { log_transaction_started("JSON_COMMAND", "EXECUTE_TASK", "req-42", "client-a", kPeer); },
                 Stream::out,
                 "[TX] \u2192 JSON_COMMAND transaction started: EXECUTE_TASK (req: req-42) from client-a to " + kPeer},
        LineCase{"started_absent",
                 [] { log_transaction_started("JSON_COMMAND", std::nullopt, std::nullopt, "client-a", std::nullopt); },
                 Stream::out,
                 "[TX] \u2192 JSON_COMMAND transaction started: unknown (req: none) from client-a to unknown"},
        LineCase{"started_empty_texts", [] { log_transaction_started("", "", "", "", ""); }, Stream::out,
                 "[TX] \u2192  transaction started:  (req: ) from  to "},
        LineCase{"failed",
                 [] {
                   log_transaction_failed("JSON_COMMAND", "EXECUTE_TASK", "r1", "c", "p",
                                          "Input validation failed: Prompt is empty");
                 },
                 Stream::err,
                 "[TX] \u2717 JSON_COMMAND transaction failed: EXECUTE_TASK (req: r1) - Input validation failed: "
                 "Prompt is empty"},
        LineCase{"failed_no_error",
                 [] { log_transaction_failed("JSON_COMMAND", "X", "r1", "c", "p", std::nullopt); }, Stream::err,
                 "[TX] \u2717 JSON_COMMAND transaction failed: X (req: r1) - unknown error"},
        LineCase{"completed",
                 [] {
                   // The last three arguments are duration, error and size, as the expected text
                   // shows.
                   log_transaction(TransactionLogKind::Completed, "JSON_COMMAND", "PING", "r2", "c", "p", 15,
                                   std::nullopt, 2048);
                 },
                 Stream::out, "[TX] \u2713 JSON_COMMAND transaction completed: PING (req: r2) in 15ms (size: 2048 bytes)"},
        LineCase{"completed_absent",
                 [] {
                   log_transaction(TransactionLogKind::Completed, "JSON_COMMAND", std::nullopt, std::nullopt, "c",
                                   std::nullopt, std::nullopt, "e", std::nullopt);
                 },
                 Stream::out, "[TX] \u2713 JSON_COMMAND transaction completed: unknown (req: none) in unknown (size: unknown)"},
        LineCase{"timeout",
                 [] {
                   log_transaction(TransactionLogKind::Timeout, "JSON_COMMAND", "PING", "r3", "c", "p", 10000, "e",
                                   5);
                 },
                 Stream::err, "[TX] \u23f1 JSON_COMMAND transaction timeout: PING (req: r3)"},
        LineCase{"request_id_escaped",
                 [] { log_transaction_started("JSON_COMMAND", "A\rB", "r\n[TX] x", "c\t", std::nullopt); },
                 Stream::out,
                 "[TX] \u2192 JSON_COMMAND transaction started: A\\rB (req: r\\n[TX] x) from c\\t to unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
