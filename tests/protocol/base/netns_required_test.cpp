// A namespace suite where no namespace can be made: it skips on a developer's
// machine and fails under CI, so that a CI run cannot pass by skipping. The
// socket namespace suite is run as it is, with netns.sh made to fail.
#include <gtest/gtest.h>

#include <string>

#include "common/command_runner.h"
#include "support/built_program.h"

namespace {

struct Case {
    const char* name;
    const char* ci;  // value of CI in the suite's environment
    bool passes;
    const char* mark;  // in its output
};

TEST(NetnsRequired, SkipsOutsideCiAndFailsUnderIt) {
    const Case cases[] = {
        {"developer's machine", "", true, "[  SKIPPED ]"},
        {"CI", "1", false, "CI is set, so no skipping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivo::CommandOptions options;
        options.environment = {"KIVO_NETNS_UNAVAILABLE=1", std::string("CI=") + c.ci};
        std::string output;
        const int status = kivo::RunCommand(
            kivo_test::BuiltProgram(KIVO_SOCKET_NETNS_TEST, {"--gtest_filter=SocketNetns.*"}), options, &output);
        EXPECT_EQ(c.passes, status == 0) << output;
        EXPECT_NE(std::string::npos, output.find(c.mark)) << output;
        EXPECT_NE(std::string::npos, output.find("disabled by KIVO_NETNS_UNAVAILABLE")) << output;
    }
}

}  // namespace
