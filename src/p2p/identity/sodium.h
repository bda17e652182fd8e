#pragma once

namespace p2p {

// Initialises libsodium once per process; safe to call from any thread and
// cheap after the first call. Every user of libsodium in the stack calls it
// first.
void ensure_sodium();

}  // namespace p2p
