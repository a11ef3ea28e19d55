/*
 * Turns one received touch event into the contacts to paint, counting apart those looked at and
 * those kept.
 */
#include "app/control/touch_frame.h"

#include <algorithm>

TouchFrame PlanTouchFrame(const VXP::TouchEvent& event) {
    TouchFrame frame;
    // A count of 0x105 gives 5 contacts; a count of 200 is cut to 32.
    const int count = std::min<int>(event.count & 0xFF, VXP::kHIDTouchMaxContacts);
    for (int k = 0; k < count; ++k) {
        const VXP::TouchContact& contact = event.contacts[k];
        if (contact.x == 0.0f && contact.y == 0.0f) break;
        ++frame.visited;
        if (contact.kind > 2) continue;  // kind is the record's action word
        TouchPaint& paint = frame.paints[frame.painted++];
        paint.action = contact.kind;
        paint.id = static_cast<uint8_t>(contact.id & 0xFF);
        paint.x = contact.x;
        paint.y = contact.y;
    }
    return frame;
}
