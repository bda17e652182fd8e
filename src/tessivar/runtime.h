#pragma once

// The shard node's process entry: the multi-threaded runtime, the command
// line, and the exit status.

namespace tessivar {

// Never returns on success (the loop runs until the process is killed); ends
// the process with status 1 when start-up fails.
[[noreturn]] void tessivar_main(int argc, const char* const* argv);

}  // namespace tessivar
