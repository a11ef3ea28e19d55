/*
 * Builds argument vectors for programs of this build by putting the pieces of the split emulator
 * list before the program path and its arguments.
 */
#include "support/built_program.h"

namespace kivo_test {

const std::vector<std::string>& EmulatorPrefix() {
    // Allocated once and never freed, so the returned reference stays valid even while static
    // destructors run at exit.
    static const std::vector<std::string>* prefix = [] {
        auto* p = new std::vector<std::string>();
        // The build's emulator list, pieces separated by '|'.
        const std::string joined = KIVO_TEST_EMULATOR;
        size_t start = 0;
        while (start < joined.size()) {
            size_t end = joined.find('|', start);
            if (end == std::string::npos) end = joined.size();
            // Empty pieces are dropped: "a||b" gives a and b.
            if (end > start) p->push_back(joined.substr(start, end - start));
            start = end + 1;
        }
        return p;
    }();
    return *prefix;
}

std::vector<std::string> BuiltProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = EmulatorPrefix();
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace kivo_test
