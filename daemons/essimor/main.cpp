/*
 * Hands the command line to essimor_main and returns its exit status.
 */
#include "daemons/essimor/program.h"

int main(int argc, char** argv) { return QLSYS::essimor_main(argc, argv); }
