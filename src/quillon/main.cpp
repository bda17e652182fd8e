#include "quillon/entry.h"

int main(int argc, char** argv) { return quillon::quillon_main(argc, argv); }
