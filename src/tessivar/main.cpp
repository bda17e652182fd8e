#include "tessivar/runtime.h"

int main(int argc, char** argv) { tessivar::tessivar_main(argc, argv); }
