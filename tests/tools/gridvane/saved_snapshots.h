// The first snapshot gridvane saved for each camera slot, read from its
// output. Numbers count saved snapshots only, so a failed one (a slow
// encoder) hands its number to the next camera: tests look the names up
// instead of assuming the rotation's order.
#pragma once

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>

#include "support/wait.h"

namespace gridvane_test {

// Slot -> file name (inside `folder`, gridvane's output folder).
inline std::map<int, std::string> FirstSavedSnapshots(const std::string& output, const std::string& folder) {
    std::map<int, std::string> saved;
    const std::string head = "JPEG saved: " + folder + "/";
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, head.size(), head) != 0 || line.compare(head.size(), 7, "jpeg_ch") != 0) continue;
        const size_t end = line.find(" (size: ", head.size());
        if (end == std::string::npos) continue;
        const int slot = std::atoi(line.c_str() + head.size() + 7);
        saved.emplace(slot, line.substr(head.size(), end - head.size()));
    }
    return saved;
}

// Waits until every slot of `slots` has a saved snapshot in `output()`;
// `saved` gets what was found by then.
inline bool WaitForSnapshotsOf(const std::function<std::string()>& output, const std::string& folder,
                               std::initializer_list<int> slots, int timeoutMs, std::map<int, std::string>* saved) {
    return kivo_test::WaitUntil(
        [&] {
            *saved = FirstSavedSnapshots(output(), folder);
            for (int s : slots) {
                if (saved->count(s) == 0) return false;
            }
            return true;
        },
        timeoutMs);
}

}  // namespace gridvane_test
