/*
 * Charges bytes of inbound reads to a shared budget through leases. Each lease keeps the budget
 * alive through its shared pointer, adds up what it reserved, and gives the whole sum back in one
 * give_back call on destruction or move-assignment. take checks the total and per-peer limits
 * together under the mutex. BudgetedStream charges every non-empty read to its lease.
 */
#include "p2p/request_response/inbound_budget.h"

#include <utility>

namespace p2p {

InboundBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::move(other.budget_)), peer_(std::move(other.peer_)), held_(std::exchange(other.held_, 0)) {}

InboundBudget::Lease& InboundBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Gives back what this lease held before it takes over the other's bytes.
    release();
    budget_ = std::move(other.budget_);
    peer_ = std::move(other.peer_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

InboundBudget::Lease::~Lease() { release(); }

bool InboundBudget::Lease::reserve(std::size_t bytes) {
  // A default-constructed lease has no budget, so all of its reservations fail.
  if (!budget_ || !budget_->take(peer_, bytes)) return false;
  held_ += bytes;
  return true;
}

void InboundBudget::Lease::release() {
  if (budget_ && held_ > 0) budget_->give_back(peer_, held_);
  held_ = 0;
}

std::shared_ptr<InboundBudget> InboundBudget::create(InboundBudgetLimits limits) {
  return std::shared_ptr<InboundBudget>(new InboundBudget(limits));
}

InboundBudget::Lease InboundBudget::lease(const PeerId& peer) { return Lease(shared_from_this(), peer); }

std::size_t InboundBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t InboundBudget::used_by(const PeerId& peer) const {
  std::lock_guard lock(mutex_);
  const auto it = per_peer_.find(peer);
  return it == per_peer_.end() ? 0 : it->second;
}

bool InboundBudget::take(const PeerId& peer, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Written as a subtraction so that used_ + bytes cannot overflow; with a total of 96 MiB and 90
  // MiB used, 8 MiB is refused because 8 > 6.
  if (bytes > limits_.total_bytes - used_) return false;
  auto [it, added] = per_peer_.try_emplace(peer, 0);
  if (bytes > limits_.per_peer_bytes - it->second) {
    // Drops the zero entry just added, so per_peer_ keeps only peers that hold bytes.
    if (added) per_peer_.erase(it);
    return false;
  }
  it->second += bytes;
  used_ += bytes;
  return true;
}

void InboundBudget::give_back(const PeerId& peer, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  used_ -= bytes;
  if (auto it = per_peer_.find(peer); it != per_peer_.end() && (it->second -= bytes) == 0) per_peer_.erase(it);
}

asio::awaitable<IoResult<std::size_t>> BudgetedStream::read_some(std::span<std::uint8_t> buf) {
  auto n = co_await inner_.read_some(buf);
  // Errors and zero-byte reads pass through uncharged; on a refusal the bytes are already in buf,
  // but the caller gets an error.
  if (n && *n > 0 && !lease_.reserve(*n)) {
    co_return std::unexpected(IoError{IoErrorKind::Other, "inbound memory budget exhausted"});
  }
  co_return n;
}

}  // namespace p2p
