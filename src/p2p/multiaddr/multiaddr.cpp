/*
 * Converts multiaddresses between the text form "/name/value/..." and the binary form of varint
 * protocol codes and values, taking names, codes and value codecs from the protocol table. parse
 * and from_bytes each stop at kMaxMultiaddrComponents components and at the binary size bound,
 * returning a readable error string. to_string and to_bytes walk the components in order, and the
 * peer-id helpers return modified copies while leaving this address as it is.
 */
#include "p2p/multiaddr/multiaddr.h"

#include "p2p/encoding/varint.h"
#include "p2p/multiaddr/protocol_table.h"

namespace p2p {
namespace {

using multiaddr_detail::find_protocol;
using multiaddr_detail::info_of;

// The message shows at most 96 characters, escaped by the {:?} format, and adds "..." when text
// was cut: a 200-character input shows its first 96 characters and then "...".
std::unexpected<std::string> text_error(std::string_view text, std::string_view why) {
  // The input may be anything a peer or a user typed: show it escaped and cut.
  constexpr std::size_t kShown = 96;
  const auto shown = text.substr(0, kShown);
  return std::unexpected(fmt::format("invalid multiaddr {:?}{}: {}", shown, text.size() > kShown ? "..." : "", why));
}

std::unexpected<std::string> binary_error(std::string_view why) {
  return std::unexpected(fmt::format("invalid binary multiaddr: {}", why));
}

}  // namespace

std::expected<Multiaddr, std::string> Multiaddr::parse(std::string_view text) {
  // Length is checked before any parsing, so tokenising work stays bounded.
  if (text.size() > kMaxMultiaddrTextChars) return text_error(text, "text too long");
  if (text.empty() || text.front() != '/') return text_error(text, "must start with \"/\"");
  std::string_view rest = text.substr(1);
  // One trailing slash is tolerated, as other libp2p implementations do.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return text_error(text, "no protocol");

  std::vector<Component> components;
  // Running out of tokens is told apart from an empty token by a null data pointer: after the last
  // token rest becomes a default string_view, while "a//b" yields an empty token with a non-null
  // pointer.
  auto next_token = [&rest]() -> std::optional<std::string_view> {
    if (rest.data() == nullptr) return std::nullopt;
    const auto slash = rest.find('/');
    auto token = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    return token;
  };
  while (auto name = next_token()) {
    // Checked before adding, so 32 components are accepted and a 33rd is an error.
    if (components.size() == kMaxMultiaddrComponents) return text_error(text, "too many components");
    if (name->empty()) return text_error(text, "empty protocol name");
    const auto* info = find_protocol(*name);
    // The unknown name is cut to 32 characters in the message.
    if (info == nullptr) return text_error(text, fmt::format("unknown protocol {:?}", name->substr(0, 32)));
    std::vector<std::uint8_t> value;
    if (info->kind != multiaddr_detail::ValueKind::None) {
      // A value is the single next token, so it can never contain a slash; "/tcp" alone fails
      // here.
      auto value_text = next_token();
      if (!value_text) return text_error(text, fmt::format("protocol {} needs a value", info->name));
      auto v = multiaddr_detail::value_from_text(info->kind, *value_text);
      if (!v) return text_error(text, fmt::format("{}: {}", info->name, v.error()));
      value = std::move(*v);
    }
    components.push_back({info->protocol, std::move(value)});
  }
  Multiaddr addr(std::move(components));
  // Both forms share one size limit, so any address we accept from a user can
  // also be sent to and read back by a peer.
  if (addr.to_bytes().size() > kMaxMultiaddrBytes) return text_error(text, "binary form too long");
  return addr;
}

// The size and emptiness checks come first, so an accepted address always has at least one
// component.
std::expected<Multiaddr, std::string> Multiaddr::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxMultiaddrBytes) return binary_error("too long");
  if (bytes.empty()) return binary_error("empty");
  std::vector<Component> components;
  while (!bytes.empty()) {
    if (components.size() == kMaxMultiaddrComponents) return binary_error("too many components");
    // Each component is a varint code followed by either a fixed-size value or a varint length and
    // that many bytes.
    auto code = decode_uvarint(bytes);
    if (!code) return binary_error("malformed protocol code");
    const auto* info = find_protocol(code->value);
    if (info == nullptr) return binary_error(fmt::format("unknown protocol code 0x{:x}", code->value));
    // The code's bytes are consumed before any length prefix is read.
    bytes = bytes.subspan(code->length);
    std::size_t size = 0;
    if (auto fixed = multiaddr_detail::fixed_value_size(info->kind)) {
      size = *fixed;
    } else {
      auto len = decode_uvarint(bytes);
      if (!len) return binary_error(fmt::format("{}: malformed value length", info->name));
      bytes = bytes.subspan(len->length);
      // The 64-bit length is compared with the remaining bytes before it is narrowed to size_t.
      if (len->value > bytes.size()) return binary_error(fmt::format("{}: value runs past the end", info->name));
      size = len->value;
    }
    // Fixed sizes are checked here too: an ip4 code followed by only 2 bytes fails.
    if (size > bytes.size()) return binary_error(fmt::format("{}: value runs past the end", info->name));
    const auto value = bytes.first(size);
    // Length alone is not enough: host names and peer ids are validated as the text parser would.
    if (auto ok = multiaddr_detail::check_value_bytes(info->kind, value); !ok) {
      return binary_error(fmt::format("{}: {}", info->name, ok.error()));
    }
    components.push_back({info->protocol, {value.begin(), value.end()}});
    bytes = bytes.subspan(size);
  }
  return Multiaddr(std::move(components));
}

// info_of finds the table's first entry for a code, so a component parsed from "ipfs" prints as
// "p2p".
std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    const auto& info = info_of(c.protocol);
    out += '/';
    out += info.name;
    if (info.kind != multiaddr_detail::ValueKind::None) {
      out += '/';
      out += multiaddr_detail::value_to_text(info.kind, c.value);
    }
  }
  return out;
}

// A length prefix is written only for kinds without a fixed size, matching what from_bytes reads.
std::vector<std::uint8_t> Multiaddr::to_bytes() const {
  std::vector<std::uint8_t> out;
  for (const auto& c : components_) {
    const auto& info = info_of(c.protocol);
    append_uvarint(out, static_cast<std::uint64_t>(c.protocol));
    if (!multiaddr_detail::fixed_value_size(info.kind)) append_uvarint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

// Only the last component counts, and a p2p value that does not decode as a peer id gives nullopt.
std::optional<PeerId> Multiaddr::peer_id() const {
  if (components_.empty() || components_.back().protocol != Protocol::P2P) return std::nullopt;
  auto id = PeerId::from_bytes(components_.back().value);
  if (!id) return std::nullopt;
  return *id;
}

Multiaddr Multiaddr::with_peer_id(const PeerId& id) const { return append({Protocol::P2P, id.bytes()}); }

// Only a trailing p2p component is dropped; one elsewhere stays.
Multiaddr Multiaddr::without_peer_id() const {
  auto components = components_;
  if (!components.empty() && components.back().protocol == Protocol::P2P) components.pop_back();
  return Multiaddr(std::move(components));
}

Multiaddr Multiaddr::append(const Component& c) const {
  auto components = components_;
  components.push_back(c);
  return Multiaddr(std::move(components));
}

}  // namespace p2p
