#pragma once
// Which contacts of a received touch event the touch worker hands to
// libvykuvc, and the frame size it announces with each of them.
//
// libvykuvc groups its ring by the announced size: a frame is the run of
// points whose first point says how many follow. So the size must be the
// number of contacts actually painted, not the event's count: with the
// count, an event that paints fewer contacts leaves the frame short, and
// the library's next report takes points of the next event (and holds the
// last one back until another touch comes).
#include <cstdint>

#include "protocol/channels/input_channels.h"

struct TouchPaint {
    uint32_t action;  // 0, 1 or 2
    uint8_t id;       // low byte of the contact id
    float x;
    float y;
};

struct TouchFrame {
    int visited = 0;  // contacts before the first one at 0.0, 0.0 (each printed)
    int painted = 0;  // entries of `paints`; also the frame size announced
    TouchPaint paints[VXP::kHIDTouchMaxContacts];
};

// Contacts k below min(low byte of the count, 32), in record order, stopping
// at the first contact at 0.0, 0.0; of those only the actions 0 to 2.
TouchFrame PlanTouchFrame(const VXP::TouchEvent& event);
