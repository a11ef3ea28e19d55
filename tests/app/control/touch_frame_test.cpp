// Which contacts of a touch event reach libvykuvc, and the frame size they
// announce: the painted ones only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/control/touch_frame.h"

namespace {

struct Contact {
    uint32_t id;
    uint32_t action;
    float x;
    float y;
};

VXP::TouchEvent Event(uint32_t count, const std::vector<Contact>& contacts) {
    VXP::TouchEvent event;
    event.count = count;
    for (size_t k = 0; k < contacts.size(); ++k) {
        event.contacts[k].id = contacts[k].id;
        event.contacts[k].state = 4;  // never read
        event.contacts[k].kind = contacts[k].action;
        event.contacts[k].x = contacts[k].x;
        event.contacts[k].y = contacts[k].y;
    }
    return event;
}

// "id/action" of each painted contact.
std::string Painted(const TouchFrame& frame) {
    std::string out;
    for (int k = 0; k < frame.painted; ++k) {
        if (!out.empty()) out += ' ';
        out += std::to_string(frame.paints[k].id) + "/" + std::to_string(frame.paints[k].action);
    }
    return out;
}

TEST(TouchFrame, PaintsTheContactsTheRulesLetThrough) {
    struct Case {
        const char* what;
        uint32_t count;
        std::vector<Contact> contacts;
        int visited;
        const char* painted;
    };
    const Case cases[] = {
        {"three contacts", 3, {{1, 0, 0.1f, 0.1f}, {2, 1, 0.2f, 0.2f}, {3, 2, 0.3f, 0.3f}}, 3, "1/0 2/1 3/2"},
        {"first contact at the origin", 2, {{1, 2, 0.0f, 0.0f}, {2, 2, 0.5f, 0.5f}}, 0, ""},
        {"second at the origin ends the event", 3, {{1, 2, 0.4f, 0.4f}, {2, 2, 0.0f, 0.0f}, {3, 2, 0.6f, 0.6f}}, 1,
         "1/2"},
        {"only one coordinate 0 is a contact", 2, {{1, 2, 0.0f, 0.7f}, {2, 2, 0.7f, 0.0f}}, 2, "1/2 2/2"},
        {"action 3 skipped, the rest painted", 3, {{1, 2, 0.1f, 0.1f}, {2, 3, 0.2f, 0.2f}, {3, 0, 0.3f, 0.3f}}, 3,
         "1/2 3/0"},
        {"every action above 2 skipped", 2, {{1, 7, 0.1f, 0.1f}, {2, 0xFFFFFFFF, 0.2f, 0.2f}}, 2, ""},
        {"contacts beyond the count unread", 1, {{1, 1, 0.1f, 0.1f}, {2, 1, 0.2f, 0.2f}}, 1, "1/1"},
        {"count 0", 0, {{1, 1, 0.1f, 0.1f}}, 0, ""},
        {"only the count's low byte", 0x102, {{1, 1, 0.1f, 0.1f}, {2, 1, 0.2f, 0.2f}, {3, 1, 0.3f, 0.3f}}, 2,
         "1/1 2/1"},
        {"id's low byte", 1, {{0x1234, 2, 0.5f, 0.5f}}, 1, "52/2"},
    };
    for (const Case& c : cases) {
        const TouchFrame frame = PlanTouchFrame(Event(c.count, c.contacts));
        EXPECT_EQ(c.visited, frame.visited) << c.what;
        EXPECT_EQ(c.painted, Painted(frame)) << c.what;
    }
}

TEST(TouchFrame, ACountAbove32ReadsTheWholeRecordAndNoFurther) {
    std::vector<Contact> contacts;
    for (uint32_t k = 0; k < 32; ++k) contacts.push_back({k, k % 4, 0.01f * (k + 1), 0.5f});
    const TouchFrame frame = PlanTouchFrame(Event(200, contacts));
    EXPECT_EQ(32, frame.visited);
    EXPECT_EQ(24, frame.painted);  // every fourth has action 3
    EXPECT_EQ(30, frame.paints[23].id);
    EXPECT_FLOAT_EQ(0.31f, frame.paints[23].x);
}

}  // namespace
