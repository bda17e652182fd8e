/*
 * Runs the dialer side of multistream-select. It sends the header and first proposal together and
 * expects the header back. It then reads one answer per proposal, sending the next only after an
 * "na", and returns the first proposal the listener echoes.
 */
#include <vector>

#include "p2p/multistream/line_io.h"
#include "p2p/multistream/multistream.h"

namespace p2p::multistream {

asio::awaitable<std::expected<std::string, MultistreamError>> select_protocol(
    Stream& stream, std::span<const std::string> protocols) {
  using Result = std::expected<std::string, MultistreamError>;
  // An empty list fails before anything is written.
  if (protocols.empty()) co_return std::unexpected(MultistreamError{MultistreamErrorKind::NotSupported, "nothing proposed"});
  for (const auto& p : protocols) {
    // Every id is checked before any write, so an invalid id late in the list fails before
    // negotiation starts.
    if (!valid_protocol_id(p)) co_return std::unexpected(MultistreamError{MultistreamErrorKind::InvalidProtocol, printable(p)});
  }

  // The header and the first proposal travel together: one round trip when
  // the listener speaks our first choice.
  const std::string_view opening[] = {kProtocolId, protocols.front()};
  if (auto w = co_await write_lines(stream, opening); !w) co_return std::unexpected(w.error());
  auto header = co_await read_line(stream);
  if (!header) co_return std::unexpected(header.error());
  if (*header != kProtocolId) co_return std::unexpected(MultistreamError{MultistreamErrorKind::BadHeader, printable(*header)});

  // Proposal 0 was sent with the header; each later one is written only after the previous answer
  // was "na".
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0) {
      const std::string_view next[] = {protocols[i]};
      if (auto w = co_await write_lines(stream, next); !w) co_return std::unexpected(w.error());
    }
    auto answer = co_await read_line(stream);
    if (!answer) co_return std::unexpected(answer.error());
    // Acceptance is an exact echo of the proposal just sent.
    if (*answer == protocols[i]) co_return Result(std::move(*answer));
    if (*answer != kNotAvailable) {
      co_return std::unexpected(MultistreamError{MultistreamErrorKind::UnexpectedResponse, printable(*answer)});
    }
  }
  std::string tried;
  // Joins the tried ids with commas: "/a" and "/b" give "/a, /b".
  for (const auto& p : protocols) tried += (tried.empty() ? "" : ", ") + p;
  co_return std::unexpected(MultistreamError{MultistreamErrorKind::NotSupported, tried});
}

}  // namespace p2p::multistream
