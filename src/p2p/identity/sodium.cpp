#include "p2p/identity/sodium.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace p2p {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Failure means no usable random source: nothing in the stack could run.
    if (sodium_init() < 0) std::abort();
  });
}

}  // namespace p2p
