// The syslog seam hands each formatted line to an installed sink.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <utility>
#include <vector>

#include "common/syslog.h"

namespace {

TEST(Syslog, SinkReceivesFormattedLinesWithTheirPriority) {
    std::vector<std::pair<int, std::string>> lines;
    // The sink writes to a local vector by reference, so it has to be removed before this function
    // ends.
    kivo::SetSyslogSinkForTesting([&](int priority, const std::string& line) { lines.emplace_back(priority, line); });
    kivo::Syslog(LOG_NOTICE, "[%s] %s\n", "Name", "text");
    kivo::Syslog(LOG_ERR, "%s - %d", "main", -3);
    // Long enough to show a line cut at a small fixed buffer.
    const std::string longText(5000, 'x');
    kivo::Syslog(LOG_INFO, "%s", longText.c_str());
    kivo::Syslog(LOG_INFO, "%s", "");
    kivo::SetSyslogSinkForTesting(nullptr);
    // Sent after the sink is gone, so a fifth entry in lines would mean that nullptr did not
    // remove it.
    kivo::Syslog(LOG_DEBUG, "%s", "to the real syslog, not the sink");

    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ(std::make_pair(LOG_NOTICE, std::string("[Name] text\n")), lines[0]);
    EXPECT_EQ(std::make_pair(LOG_ERR, std::string("main - -3")), lines[1]);
    EXPECT_EQ(longText, lines[2].second);
    // An empty line is still delivered as an entry.
    EXPECT_EQ("", lines[3].second);
}

}  // namespace
