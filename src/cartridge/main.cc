// Program entry of the vantorel cartridge.
#include <cstdio>

#include "common/process.h"

int main(int argc, char** argv) {
  common::ignore_sigpipe();
  std::fputs("vantorel: the cartridge entry is not built yet\n", stderr);
  return 2;
}
