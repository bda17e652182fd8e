/*
 * Entry point: runs the server's asynchronous main body through corvane::block_on.
 */
#include "quillon/startup.h"
#include "node/runtime.h"

int main(int argc, char** argv) {
  corvane::block_on([argc, argv] { return quillon::main_body(argc, argv); });
}
