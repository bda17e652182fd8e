#pragma once

// Driving tests/interop/kad_peer.mjs: one command at a time, answered by one
// named event or an error.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/js_peer.h"

namespace interop {

// Starts a js peer with `args` (see kad_peer.mjs); nullptr when it fails.
inline asio::awaitable<std::shared_ptr<testsupport::JsPeer>> start_kad_peer(std::vector<std::string> args) {
  const std::string script = "kad_peer.mjs";
  auto js = co_await testsupport::JsPeer::start(std::move(args), script);
  if (!js) ADD_FAILURE() << "the js peer did not start";
  co_return js;
}

inline asio::awaitable<std::shared_ptr<testsupport::JsPeer>> start_kad_peer() {
  std::vector<std::string> none;
  co_return co_await start_kad_peer(std::move(none));
}

// The event that answers a command.
inline std::string answer_to(const std::string& cmd) {
  if (cmd == "dial") return "dialed";
  if (cmd == "request") return "response";
  return cmd;
}

// Sends `command` and returns its answer; nullopt (with the failure
// recorded) when it answers with an error or not at all.
inline asio::awaitable<std::optional<nlohmann::json>> reply(testsupport::JsPeer& js, nlohmann::json command) {
  const std::string cmd = command["cmd"].get<std::string>();
  const std::string event = answer_to(cmd);
  js.send(command);
  auto r = co_await js.next(
      [&](const nlohmann::json& j) { return j["event"] == event || (j["event"] == "error" && j.value("cmd", "") == cmd); },
      std::chrono::seconds(90));
  if (!r) {
    ADD_FAILURE() << "no answer to " << command.dump();
  } else if ((*r)["event"] != event) {
    ADD_FAILURE() << command.dump() << " failed: " << r->dump();
    r.reset();
  }
  co_return r;
}

template <class List>
bool contains(const List& list, const std::string& item) {
  return std::any_of(list.begin(), list.end(), [&](const auto& x) { return x == item; });
}

// Dials `addr` from `js` and waits until the js DHT took that peer into its
// routing table.
inline asio::awaitable<bool> join(testsupport::JsPeer& js, std::string addr, std::string peer_id) {
  const nlohmann::json dial = {{"cmd", "dial"}, {"addr", addr}};
  auto dialed = co_await reply(js, dial);
  if (!dialed || (*dialed)["peer_id"] != peer_id) co_return false;
  std::function<bool(const nlohmann::json&)> added_us = [peer_id](const nlohmann::json& j) {
    return j["event"] == "routing_add" && j["peer_id"] == peer_id;
  };
  auto added = co_await js.next(added_us, std::chrono::seconds(90));
  if (!added) ADD_FAILURE() << "the js DHT did not take " << peer_id << " into its routing table";
  co_return added.has_value();
}

// Two js peers, each joined to the DHT through the node at `addr`.
struct JoinedPair {
  std::shared_ptr<testsupport::JsPeer> a, b;
};

inline asio::awaitable<std::optional<JoinedPair>> start_joined_pair(std::string addr, std::string peer_id) {
  JoinedPair pair;
  pair.a = co_await start_kad_peer();
  pair.b = co_await start_kad_peer();
  if (!pair.a || !pair.b) co_return std::nullopt;
  const bool a_joined = co_await join(*pair.a, addr, peer_id);
  const bool b_joined = co_await join(*pair.b, addr, peer_id);
  if (!a_joined || !b_joined) co_return std::nullopt;
  co_return pair;
}

inline std::string without_peer_id(const std::string& addr) { return addr.substr(0, addr.find("/p2p/")); }

// The peer ids among a raw response's closer peers.
inline std::vector<std::string> closer_ids(const nlohmann::json& response) {
  std::vector<std::string> ids;
  for (const auto& p : response["closer"]) ids.push_back(p["peer_id"].get<std::string>());
  return ids;
}

// An info hash: the DHT key of a seeded file.
inline const std::string kHexKey = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

}  // namespace interop
