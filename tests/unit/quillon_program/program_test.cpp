// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The real quillon program on loopback: started with a share directory and
// a bootstrap node of ours, it must print its start lines, register every
// file in the DHT, answer file-list, metadata and piece requests over QUIC,
// list its files once, and end with exit status 1 on every start-up failure.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "../torrent/scratch_dir.h"
#include "json/json.h"
#include "support/child_program.h"
#include "torrent/hash.h"
#include "torrent/message_json.h"
#include "test_node.h"

namespace {

using torrent::TorrentMessage;
using testsupport::ChildProgram;
using torrent_test::ScratchDir;
using quillon_test::hash_of;
using quillon_test::joined;
using quillon_test::key_of;
using quillon_test::kProgram;
using quillon_test::starts_with;

std::size_t count_lines(const std::vector<std::string>& lines, std::string_view needle) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; }));
}

ChildProgram::Options options(std::vector<std::string> args, std::filesystem::path cwd = {}) {
  ChildProgram::Options o;
  o.args = std::move(args);
  o.cwd = std::move(cwd);
  return o;
}

// The program's peer id and its loopback address, from its own lines.
struct Started {
  p2p::PeerId peer;
  p2p::Multiaddr address;
};

Started started_program(ChildProgram& p) {
  Started s;
  auto id_line = p.wait_stdout(starts_with("Peer ID: "));
  EXPECT_TRUE(id_line) << joined(p.stdout_lines()) << joined(p.stderr_lines());
  if (!id_line) return s;
  s.peer = *p2p::PeerId::parse(id_line->substr(9));
  auto listen = p.wait_stdout(starts_with("[TORRENT] Listening on: /ip4/127.0.0.1/"));
  EXPECT_TRUE(listen) << joined(p.stdout_lines());
  if (listen) s.address = *p2p::Multiaddr::parse(listen->substr(std::string_view("[TORRENT] Listening on: ").size()));
  return s;
}

// A loopback UDP port that nothing listens on (bound, then released).
std::uint16_t closed_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(QuillonProgram, StartsRegistersItsFilesAndServesThem) {
  ScratchDir share;
  const auto small = std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'};
  share.write("small.txt", small);
  share.write_size("exact.bin", 65536);
  share.write_size("two.bin", 65537);
  share.write_size("empty.dat", 0);
  std::filesystem::create_directory(share.path() / "sub");
  share.write_size("sub/inner.txt", 10);  // not shared: one level only

  quillon_test::TestNode node;
  // One address with white space around it and empty items: exactly one dial.
  const std::string bootstrap = "  " + node.address().to_string() + " ,,";
  const std::string dir = share.path().string();
  ChildProgram quillon(kProgram, options({"--bootstrap", bootstrap, "--share-dir", dir, "--port", "0"}));

  ASSERT_TRUE(quillon.wait_stdout(starts_with("✓ Registered 4 file(s) in DHT")))
      << joined(quillon.stdout_lines()) << joined(quillon.stderr_lines());
  const Started program = started_program(quillon);

  const auto lines = quillon.stdout_lines();
  ASSERT_GE(lines.size(), 12u);
  const std::vector<std::string> head(lines.begin(), lines.begin() + 12);
  const std::vector<std::string> expected_head = {
      "=== Quillon File Server ===",
      "",
      "Share Directory: " + dir,
      "Bootstrap: " + bootstrap,
      "",
      "[TORRENT] Loaded 4 file(s) for sharing",
      "Peer ID: " + program.peer.to_string(),
      "",
      "✅ Quillon started!",
      "   Share directory: " + dir,
      "   Files available: 4",
      "",
  };
  EXPECT_EQ(head, expected_head);
  EXPECT_EQ(count_lines(quillon.stdout_lines(), "✓ Started Kademlia bootstrap!"), 1u);
  EXPECT_EQ(count_lines(quillon.stdout_lines(), "✓ DHT bootstrapped!"), 1u);
  EXPECT_EQ(node.wait_inbound_connections_from(program.peer), 1u);

  const std::map<std::string, std::vector<std::uint8_t>> contents = {
      {"small.txt", small},
      {"exact.bin", ScratchDir::pattern_bytes(65536)},
      {"two.bin", ScratchDir::pattern_bytes(65537)},
      {"empty.dat", {}},
  };

  // Every file is in the DHT under its info hash, as its file-list entry.
  for (const auto& [name, bytes] : contents) {
    const std::string hash = hash_of(name, bytes.size());
    ASSERT_TRUE(node.wait_kad([&](const p2p::kad::KadEvent&) {
      return node.kad().local_record(key_of(hash)).has_value();
    })) << name;
    const auto value = node.get_record(key_of(hash));
    ASSERT_TRUE(value) << name;
    EXPECT_EQ(std::string(value->begin(), value->end()),
              fmt::format(R"({{"info_hash":"{}","filename":"{}","size":{}}})", hash, name, bytes.size()));
  }

  // The file list.
  auto list = node.request(program.peer, program.address, torrent::TorrentMessage::ListFiles{});
  ASSERT_TRUE(list && list->get_if<torrent::TorrentMessage::FileList>());
  std::set<std::tuple<std::string, std::string, std::uint64_t>> listed, expected_list;
  for (const auto& f : list->get_if<torrent::TorrentMessage::FileList>()->files)
    listed.insert({f.info_hash, f.filename, f.size});
  for (const auto& [name, bytes] : contents) expected_list.insert({hash_of(name, bytes.size()), name, bytes.size()});
  EXPECT_EQ(listed, expected_list);

  // Metadata and every piece of every file, checked against the bytes on
  // disk and against the metadata's own piece hashes; one past the last
  // piece gets no answer.
  for (const auto& [name, bytes] : contents) {
    const std::string hash = hash_of(name, bytes.size());
    auto meta = node.request(program.peer, program.address, torrent::TorrentMessage::RequestMetadata{hash});
    ASSERT_TRUE(meta && meta->get_if<torrent::TorrentMessage::Metadata>()) << name;
    const auto& m = meta->get_if<torrent::TorrentMessage::Metadata>()->metadata;
    EXPECT_EQ(m.info_hash, hash);
    EXPECT_EQ(m.filename, name);
    EXPECT_EQ(m.file_size, bytes.size());
    EXPECT_EQ(m.piece_size, 65536u);
    EXPECT_TRUE(m.announce.empty());
    EXPECT_EQ(m.pieces, *torrent::piece_hashes(bytes)) << name;
    for (std::uint64_t i = 0; i < m.pieces.size(); ++i) {
      auto piece = node.request(program.peer, program.address, torrent::TorrentMessage::RequestPiece{hash, i});
      ASSERT_TRUE(piece && piece->get_if<torrent::TorrentMessage::PieceData>()) << name << " piece " << i;
      const auto& p = *piece->get_if<torrent::TorrentMessage::PieceData>();
      EXPECT_EQ(p.info_hash, hash);
      EXPECT_EQ(p.piece_index, i);
      const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(i * 65536);
      const auto end =
          bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(bytes.size(), (i + 1) * 65536));
      EXPECT_EQ(p.data, std::vector<std::uint8_t>(begin, end)) << name << " piece " << i;
      EXPECT_EQ(torrent::piece_hash(p.data), m.pieces[i]);
    }
    EXPECT_FALSE(node.request(program.peer, program.address, torrent::TorrentMessage::RequestPiece{hash, m.pieces.size()}))
        << name;
  }

  // An unknown hash is logged and left unanswered.
  const std::string unknown(64, 'f');
  EXPECT_FALSE(node.request(program.peer, program.address, torrent::TorrentMessage::RequestMetadata{unknown}));
  EXPECT_TRUE(quillon.wait_stdout(starts_with("[TORRENT] 📥 Metadata requested for: ffffffffffffffff")));

  // A response sent as a request gets neither an answer nor a line: the
  // next request's line directly follows the previous one's.
  const std::size_t lines_before = quillon.stdout_lines().size();
  EXPECT_FALSE(node.request(program.peer, program.address, torrent::TorrentMessage::FileList{}));
  EXPECT_FALSE(
      node.request(program.peer, program.address, torrent::TorrentMessage::PieceData{hash_of("small.txt", 5), 0, {1, 2}}));
  ASSERT_TRUE(node.request(program.peer, program.address, torrent::TorrentMessage::ListFiles{}));
  std::size_t list_line = 0;
  ASSERT_TRUE(quillon.wait_stdout(starts_with("[TORRENT] 📥"), ChildProgram::kBound, lines_before, &list_line));
  EXPECT_EQ(quillon.stdout_lines().at(list_line), "[TORRENT] 📥 File list requested");

  // A peer connecting after the first routing update starts no bootstrap:
  // no such line comes before the line of the peer's request.
  {
    quillon_test::TestNode late;
    ASSERT_TRUE(late.request(program.peer, program.address, torrent::TorrentMessage::ListFiles{}));
    EXPECT_EQ(late.inbound_connections_from(program.peer), 0u);
  }
  ASSERT_TRUE(quillon.wait_stdout([](const std::string& l) { return l == "[TORRENT] 📥 File list requested"; },
                                  ChildProgram::kBound, list_line + 1));
  EXPECT_EQ(count_lines(quillon.stdout_lines(), "✓ Started Kademlia bootstrap!"), 1u);
  EXPECT_EQ(count_lines(quillon.stdout_lines(), "✓ Registered"), 1u);

  // The one-time listing, about 5 s after start.
  for (const auto& [name, bytes] : contents) {
    const std::string line =
        fmt::format("[TORRENT] Sharing: {} (hash: {})", name, hash_of(name, bytes.size()).substr(0, 16));
    EXPECT_TRUE(quillon.wait_stdout([&](const std::string& l) { return l == line; })) << line;
  }
  EXPECT_EQ(count_lines(quillon.stdout_lines(), "[TORRENT] Sharing: "), 4u);
  ASSERT_TRUE(quillon.stop());
  EXPECT_EQ(joined(quillon.stderr_lines()), "");
}

// With the real bootstrap node in between: the server stores the records,
// and a DHT client that knows only the bootstrap node finds them there.
TEST(QuillonProgram, RegistersThroughTheRealBootstrapNode) {
  ChildProgram server(CORVANE_SERVER_EXE, options({"--listen-addr", "127.0.0.1", "--port", "0"}));
  auto server_id = server.wait_stdout(starts_with("Local peer id: "));
  ASSERT_TRUE(server_id) << joined(server.stderr_lines());
  auto server_listen = server.wait_stdout(starts_with("[SERVER] Listening on /ip4/127.0.0.1/udp/"));
  ASSERT_TRUE(server_listen);
  const std::string server_address = server_listen->substr(std::string_view("[SERVER] Listening on ").size());

  ScratchDir share;
  share.write_size("model.gguf", 70000);
  ChildProgram quillon(kProgram, options({"--bootstrap", server_address, "--share-dir", share.path().string()}));
  ASSERT_TRUE(quillon.wait_stdout(starts_with("✓ Registered 1 file(s) in DHT"))) << joined(quillon.stdout_lines());
  ASSERT_TRUE(server.wait_stdout([](const std::string& l) { return l.find("request: PUT_VALUE") != l.npos; }))
      << joined(server.stdout_lines());

  quillon_test::TestNode client;
  const auto server_peer = p2p::PeerId::parse(server_id->substr(std::string_view("Local peer id: ").size()));
  ASSERT_TRUE(server_peer);
  client.kad().add_address(*server_peer, *p2p::Multiaddr::parse(server_address));
  const std::string hash = hash_of("model.gguf", 70000);
  const auto value = client.get_record(key_of(hash));
  ASSERT_TRUE(value);
  EXPECT_EQ(std::string(value->begin(), value->end()),
            fmt::format(R"({{"info_hash":"{}","filename":"model.gguf","size":70000}})", hash));
}

// No files and no reachable bootstrap node: the server still starts, and
// the first peer that connects brings it into the DHT.
TEST(QuillonProgram, EmptyShareAndUnreachableBootstrap) {
  ScratchDir cwd;
  const std::string bootstrap = fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", closed_udp_port());
  ChildProgram quillon(kProgram, options({"--bootstrap", bootstrap, "--share-dir", "", "--port", "0"}, cwd.path()));
  const Started program = started_program(quillon);
  ASSERT_TRUE(quillon.wait_stdout(starts_with("✅ Quillon started!")));
  EXPECT_EQ(count_lines(quillon.stdout_lines(), "[TORRENT] Loaded"), 0u);
  EXPECT_TRUE(quillon.wait_stdout(starts_with("   Files available: 0")));

  quillon_test::TestNode client;
  auto list = client.request(program.peer, program.address, torrent::TorrentMessage::ListFiles{});
  ASSERT_TRUE(list && list->get_if<torrent::TorrentMessage::FileList>());
  EXPECT_TRUE(list->get_if<torrent::TorrentMessage::FileList>()->files.empty());
  EXPECT_TRUE(quillon.wait_stdout(starts_with("✓ Started Kademlia bootstrap!")));
  EXPECT_TRUE(quillon.wait_stdout(starts_with("✓ DHT bootstrapped!")));
  EXPECT_TRUE(quillon.wait_stdout(starts_with("✓ Registered 0 file(s) in DHT")));
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

struct FailureCase {
  std::string name;
  std::function<std::vector<std::string>(const ScratchDir&)> args;
  std::string stderr_prefix;     // of the first line on standard error
  bool peer_id_printed = false;  // start-up got as far as the identity
};

TEST(QuillonProgram, StartUpFailuresEndWithStatusOne) {
  const std::vector<FailureCase> cases = {
      {"bootstrap item is no multiaddress",
       [](const ScratchDir& d) {
         return std::vector<std::string>{"--bootstrap", "/ip4/127.0.0.1/udp/1/quic-v1,not-an-address", "--share-dir",
                                         d.path().string()};
       },
       R"(Error: "invalid multiaddr \"not-an-address\")", true},
      {"share directory is a regular file",
       [](const ScratchDir& d) {
         d.write_size("plain", 3);
         return std::vector<std::string>{"--bootstrap", "", "--share-dir", (d.path() / "plain").string()};
       },
       "Error: Os { code: 20, kind: NotADirectory", false},
      {"bootstrap dial refused at once",
       [](const ScratchDir& d) {
         return std::vector<std::string>{"--bootstrap", "/ip4/127.0.0.1/tcp/5", "--share-dir", d.path().string()};
       },
       "Error: UnsupportedAddress(", true},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    auto args = c.args(dir);
    args.push_back("--port");
    args.push_back("0");
    ChildProgram quillon(kProgram, options(args));
    EXPECT_EQ(quillon.wait_exit(), 1) << c.name;
    const auto err = quillon.stderr_lines();
    ASSERT_EQ(err.size(), 1u) << c.name << joined(quillon.stderr_lines());
    EXPECT_TRUE(err[0].starts_with(c.stderr_prefix)) << c.name << ": " << err[0];
    const auto out = quillon.stdout_lines();
    ASSERT_FALSE(out.empty()) << c.name;
    EXPECT_EQ(out[0], "=== Quillon File Server ===") << c.name;
    EXPECT_EQ(count_lines(quillon.stdout_lines(), "Peer ID: "), c.peer_id_printed ? 1u : 0u) << c.name;
    EXPECT_EQ(count_lines(quillon.stdout_lines(), "✅ Quillon started!"), 0u) << c.name;
  }
}

TEST(QuillonProgram, PortInUseEndsStartUp) {
  // Hold a UDP port on all interfaces so that the program cannot bind it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ScratchDir dir;
  ChildProgram quillon(kProgram, options({"--bootstrap", "", "--share-dir", dir.path().string(), "--port",
                                          std::to_string(ntohs(a.sin_port))}));
  EXPECT_EQ(quillon.wait_exit(), 1);
  ::close(fd);
  const auto err = quillon.stderr_lines();
  ASSERT_EQ(err.size(), 1u) << joined(quillon.stderr_lines());
  EXPECT_TRUE(err[0].starts_with("Error: ")) << err[0];
  EXPECT_EQ(count_lines(quillon.stdout_lines(), "Peer ID: "), 1u);
}

// An unreadable file is skipped with a line and the server starts with the
// rest; a file whose name is not UTF-8 is served under its converted name, and
// a link to a file kept elsewhere is served with that file's content.
TEST(QuillonProgram, ServesOddNamesAndLinksAndSkipsUnreadableFiles) {
  ScratchDir dir, elsewhere;
  const auto secret = dir.write_size("secret.bin", 10);
  const bool can_lock = ::geteuid() != 0;  // root reads every file
  ::chmod(secret.c_str(), 0);
  const auto odd = ScratchDir::pattern_bytes(70000);
  dir.write("caf\xe9.bin", odd);
  const auto linked_bytes = ScratchDir::pattern_bytes(65536 + 3);
  std::filesystem::create_symlink(elsewhere.write("target.bin", linked_bytes), dir.path() / "linked.bin");
  ChildProgram quillon(kProgram, options({"--bootstrap", "", "--share-dir", dir.path().string(), "--port", "0"}));
  const Started program = started_program(quillon);
  const auto out = quillon.stdout_lines();
  if (can_lock) {
    EXPECT_EQ(count_lines(out, "[TORRENT] Skipping " + secret.string() + ": cannot read it (Permission denied)"), 1u)
        << joined(out);
    EXPECT_EQ(count_lines(out, "[TORRENT] Loaded 2 file(s) for sharing"), 1u) << joined(out);
  }

  const struct {
    std::string wire_name;
    const std::vector<std::uint8_t>& bytes;
  } served[] = {{"caf\xef\xbf\xbd.bin", odd}, {"linked.bin", linked_bytes}};
  quillon_test::TestNode node;
  for (const auto& file : served) {
    SCOPED_TRACE(file.wire_name);
    const std::string hash = hash_of(file.wire_name, file.bytes.size());
    auto meta = node.request(program.peer, program.address, torrent::TorrentMessage::RequestMetadata{hash});
    ASSERT_TRUE(meta && meta->get_if<torrent::TorrentMessage::Metadata>());
    const auto& m = meta->get_if<torrent::TorrentMessage::Metadata>()->metadata;
    EXPECT_EQ(m.filename, file.wire_name);
    EXPECT_EQ(m.pieces, *torrent::piece_hashes(file.bytes));
    std::vector<std::uint8_t> joined_bytes;
    for (std::uint64_t i = 0; i < m.pieces.size(); ++i) {
      auto piece = node.request(program.peer, program.address, torrent::TorrentMessage::RequestPiece{hash, i});
      ASSERT_TRUE(piece && piece->get_if<torrent::TorrentMessage::PieceData>()) << i;
      const auto& data = piece->get_if<torrent::TorrentMessage::PieceData>()->data;
      joined_bytes.insert(joined_bytes.end(), data.begin(), data.end());
    }
    EXPECT_EQ(joined_bytes, file.bytes);
  }
}

TEST(QuillonProgram, UsageErrorsAndHelpComeFromTheParser) {
  // Refused before the banner, with the parser's status and message, then
  // its hint. (A crash would end with another status and without them.)
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } refused[] = {
      {{"--port", "70000"}, 105, "--port: '70000' is not a number from 0 to 65535"},
      {{"--port"}, 114, "--port: 1 required PORT missing"},
      {{"--no-such-option"}, 109, "The following argument was not expected: --no-such-option"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args.at(0));
    ChildProgram quillon(kProgram, options(c.args));
    testsupport::expect_usage_error(quillon, c.status, c.message);
  }
  {
    ChildProgram quillon(kProgram, options({"--help"}));
    EXPECT_EQ(quillon.wait_exit(), 0);
    const std::string help = joined(quillon.stdout_lines());
    for (const char* part : {"Quillon File Server - Serves files via P2P network", "--bootstrap", "BOOTSTRAP",
                             "--share-dir", "SHARE_DIR", "./shared", "--port", "PORT", "Listen port (0 = random)"}) {
      EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
    }
    EXPECT_EQ(help.find("=== Quillon File Server ==="), std::string::npos);
  }
}

}  // namespace
