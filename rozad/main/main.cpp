// vexil-rozad: runs one scan ordered by the management server; started by the
// agent with its address as the only argument and the settings on stdin.
#include "rozad/launcher.h"

int main(int argc, char** argv) { return rozad_main(argc, argv, default_rozad_paths()); }
