/*
 * Tests multistream-select negotiation between a dialer (select_protocol) and a listener
 * (accept_protocol). Both sides exchange the "/multistream/1.0.0" header. The dialer then proposes
 * protocols in order, and the listener echoes one it supports, answers "na", or replies to "ls"
 * with its list. Some tests run both roles over one memory pipe; others feed one role scripted
 * bytes and check its result, what it wrote, and the error kind and text.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "p2p/encoding/varint.h"
#include "p2p/io/memory_stream.h"
#include "p2p/multistream/line_codec.h"
#include "p2p/multistream/multistream.h"
#include "p2p/io/stream_io.h"
#include "support/run_async.h"

namespace {

using namespace asio::experimental::awaitable_operators;
using p2p::multistream::MultistreamErrorKind;
using NegotiationResult = std::expected<std::string, p2p::multistream::MultistreamError>;
using testsupport::run_async;

// Frames each string as a multistream line and concatenates them, giving the bytes one side would
// send.
std::vector<std::uint8_t> lines(std::initializer_list<std::string_view> ls) {
  std::vector<std::uint8_t> out;
  for (auto l : ls) p2p::multistream::append_line(out, l);
  return out;
}

// Runs the dialer and the listener on the two ends of one pipe. After a
// successful negotiation the dialer sends "ping" and the listener must read
// exactly those bytes: negotiation consumed nothing of what follows.
struct Outcome {
  NegotiationResult dialer;
  NegotiationResult listener;
  std::string after;
};

// run_async returns the coroutine's result, so the by-reference captures of proposals and
// supported outlive every use.
Outcome negotiate(std::vector<std::string> proposals, std::vector<std::string> supported) {
  return run_async([&](auto ex) -> asio::awaitable<Outcome> {
    auto [a, b] = p2p::make_memory_pipe(ex);
    auto dial = [&]() -> asio::awaitable<NegotiationResult> {
      auto r = co_await p2p::multistream::select_protocol(*a, proposals);
      if (r) {
        const std::string ping = "ping";
        EXPECT_TRUE(co_await p2p::write_all(*a, std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), 4)));
      }
      // Ends the exchange either way, as the stream's owner would.
      co_await a->close_write();
      co_return r;
    };
    auto listen = [&]() -> asio::awaitable<std::pair<NegotiationResult, std::string>> {
      auto r = co_await p2p::multistream::accept_protocol(*b, supported);
      std::string after;
      if (r) {
        // 64 bytes is ample for "ping", and read_to_end ends when the dialer closes its side.
        auto rest = co_await p2p::read_to_end(*b, 64);
        if (rest) after.assign(rest->begin(), rest->end());
      }
      co_return std::pair{r, after};
    };
    // Each side waits on the other's messages, so && runs the two coroutines together and resumes
    // once both have finished.
    auto [d, l] = co_await (dial() && listen());
    co_return Outcome{d, l.first, l.second};
  });
}

TEST(Multistream, AgreesOnTheFirstSupportedProposal) {
  struct Case { std::vector<std::string> proposals, supported; std::string chosen; };
  const Case cases[] = {
      {{"/ipfs/ping/1.0.0"}, {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"}, "/ipfs/ping/1.0.0"},
      {{"/a/2.0", "/a/1.0"}, {"/a/1.0"}, "/a/1.0"},
      {{"/x", "/y", "/z"}, {"/z", "/y"}, "/y"},
  };
  // The dialer's order decides: with proposals /x, /y, /z and support for /z and /y, /x is refused
  // and /y, the first supported proposal, wins even though the listener lists /z first.
  for (const auto& c : cases) {
    auto o = negotiate(c.proposals, c.supported);
    ASSERT_TRUE(o.dialer) << fmt::format("{}", o.dialer.error());
    ASSERT_TRUE(o.listener) << fmt::format("{}", o.listener.error());
    EXPECT_EQ(*o.dialer, c.chosen);
    EXPECT_EQ(*o.listener, c.chosen);
    EXPECT_EQ(o.after, "ping");
  }
}

TEST(Multistream, UnsupportedProtocolsAreRefusedWithNa) {
  auto o = negotiate({"/json-message/2.0", "/other/1.0"}, {"/json-message/1.0"});
  ASSERT_FALSE(o.dialer);
  EXPECT_EQ(o.dialer.error().kind, MultistreamErrorKind::NotSupported);
  // The error text lists every proposal the dialer tried, in its order.
  EXPECT_EQ(fmt::format("{}", o.dialer.error()), "no proposed protocol is supported: /json-message/2.0, /other/1.0");
  // The dialer gave up and closed: the listener sees the stream end.
  ASSERT_FALSE(o.listener);
  EXPECT_EQ(o.listener.error().kind, MultistreamErrorKind::Io);
}

// Drives the listener with raw bytes and returns its result and what it wrote.
std::pair<NegotiationResult, std::vector<std::uint8_t>> listen_to(std::vector<std::uint8_t> input,
                                                                   std::vector<std::string> supported) {
  return run_async([&](auto ex) -> asio::awaitable<std::pair<NegotiationResult, std::vector<std::uint8_t>>> {
    // The 1 MiB buffer lets the whole scripted input, and the listener's replies, be buffered
    // before anyone reads them.
    auto [a, b] = p2p::make_memory_pipe(ex, 1 << 20);
    EXPECT_TRUE(co_await p2p::write_all(*a, input));
    co_await a->close_write();
    auto r = co_await p2p::multistream::accept_protocol(*b, supported);
    // Closing b's write side lets read_to_end on a finish, collecting everything the listener
    // wrote.
    co_await b->close_write();
    auto written = co_await p2p::read_to_end(*a, 1 << 20);
    co_return std::pair{r, written.value_or(std::vector<std::uint8_t>{})};
  });
}

TEST(Multistream, ListenerAnswersLsAndNaThenAccepts) {
  auto input = lines({"/multistream/1.0.0", "ls", "/nope", "/b"});
  auto [r, out] = listen_to(input, {"/a", "/b"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "/b");
  auto expected = lines({"/multistream/1.0.0"});
  // The ls reply is one length-prefixed message whose body is each protocol as a framed line plus
  // a final newline: two 4-byte lines and the newline make 9, so its prefix is 9.
  auto listing = lines({"/a", "/b"});
  listing.push_back('\n');
  p2p::append_uvarint(expected, listing.size());
  expected.insert(expected.end(), listing.begin(), listing.end());
  auto tail = lines({"na", "/b"});
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(out, expected);
}

TEST(Multistream, ListenerRefusesBadInputWithClearErrors) {
  // The header followed by 40 proposals the listener does not support, more than it hears out
  // before giving up.
  std::vector<std::uint8_t> many = lines({"/multistream/1.0.0"});
  for (int i = 0; i < 40; ++i) {
    auto l = lines({"/unsupported"});
    many.insert(many.end(), l.begin(), l.end());
  }
  auto oversized = lines({"/multistream/1.0.0"});
  oversized.insert(oversized.end(), {0xff, 0xff, 0x03});  // a 64 KiB message, never sent
  // An HTTP request: its "G" reads as a length of 71, and byte 71 is no newline.
  const std::string http = "GET / HTTP/1.1\r\nHost: example.com\r\n" + std::string(100, 'x');
  struct Case { std::string_view name; std::vector<std::uint8_t> input; MultistreamErrorKind kind; std::string text; };
  // Each listener failure has a kind and, where a text is given, an exact message; the "stream
  // ends" case closes after the header with no proposal, which surfaces as an I/O error.
  const Case cases[] = {
      {"another header", lines({"/multistream/2.0.0", "/a"}), MultistreamErrorKind::BadHeader,
       "peer does not speak /multistream/1.0.0, it sent \"/multistream/2.0.0\""},
      {"not multistream at all", {http.begin(), http.end()}, MultistreamErrorKind::Malformed,
       "malformed protocol negotiation message: message does not end in a newline"},
      {"binary header", lines({"\x01\xff/multistream"}), MultistreamErrorKind::BadHeader,
       "peer does not speak /multistream/1.0.0, it sent \"\\x01\\xff/multistream\""},
      {"oversized proposal", oversized, MultistreamErrorKind::Malformed,
       "malformed protocol negotiation message: message too long"},
      {"endless proposals", many, MultistreamErrorKind::TooManyProposals, "peer proposed too many protocols"},
      {"stream ends", lines({"/multistream/1.0.0"}), MultistreamErrorKind::Io, ""},
  };
  for (const auto& c : cases) {
    // Every case offers support for "/a" alone.
    auto [r, out] = listen_to(c.input, {"/a"});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(fmt::format("{}", r.error()), c.text) << c.name;
    }
  }
}

TEST(Multistream, DialerRefusesStrangeAnswers) {
  struct Case { std::string_view name; std::vector<std::uint8_t> answer; MultistreamErrorKind kind; };
  // Each scripted answer is written and closed before the dialer starts, so the dialer reads a
  // fixed transcript: a header then another protocol's echo, a foreign header, or nothing at all.
  const Case cases[] = {
      {"wrong echo", lines({"/multistream/1.0.0", "/b"}), MultistreamErrorKind::UnexpectedResponse},
      {"wrong header", lines({"/yamux/1.0.0"}), MultistreamErrorKind::BadHeader},
      {"silence then close", {}, MultistreamErrorKind::Io},
  };
  for (const auto& c : cases) {
    auto r = run_async([&](auto ex) -> asio::awaitable<NegotiationResult> {
      auto [a, b] = p2p::make_memory_pipe(ex, 1 << 20);
      EXPECT_TRUE(co_await p2p::write_all(*b, c.answer));
      co_await b->close_write();
      const std::vector<std::string> proposals{"/a"};
      co_return co_await p2p::multistream::select_protocol(*a, proposals);
    });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
  auto invalid = run_async([&](auto ex) -> asio::awaitable<NegotiationResult> {
    auto [a, b] = p2p::make_memory_pipe(ex);
    // A proposal with a newline inside cannot be framed as one line, so the dialer refuses it with
    // InvalidProtocol even though b never answers.
    const std::vector<std::string> proposals{"/a\n/b"};
    co_return co_await p2p::multistream::select_protocol(*a, proposals);
  });
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, MultistreamErrorKind::InvalidProtocol);
}

}  // namespace
