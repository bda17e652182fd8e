/*
 * Runs the listener side of multistream-select on a stream. It sends its header, requires the same
 * header back, then answers at most kMaxProposals proposals: it echoes the first supported one and
 * returns it, answers "ls" with the list of ids, and replies "na" to anything else. Any read or
 * write failure ends negotiation with that error.
 */
#include <algorithm>
#include <vector>

#include "p2p/encoding/varint.h"
#include "p2p/multistream/line_codec.h"
#include "p2p/multistream/line_io.h"
#include "p2p/multistream/multistream.h"
#include "p2p/io/stream_io.h"

namespace p2p::multistream {
namespace {

// The answer to "ls": one message whose body is itself the framed list of
// protocol ids followed by a newline.
std::vector<std::uint8_t> list_message(std::span<const std::string> supported) {
  // Ids that fail valid_protocol_id are left out; the body ends with a newline and is then itself
  // prefixed by its varint length.
  std::vector<std::uint8_t> body;
  for (const auto& p : supported) {
    if (valid_protocol_id(p)) append_line(body, p);
  }
  body.push_back('\n');
  std::vector<std::uint8_t> out;
  append_uvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

asio::awaitable<std::expected<std::string, MultistreamError>> accept_protocol(
    Stream& stream, std::span<const std::string> supported) {
  using Result = std::expected<std::string, MultistreamError>;
  // The header is written before the peer's header is read, so neither side waits for the other.
  const std::string_view header_line[] = {kProtocolId};
  if (auto w = co_await write_lines(stream, header_line); !w) co_return std::unexpected(w.error());
  auto header = co_await read_line(stream);
  if (!header) co_return std::unexpected(header.error());
  if (*header != kProtocolId) co_return std::unexpected(MultistreamError{MultistreamErrorKind::BadHeader, printable(*header)});

  // Each "ls" or unsupported proposal uses up one turn; when the turns run out, the result is
  // TooManyProposals.
  for (std::size_t proposals = 0; proposals < kMaxProposals; ++proposals) {
    auto proposal = co_await read_line(stream);
    if (!proposal) co_return std::unexpected(proposal.error());
    // Supported ids are matched before "ls", so a supported id equal to kList would be chosen
    // rather than listed.
    if (std::find(supported.begin(), supported.end(), *proposal) != supported.end()) {
      const std::string_view echo[] = {*proposal};
      if (auto w = co_await write_lines(stream, echo); !w) co_return std::unexpected(w.error());
      co_return Result(std::move(*proposal));
    }
    if (*proposal == kList) {
      const auto list = list_message(supported);
      // write_all has its own error type, so its failure is wrapped as an Io error carrying the
      // formatted text.
      if (auto w = co_await write_all(stream, list); !w) {
        co_return std::unexpected(MultistreamError{MultistreamErrorKind::Io, fmt::format("{}", w.error())});
      }
      continue;
    }
    const std::string_view na[] = {kNotAvailable};
    if (auto w = co_await write_lines(stream, na); !w) co_return std::unexpected(w.error());
  }
  co_return std::unexpected(MultistreamError{MultistreamErrorKind::TooManyProposals, {}});
}

}  // namespace p2p::multistream
