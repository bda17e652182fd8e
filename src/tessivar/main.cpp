/*
 * Process entry: runs main_body to completion through corvane::block_on.
 */
#include "node/runtime.h"
#include "tessivar/run_tessivar.h"

int main(int argc, char** argv) {
  corvane::block_on([argc, argv] { return tessivar::main_body(argc, argv); });
}
