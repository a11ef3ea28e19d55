// The entry point's reporting: state names, the log line of each report and
// the exact dbus-send vector it runs; without a link only the log line.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/control/state_report.h"
#include "common/command_runner.h"
#include "common/syslog.h"

namespace {

TEST(StateReport, StateNamesComeFromTheTable) {
    const std::pair<int, const char*> cases[] = {
        {0, "Start"},
        {5, "DPUnsupport"},
        {7, "RequestRestart"},
        {13, "InitialVirtualVCDevice"},
        {15, "VCConnectStarting"},
        {16, "UNKNOWN State Code"},
        {-1, "UNKNOWN State Code"},
        {INT_MAX, "UNKNOWN State Code"},
        {INT_MIN, "UNKNOWN State Code"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.second, GetWPSStateString(c.first)) << c.first;
}

class StateReports : public testing::Test {
protected:
    void SetUp() override {
        kivo::SetSyslogSinkForTesting([this](int, const std::string& line) {
            std::lock_guard<std::mutex> l(lock_);
            lines_.push_back(line);
        });
        // Recorded, not run.
        kivo::SetCommandHookForTesting([this](const kivo::CommandCall& call, int* status, std::string*, std::string*) {
            std::lock_guard<std::mutex> l(lock_);
            argvs_.push_back(call.argv);
            *status = 0;
            return true;
        });
    }
    void TearDown() override {
        DBComm = nullptr;
        kivo::SetCommandHookForTesting(nullptr);
        kivo::SetSyslogSinkForTesting(nullptr);
    }

    std::mutex lock_;
    std::vector<std::string> lines_;
    std::vector<std::vector<std::string>> argvs_;
};

std::vector<std::string> Argv(const char* path, const char* member, const char* value) {
    const std::string p(path);
    const std::string interface = p == "/com/quorvalen/tessivo/wps" ? "com.quorvalen.tessivo.wps" : "com.quorvalen.tessivo.sys";
    return {"dbus-send", "--session", "--type=signal", p, interface + "." + member, std::string("int32:") + value};
}

TEST_F(StateReports, EachReportLogsAndSendsExactly) {
    DBusComm link;
    struct Row {
        const char* name;
        bool linked;
        std::function<void()> report;
        std::string line;
        std::vector<std::vector<std::string>> argvs;
    };
    const char* kWps = "/com/quorvalen/tessivo/wps";
    const char* kSys = "/com/quorvalen/tessivo/sys";
    const std::vector<Row> rows = {
        {"no link", false, [] { SendDBusEvent("PlayResult", 12, 8); }, "[Implement] DBus Object may not initial\n", {}},
        {"no link, restart", false, [] { SetSysRestartEvent(1); }, "[Implement] DBus Object may not initial\n", {}},
        {"a state", true, [] { SendDBusEvent("PlayResult", 321, 15); },
         "[Implement] Send DBus Event VCConnectStarting(15) at ln.321 from PlayResult\n",
         {Argv(kWps, "state", "15")}},
        {"past the table", true, [] { SendDBusEvent("X", 1, 16); },
         "[Implement] Send DBus Event UNKNOWN State Code(16) at ln.1 from X\n", {Argv(kWps, "state", "16")}},
        {"below the table", true, [] { SendDBusEvent("Y", 2, -1); },
         "[Implement] Send DBus Event UNKNOWN State Code(-1) at ln.2 from Y\n", {Argv(kWps, "state", "-1")}},
        {"from a detached worker", true,
         [] {
             std::thread worker(ThreadSendDBusEvent, 1);
             worker.join();
         },
         "from ThreadSendDBusEvent\n", {Argv(kWps, "state", "1")}},
        {"restart arm", true, [] { SetSysRestartEvent(1); }, "[Implement] Send System DBus Event 1\n",
         {Argv(kSys, "eventd", "1")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DBComm = row.linked ? &link : nullptr;
        row.report();
        std::lock_guard<std::mutex> l(lock_);
        ASSERT_EQ(1u, lines_.size());
        EXPECT_NE(std::string::npos, lines_[0].find(row.line)) << lines_[0];
        EXPECT_EQ(row.argvs, argvs_);
        lines_.clear();
        argvs_.clear();
    }
}

}  // namespace
