#pragma once
// Shared by the message writer and reader tests: building the expected JSON
// texts and running a table of writers or readers.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/channels/json_message.h"
#include "support/base64_text.h"

namespace msg_test {

using kivo_test::Base64;

inline std::string Notify(const std::string& method, const std::string& params) {
    return "{\"METHOD\":\"" + method + "\",\"PARAMS\":" + params + "}";
}

inline std::string Response(int id, const std::string& result) {
    return "{\"ID\":" + std::to_string(id) + ",\"RESULT\":" + result + "}";
}

struct WriterCase {
    const char* name;
    std::function<int(char*, int)> write;
    std::string expected;
};

// Exact text; the message parses; a buffer of text + 2 bytes is enough and
// one byte less gives -980 with nothing left to send.
inline void CheckWriters(const std::vector<WriterCase>& cases) {
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> big(4096, 'x');
        ASSERT_EQ(c.write(big.data(), static_cast<int>(big.size())), static_cast<int>(c.expected.size()));
        EXPECT_EQ(std::string(big.data()), c.expected);
        VXP::JsonMessage m;
        EXPECT_EQ(m.parse(big.data()), 0);

        std::vector<char> fit(c.expected.size() + 2, 'x');
        EXPECT_EQ(c.write(fit.data(), static_cast<int>(fit.size())), static_cast<int>(c.expected.size()));
        EXPECT_EQ(std::string(fit.data()), c.expected);

        std::vector<char> tight(c.expected.size() + 1, 'x');
        EXPECT_EQ(c.write(tight.data(), static_cast<int>(tight.size())), VXP::eErrorCodeNoBuffers);
        EXPECT_TRUE(std::all_of(tight.begin(), tight.end(), [](char ch) { return ch == '\0'; }));
    }
}

struct ReaderCase {
    const char* name;
    std::string text;
    std::function<void(VXP::JsonMessage*)> check;
};

inline void CheckReaders(const std::vector<ReaderCase>& cases) {
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        VXP::JsonMessage m;
        ASSERT_EQ(m.parse(c.text.c_str()), 0) << c.text;
        c.check(&m);
    }
}

}  // namespace msg_test
