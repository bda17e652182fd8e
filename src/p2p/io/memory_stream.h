#pragma once

// An in-memory duplex pipe: two connected Stream ends. Used by unit tests to
// drive codecs and protocol exchanges without a network, and wherever two
// streams must be spliced in one process.

#include <asio/any_io_executor.hpp>
#include <memory>
#include <utility>

#include "p2p/io/stream.h"

namespace p2p {

// Returns the two ends of a pipe. Bytes written on one end are read on the
// other; each direction buffers at most `capacity` bytes before writers wait.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> make_memory_pipe(
    asio::any_io_executor executor, std::size_t capacity = 64 * 1024);

}  // namespace p2p
