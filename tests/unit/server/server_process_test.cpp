// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The bootstrap node run as a real process on loopback: what it prints as it
// starts, as a peer connects over QUIC and identifies itself, and as it
// leaves; and how it ends when its command line or its address is wrong.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "p2p/swarm/event_channel.h"
#include "p2p/swarm/swarm.h"
#include "p2p/identify/identify.h"
#include "p2p/kad/kademlia.h"
#include "node/quic_transport.h"
#include "server/bootstrap.h"
#include "support/co_assert.h"
#include "support/child_program.h"
#include "support/run_until_done.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProgram;
using testsupport::run_until_done;

const std::filesystem::path kServer = CORVANE_SERVER_EXE;
constexpr std::string_view kListeningPrefix = "[SERVER] Listening on ";

// Everything the node prints before its first event, the peer-id line
// matched by its prefix.
std::vector<std::string> startup_lines(std::string_view listen_addr, std::uint16_t port) {
  auto lines = server::banner_lines(listen_addr, port);
  lines.push_back("Local peer id: ");
  lines.push_back("");
  lines.push_back("Starting server...");
  for (auto& line : server::started_lines(listen_addr, port)) lines.push_back(std::move(line));
  return lines;
}

void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  ASSERT_GE(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "Local peer id: ") {
      EXPECT_TRUE(got[i].starts_with(want[i]) && got[i].size() > want[i].size()) << got[i];
      EXPECT_TRUE(p2p::PeerId::parse(got[i].substr(want[i].size())).has_value()) << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]) << "line " << i;
    }
  }
}

p2p::SwarmConfig quiet_connections_stay() {
  p2p::SwarmConfig config;
  config.idle_connection_timeout = 3600s;
  return config;
}

// A peer of ours over real QUIC: identify with three listen addresses.
struct Client {
  explicit Client(asio::any_io_executor ex)
      : keys(p2p::Keypair::generate_ed25519()),
        events(ex),
        swarm(ex, keys, std::move(*corvane::create_quic_transport(ex, keys)), quiet_connections_stay(),
              events.sink<p2p::SwarmEvent>()),
        identify_events(ex),
        identify(swarm, p2p::IdentifyConfig{"tessivar/test/0", "client \"one\"", 10s},
                 identify_events.sink<p2p::IdentifyEvent>()) {}
  ~Client() { swarm.close(); }

  p2p::Keypair keys;
  p2p::EventChannel<p2p::SwarmEvent> events;
  p2p::Swarm swarm;
  p2p::EventChannel<p2p::IdentifyEvent> identify_events;
  p2p::Identify identify;
};

// Closes the client's connections before its DHT part goes, so that no
// connection calls into a part that is gone.
void close_client(Client& client, p2p::kad::Kademlia& kademlia) {
  client.swarm.close();
  client.swarm.remove_connection_observer(&kademlia);
}

// A node started on loopback with port 0, once it has printed where it
// listens: the address from its listening line and the peer id it printed.
struct RunningNode {
  std::unique_ptr<ChildProgram> process;
  p2p::Multiaddr address;
  p2p::PeerId peer;
};

asio::awaitable<std::optional<RunningNode>> start_on_loopback() {
  auto node = std::make_unique<ChildProgram>(
      kServer, std::vector<std::string>{"--listen-addr", "127.0.0.1", "--port", "0"});
  const std::string listening_prefix(kListeningPrefix);
  auto listening = co_await node->next_line_starting(listening_prefix);
  if (!listening) co_return std::nullopt;
  auto address = p2p::Multiaddr::parse(listening->substr(kListeningPrefix.size()));
  const auto lines = node->stdout_lines();
  constexpr std::string_view kPeerIdPrefix = "Local peer id: ";
  auto id_line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(kPeerIdPrefix); });
  if (!address || id_line == lines.end()) co_return std::nullopt;
  auto peer = p2p::PeerId::parse(id_line->substr(kPeerIdPrefix.size()));
  if (!peer) co_return std::nullopt;
  co_return RunningNode{std::move(node), std::move(*address), std::move(*peer)};
}

TEST(ServerProcess, ReportsListeningAPeerItsIdentityAndItsDeparture) {
  run_until_done(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto running = co_await start_on_loopback();
        CO_ASSERT(running.has_value());
        auto& node = running->process;
        const auto& address = running->address;
        // The hint keeps port 0; the listening line shows the port chosen.
        expect_lines(node->stdout_lines(), startup_lines("127.0.0.1", 0));
        const auto& parts = address.components();
        CO_ASSERT(parts.size() == 3);
        EXPECT_EQ(address.to_string().rfind("/ip4/127.0.0.1/udp/", 0), 0u) << address.to_string();
        EXPECT_NE(address.to_string(), "/ip4/127.0.0.1/udp/0/quic-v1");
        EXPECT_EQ(parts[2].protocol, p2p::Protocol::QUICV1);

        Client client(ex);
        for (int i = 0; i < 3; ++i) CO_ASSERT(client.swarm.listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")));
        CO_ASSERT(client.swarm.listen_addresses().size() == 3);
        CO_ASSERT(client.swarm.dial(address));
        const auto id = client.keys.peer_id().to_string();

        // g++ 12: each awaited call gets its texts from statements of their own.
        const std::string established_line = "[SERVER] ✓ Connection established from peer: " + id;
        const std::string identified_line = "[BOOTSTRAP] [Identify] Received from peer: " + id;
        const std::string routing_line = "[BOOTSTRAP] DHT routing table updated";
        const std::string closed_prefix = "[SERVER] ✗ Connection closed: peer " + id + ", cause: ";

        auto established = co_await node->next_line_equal(established_line);
        CO_ASSERT(established.has_value());
        auto direction = co_await node->next_any_line();
        EXPECT_EQ(direction, "[SERVER]   (Inbound connection)");

        auto identified = co_await node->next_line_equal(identified_line);
        CO_ASSERT(identified.has_value());
        auto protocol = co_await node->next_any_line();
        auto agent = co_await node->next_any_line();
        EXPECT_EQ(protocol, "[BOOTSTRAP]   Protocol: \"tessivar/test/0\"");
        EXPECT_EQ(agent, "[BOOTSTRAP]   Agent: \"client \\\"one\\\"\"");
        // Each of the three listen addresses enters the routing table.
        for (int i = 0; i < 3; ++i) {
          auto routing = co_await node->next_line_equal(routing_line);
          CO_ASSERT(routing.has_value());
        }

        CO_ASSERT(client.swarm.disconnect(running->peer));
        auto closed = co_await node->next_line_starting(closed_prefix);
        CO_ASSERT(closed.has_value());

        const auto& all = node->stdout_lines();
        EXPECT_EQ(std::count(all.begin(), all.end(), routing_line), 3)
            << "one identify report, three additions";
        EXPECT_EQ(std::count(all.begin(), all.end(), identified_line), 1);
        CO_ASSERT(node->stop());
        EXPECT_EQ(node->stderr_text(), "");
      },
      180s);
}

// A peer's DHT requests show in the node's lines, the texts the peer chose
// escaped and cut: a key with a line feed and a forged line in it cannot
// start a line of its own.
TEST(ServerProcess, DhtRequestsOfAPeerShowEscapedAndBounded) {
  run_until_done(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto running = co_await start_on_loopback();
        CO_ASSERT(running.has_value());
        auto& node = running->process;

        Client client(ex);
        p2p::EventChannel<p2p::kad::KadEvent> kad_events(ex);
        auto kademlia = p2p::kad::Kademlia::create(client.swarm, {}, kad_events.sink<p2p::kad::KadEvent>());
        CO_ASSERT(kademlia->add_address(running->peer, running->address) == p2p::kad::InsertOutcome::Inserted);
        const std::string forged = "\n[SERVER] forged";
        std::string key_text = std::string(600, 'k') + forged;
        p2p::kad::Record record;
        record.key.assign(forged.begin(), forged.end());
        record.key.insert(record.key.end(), key_text.begin(), key_text.end());
        record.value = {'v'};
        CO_ASSERT(kademlia->put_record(record));

        const std::string put_prefix = "[BOOTSTRAP] [Kademlia Event] InboundRequest { peer: PeerId(\"" +
                                       client.keys.peer_id().to_string() + "\"), request: PUT_VALUE, key: Key(\"\\n[SERVER] forged";
        auto put = co_await node->next_line_starting(put_prefix);
        CO_ASSERT(put.has_value());
        EXPECT_LT(put->size(), 400u) << *put;
        const auto& all = node->stdout_lines();
        EXPECT_EQ(std::count(all.begin(), all.end(), "[SERVER] forged"), 0);
        close_client(client, *kademlia);
      },
      180s);
}

// The address must be dotted-decimal IPv4: anything else ends the node after
// its identity is made and before it starts.
TEST(ServerProcess, AddressThatIsNotIpv4EndsStartUp) {
  for (std::string listen_addr : {"::1", "localhost"}) {
    ChildProgram node(kServer, std::vector<std::string>{"--listen-addr", listen_addr, "--port", "0"});
    EXPECT_EQ(node.wait_exit(), 1) << listen_addr;
    auto want = server::banner_lines(listen_addr, 0);
    want.push_back("Local peer id: ");
    want.push_back("");
    expect_lines(node.stdout_lines(), want);
    EXPECT_EQ(node.stdout_lines().size(), want.size()) << node.stdout_text();
    const auto error = node.stderr_text();
    EXPECT_TRUE(error.starts_with("Error: \"")) << error;
    EXPECT_NE(error.find(listen_addr), std::string::npos) << error;
    EXPECT_TRUE(error.ends_with("\n")) << error;
  }
}

// A port that is taken fails the listen step: the node has said it is
// starting, never that it started.
TEST(ServerProcess, PortInUseEndsStartUpWithTheListenError) {
  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  ChildProgram node(kServer, std::vector<std::string>{"--listen-addr", "127.0.0.1", "--port", std::to_string(port)});
  EXPECT_EQ(node.wait_exit(), 1);
  auto want = server::banner_lines("127.0.0.1", port);
  want.push_back("Local peer id: ");
  want.push_back("");
  want.push_back("Starting server...");
  expect_lines(node.stdout_lines(), want);
  EXPECT_EQ(node.stdout_lines().size(), want.size()) << node.stdout_text();
  EXPECT_TRUE(node.stderr_text().starts_with("Error: ")) << node.stderr_text();
}

// The parser refuses these before anything is printed on standard output:
// its status and its message, then its hint, on standard error.
TEST(ServerProcess, BadCommandLineIsRefusedBeforeTheBanner) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } refused[] = {
      {{"--port", "65536"}, 105, "--port: '65536' is not a number from 0 to 65535"},
      {{"--port", "abc"}, 105, "--port: 'abc' is not a number from 0 to 65535"},
      {{"--unknown"}, 109, "The following argument was not expected: --unknown"},
      {{"--listen-addr"}, 114, "--listen-addr: 1 required LISTEN_ADDR missing"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args.at(0));
    ChildProgram node(kServer, c.args);
    testsupport::expect_usage_error(node, c.status, c.message);
  }
}

TEST(ServerProcess, HelpGoesToStandardOutputWithStatusZero) {
  ChildProgram node(kServer, std::vector<std::string>{"--help"});
  EXPECT_EQ(node.wait_exit(), 0);
  const auto output = node.stdout_text();
  EXPECT_NE(output.find("Simple Kademlia Bootstrap Node"), std::string::npos) << output;
  EXPECT_EQ(output.find("=== Simple Kademlia Bootstrap Node ==="), std::string::npos);
}

}  // namespace
