#include <malloc.h>

#include "node/runtime.h"
#include "server/bootstrap.h"

int main(int argc, char** argv) {
  // The bootstrap node holds thousands of mostly idle connections whose
  // state is made and freed on whichever worker thread runs it; one malloc
  // arena per thread leaves each arena fragmented, about a sixth more
  // resident memory per connection than two shared arenas. It moves little
  // data, so the lock the threads then share costs nothing measurable.
  mallopt(M_ARENA_MAX, 2);
  corvane::block_on([argc, argv] { return server::main_body(argc, argv); });
}
