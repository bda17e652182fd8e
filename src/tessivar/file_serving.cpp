#include "tessivar/file_serving.h"

#include <future>

namespace tessivar {

namespace {

// The seeded files as they are now, so that every info hash listed is one
// that metadata and pieces are given for.
torrent::TorrentMessage answer_list(const ShardNodeState& state) {
  return torrent::TorrentMessage::FileList{state.seeded_files->list_files_now()};
}

}  // namespace

void answer_file_request(const ShardNodeState& state, const torrent::TorrentMessage& request, FileReply reply) {
  if (const auto* r = request.get_if<torrent::TorrentMessage::RequestPiece>()) {
    // Read on the piece-reading threads; the answer is encoded by the
    // exchange it goes to, so neither the disk nor the encoding holds the loop.
    state.seeded_files->read_piece(
        r->info_hash, r->piece_index,
        [reply = std::move(reply), hash = r->info_hash, index = r->piece_index](auto data) mutable {
          if (!data) return reply(std::nullopt);
          reply(torrent::TorrentMessage::PieceData{std::move(hash), index, std::move(*data)});
        });
    return;
  }
  if (const auto* r = request.get_if<torrent::TorrentMessage::RequestMetadata>()) {
    state.seeded_files->metadata(r->info_hash, [reply = std::move(reply)](auto metadata) mutable {
      if (!metadata) return reply(std::nullopt);
      reply(torrent::TorrentMessage::Metadata{std::move(*metadata)});
    });
    return;
  }
  if (request.get_if<torrent::TorrentMessage::ListFiles>() != nullptr) return reply(answer_list(state));
  reply(std::nullopt);
}

std::optional<torrent::TorrentMessage> answer_file_request(const ShardNodeState& state,
                                                           const torrent::TorrentMessage& request) {
  // A caller that may block reads the piece itself, without a thread hop.
  if (const auto* r = request.get_if<torrent::TorrentMessage::RequestPiece>()) {
    auto data = state.seeded_files->read_piece(r->info_hash, r->piece_index);
    if (!data) return std::nullopt;
    return torrent::TorrentMessage::PieceData{r->info_hash, r->piece_index, std::move(*data)};
  }
  std::promise<std::optional<torrent::TorrentMessage>> promise;
  auto answer = promise.get_future();
  answer_file_request(state, request, [&promise](auto a) { promise.set_value(std::move(a)); });
  return answer.get();
}

asio::awaitable<void> handle_file_request(SharedNodeState state, torrent::TorrentMessage request, FileReplyChannel channel) {
  auto locked = co_await state->write();
  answer_file_request(*locked, request, [channel = std::move(channel)](auto answer) mutable {
    // A requester that has gone meanwhile simply misses the answer; without
    // an answer the channel is dropped here, ending the exchange.
    if (answer) (void)channel.send(std::move(*answer));
    FileReplyChannel dropped = std::move(channel);
  });
}

}  // namespace tessivar
