/*
 * Starts the chronofetch program on the standard streams and returns its status.
 */
#include "tools/chronofetch/chronofetch.h"

int main(int argc, char** argv) { return chronofetch::Run(argc, argv, stdout, stderr); }
