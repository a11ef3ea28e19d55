#pragma once
// Two private network namespaces joined by a veth pair (see netns.sh), for
// tests of interfaces, multicast and broadcast that must neither need nor
// touch the host's interfaces. One pair serves a whole test suite: it is made
// in SetUpTestSuite and removed in TearDownTestSuite; where it cannot be made,
// skipReason() says why and every test skips with it, or fails under CI
// (RequireNetns in support/netns_test.h).
#include <string>

namespace kivo_test {

class NetnsPair {
public:
    NetnsPair() = default;
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    // Makes NAME-a and NAME-b. False, with the reason kept, where this host
    // cannot make namespaces.
    bool create(const std::string& name);
    // Moves the calling thread into a; b stays open for setns.
    bool enter();
    // Back to the host's namespace, and the pair removed.
    void destroy();

    // For a set-up step of the suite's own that failed.
    void setSkipReason(const std::string& reason) { skipReason_ = reason; }

    bool ready() const { return ready_; }
    const std::string& skipReason() const { return skipReason_; }
    const std::string& name() const { return name_; }
    int a() const { return a_; }
    int b() const { return b_; }

    // Removes the pair NAME, also one left behind by a crashed run.
    static void Remove(const std::string& name);

    // True when the environment variable CI is set and not empty: a run that
    // must prove the namespace tests, not skip them.
    static bool Required();

private:
    std::string name_;
    std::string skipReason_;
    bool up_ = false;
    bool ready_ = false;
    int host_ = -1;
    int a_ = -1;
    int b_ = -1;
};

}  // namespace kivo_test
