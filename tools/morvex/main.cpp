/*
 * Hands the arguments to morvex::Run, with the dump on standard output.
 */
#include <unistd.h>

#include "tools/morvex/morvex.h"

int main(int argc, char** argv) { return morvex::Run(argc, argv, STDOUT_FILENO, stderr); }
