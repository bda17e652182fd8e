#include "node/runtime.h"
#include "server/bootstrap.h"

int main(int argc, char** argv) {
  corvane::block_on([argc, argv] { return server::main_body(argc, argv); });
}
