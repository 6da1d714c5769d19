// The scan launcher with its fixed paths replaced, for the tests:
//   rozad_driver COMMON_INI CONFIG_FILE SCANNER [launcher arguments...]
#include <cstdio>

#include "rozad/launcher.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: rozad_driver COMMON_INI CONFIG_FILE SCANNER [ARG...]\n");
    return 64;
  }
  const rozad_paths_t paths{argv[1], argv[2], argv[3]};
  argv[3] = argv[0];  // the launcher sees its own name, then its arguments
  return rozad_main(argc - 3, argv + 3, paths);
}
