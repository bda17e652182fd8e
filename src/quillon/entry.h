#pragma once

// The process entry of the file-seeding server: parses the command line,
// builds the multi-threaded runtime and blocks on the start-up and the loop.
// Returns the exit status when start-up fails (after printing "Error: "
// and the error's debug form on standard error); otherwise never returns.

namespace quillon {

int quillon_main(int argc, const char* const* argv);

}  // namespace quillon
