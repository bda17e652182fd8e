#include "p2p/kad/closest_peers_iter.h"

#include <algorithm>

namespace p2p::kad {
namespace {
// Candidates kept per lookup; the farthest beyond this are forgotten, which
// bounds what responses from many peers can make one query hold.
constexpr std::size_t kMaxCandidates = 512;
}  // namespace

ClosestPeersIter::ClosestPeersIter(KeyHash target, PeerId local, std::size_t k, std::size_t alpha)
    : target_(target), local_(std::move(local)), k_(k), alpha_(alpha) {}

ClosestPeersIter::Candidate* ClosestPeersIter::find(const PeerId& peer) {
  auto it = std::find_if(candidates_.begin(), candidates_.end(), [&](const Candidate& c) { return c.info.id == peer; });
  return it == candidates_.end() ? nullptr : &*it;
}

void ClosestPeersIter::add_candidates(const std::vector<PeerInfo>& peers, std::size_t depth) {
  for (const auto& p : peers) {
    if (p.id == local_) continue;
    if (auto* existing = find(p.id)) {
      // Keep addresses learned from several peers; the first may be stale.
      for (const auto& a : p.addresses) {
        auto& addrs = existing->info.addresses;
        if (std::find(addrs.begin(), addrs.end(), a) == addrs.end() && addrs.size() < 16) addrs.push_back(a);
      }
      continue;
    }
    Candidate c{distance(target_, key_hash(p.id)), p, State::NotContacted, depth};
    auto pos = std::lower_bound(candidates_.begin(), candidates_.end(), c.distance,
                                [](const Candidate& a, const Distance& d) { return a.distance < d; });
    candidates_.insert(pos, std::move(c));
  }
  while (candidates_.size() > kMaxCandidates) {
    // Never forget a peer whose answer we are waiting for.
    auto it = std::find_if(candidates_.rbegin(), candidates_.rend(),
                           [](const Candidate& c) { return c.state != State::Waiting; });
    if (it == candidates_.rend()) break;
    candidates_.erase(std::next(it).base());
  }
}

std::optional<PeerInfo> ClosestPeersIter::next() {
  if (in_flight_ >= alpha_) return std::nullopt;
  std::size_t live = 0;
  for (auto& c : candidates_) {
    if (c.state == State::Failed) continue;
    if (live++ >= k_) break;
    if (c.state == State::NotContacted) {
      c.state = State::Waiting;
      ++in_flight_;
      ++requests_;
      return c.info;
    }
  }
  return std::nullopt;
}

void ClosestPeersIter::on_success(const PeerId& peer, const std::vector<PeerInfo>& closer) {
  auto* c = find(peer);
  if (c == nullptr || c->state != State::Waiting) return;
  c->state = State::Succeeded;
  --in_flight_;
  add_candidates(closer, c->depth + 1);
}

void ClosestPeersIter::on_failure(const PeerId& peer) {
  auto* c = find(peer);
  if (c == nullptr || c->state != State::Waiting) return;
  c->state = State::Failed;
  --in_flight_;
  ++failures_;
}

bool ClosestPeersIter::finished() const {
  std::size_t live = 0;
  for (const auto& c : candidates_) {
    if (c.state == State::Failed) continue;
    if (live++ >= k_) break;
    if (c.state != State::Succeeded) return false;
  }
  // Requests still out to peers that fell behind the k closest no longer
  // matter to the result.
  return true;
}

std::size_t ClosestPeersIter::depth_of(const PeerId& peer) const {
  auto* c = const_cast<ClosestPeersIter*>(this)->find(peer);
  return c == nullptr ? 0 : c->depth;
}

std::vector<PeerInfo> ClosestPeersIter::closest_succeeded() const {
  std::vector<PeerInfo> out;
  for (const auto& c : candidates_) {
    if (c.state != State::Succeeded) continue;
    out.push_back(c.info);
    if (out.size() >= k_) break;
  }
  return out;
}

}  // namespace p2p::kad
