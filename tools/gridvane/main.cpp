#include <cstdio>

#include "tools/gridvane/gridvane.h"

int main(int argc, char** argv) {
    // Line by line, so a reader of a redirected output sees each message as it comes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return gridvane::Main(argc, argv, stdout);
}
