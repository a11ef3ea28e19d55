/*
 * Has the netns.sh script make and remove the namespaces, and switches the calling thread between
 * them with setns(). The order is create(), enter(), then destroy(), which also cleans up after
 * either of the first two has failed.
 */
#include "support/netns_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/command_runner.h"

namespace kivo_test {

namespace {

std::string ScriptPath() { return std::string(KIVO_TEST_SUPPORT_DIR) + "/netns.sh"; }

}  // namespace

bool NetnsPair::create(const std::string& name) {
    name_ = name;
    std::string output;
    int rc = kivo::RunCommand({"sh", ScriptPath(), "up", name_}, &output);
    if (rc != 0) {
        skipReason_ = "cannot create a network namespace (status " + std::to_string(rc) +
                      (geteuid() != 0 ? ", not root" : "") + "): " + output;
        return false;
    }
    up_ = true;
    return true;
}

bool NetnsPair::enter() {
    host_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    a_ = ::open(("/run/netns/" + name_ + "-a").c_str(), O_RDONLY | O_CLOEXEC);
    b_ = ::open(("/run/netns/" + name_ + "-b").c_str(), O_RDONLY | O_CLOEXEC);
    // setns() moves only the calling thread; threads it starts later begin in the same namespace.
    // Descriptors opened before a failure are kept for destroy() to close.
    if (host_ < 0 || a_ < 0 || b_ < 0 || setns(a_, CLONE_NEWNET) != 0) {
        skipReason_ = std::string("cannot enter the namespace: ") + std::strerror(errno);
        return false;
    }
    ready_ = true;
    return true;
}

void NetnsPair::destroy() {
    // Must come first, while host_ is still open, so that the removal script also starts from the
    // host's namespace.
    if (host_ >= 0) setns(host_, CLONE_NEWNET);
    for (int* fd : {&host_, &a_, &b_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    // Skipped when create() did not succeed or the pair is already gone, so a second destroy()
    // does nothing.
    if (up_) Remove(name_);
    up_ = ready_ = false;
}

void NetnsPair::Remove(const std::string& name) {
    kivo::RunCommand({"sh", ScriptPath(), "down", name});
}

bool NetnsPair::Required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && ci[0] != '\0';
}

}  // namespace kivo_test
