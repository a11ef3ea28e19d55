// The records of the HID channel (mouse and touch) and the media channel
// (images) as the receiver sends them: a reader accepts a record or ignores
// it, what it points at lies inside the record, and a record read and
// written again reads back the same.
//
// Input: byte 0 picks the reader (mouse, touch, media; modulo 3), the rest
// is one record.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "protocol/channels/input_channels.h"

namespace {

using namespace VXP;

// Decodes one record with the reader that the first byte picks, checks the decoded fields against
// their limits, then encodes the event into a new buffer and decodes that one. The two decoded
// events must agree, field by field. Inside serves the mouse and media readers, whose events point
// into the record instead of holding a copy, so the record and the re-encoded buffer must both
// outlive the comparison. A record the decoder refuses ends the run without a failure.
bool Inside(const char* p, size_t n, const std::vector<char>& record) {
    const char* begin = record.data();
    const char* end = begin + record.size();
    // An empty range passes with any pointer, null included. The length is compared with the space
    // left, because p + n could itself run past the end.
    return n == 0 || (p >= begin && p <= end && n <= static_cast<size_t>(end - p));
}

// Compares bytes, not values: a NaN equals itself here, which == would deny, and -0.0 differs from
// 0.0. For an array argument sizeof(T) covers all its elements.
template <class T>
bool SameBits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

void Mouse(const std::vector<char>& record) {
    MouseEvent e;
    if (DecodeMouseRecord(record.data(), static_cast<int>(record.size()), &e) != eErrorCodeSuccess) return;
    KIVO_FUZZ_CHECK(e.extLength >= 0 && e.extLength <= kHIDMouseMaxExtensionLength && e.kind <= kHIDMouseMaxExtensionKind);
    // A null pointer and a zero length must come together, so code may test either one. The memcmp
    // below relies on this.
    KIVO_FUZZ_CHECK((e.extData == nullptr) == (e.extLength == 0));
    KIVO_FUZZ_CHECK(Inside(e.extData, static_cast<size_t>(e.extLength), record));

    // The encoder must fill exactly the size MouseRecordSize gives. That size is not compared with
    // the received record's, as Touch does.
    std::vector<char> again(static_cast<size_t>(MouseRecordSize(&e)));
    KIVO_FUZZ_CHECK(EncodeMouseRecord(&e, again.data(), static_cast<int>(again.size())) ==
                    static_cast<int>(again.size()));
    MouseEvent back;
    KIVO_FUZZ_CHECK(DecodeMouseRecord(again.data(), static_cast<int>(again.size()), &back) == eErrorCodeSuccess);
    KIVO_FUZZ_CHECK(back.timestamp == e.timestamp && SameBits(back.values, e.values) &&
                    SameBits(back.fvalues, e.fvalues) && back.extLength == e.extLength);
    // Without an extension its kind and values are not compared, so the two decodes may differ
    // there.
    if (e.extLength > 0) {
        KIVO_FUZZ_CHECK(back.kind == e.kind && SameBits(back.extValues, e.extValues) &&
                        SameBits(back.extFValues, e.extFValues));
        KIVO_FUZZ_CHECK(std::memcmp(back.extData, e.extData, static_cast<size_t>(e.extLength)) == 0);
    }
}

void Touch(const std::vector<char>& record) {
    TouchEvent e;
    if (DecodeTouchRecord(record.data(), static_cast<int>(record.size()), &e) != eErrorCodeSuccess) return;
    // Checked before the loop, which would otherwise index past the contacts array.
    KIVO_FUZZ_CHECK(e.count <= static_cast<u32_t>(kHIDTouchMaxContacts));
    for (u32_t i = 0; i < e.count; ++i)
        KIVO_FUZZ_CHECK(e.contacts[i].state <= kHIDTouchMaxContactState && e.contacts[i].kind <= kHIDTouchMaxContactKind);

    std::vector<char> again(static_cast<size_t>(TouchRecordSize(&e)));
    // A touch record is accepted only at exactly the length its contact count calls for, so one
    // with bytes left over must be refused.
    KIVO_FUZZ_CHECK(again.size() == record.size());
    KIVO_FUZZ_CHECK(EncodeTouchRecord(&e, eHIDEventTypeTouch, again.data(), static_cast<int>(again.size())) ==
                    static_cast<int>(again.size()));
    TouchEvent back;
    KIVO_FUZZ_CHECK(DecodeTouchRecord(again.data(), static_cast<int>(again.size()), &back) == eErrorCodeSuccess);
    KIVO_FUZZ_CHECK(back.timestamp == e.timestamp && back.count == e.count);
    // Runs over all slots, not only the first count ones: the decoder must leave the unused slots
    // with the same contents each time. With count 2, slots 2 and up are compared as well.
    for (int i = 0; i < kHIDTouchMaxContacts; ++i) {
        const TouchContact& a = e.contacts[i];
        const TouchContact& b = back.contacts[i];
        KIVO_FUZZ_CHECK(a.id == b.id && a.state == b.state && a.kind == b.kind && SameBits(a.x, b.x) &&
                        SameBits(a.y, b.y));
    }
}

void Media(const std::vector<char>& record) {
    MediaImage image;
    if (DecodeMediaImageRecord(record.data(), static_cast<int>(record.size()), &image) != eErrorCodeSuccess) return;
    // The format has to fit in one byte.
    KIVO_FUZZ_CHECK(image.recordType <= kMediaImageRecordType && static_cast<u32_t>(image.format) <= 0xFF);
    KIVO_FUZZ_CHECK(Inside(image.data, image.length, record));

    // Sized from the decoded length, which the check above has already bounded by the record, so a
    // huge length field cannot cause a huge allocation here.
    std::vector<char> again(kMediaImageRecordHeaderSize + static_cast<size_t>(image.length));
    KIVO_FUZZ_CHECK(EncodeMediaImageRecord(image.clientId, image.streamId, image.format, image.width, image.height,
                                           image.data, image.length, again.data(),
                                           static_cast<int>(again.size())) == static_cast<int>(again.size()));
    MediaImage back;
    KIVO_FUZZ_CHECK(DecodeMediaImageRecord(again.data(), static_cast<int>(again.size()), &back) == eErrorCodeSuccess);
    KIVO_FUZZ_CHECK(back.clientId == image.clientId && back.streamId == image.streamId &&
                    back.format == image.format && back.width == image.width && back.height == image.height &&
                    back.length == image.length);
    // With no image data the pointers may be null, which memcmp does not allow even for zero
    // bytes.
    KIVO_FUZZ_CHECK(image.length == 0 || std::memcmp(back.data, image.data, image.length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kivo_fuzz::Reader in(data, size);
    // An empty input reads as 0 and gives the mouse reader an empty record. A first byte of 5
    // gives 5 % 3 = 2, the media reader.
    const uint8_t which = in.byte();
    const std::vector<uint8_t> bytes = in.rest();
    const std::vector<char> record(bytes.begin(), bytes.end());
    switch (which % 3) {
        case 0: Mouse(record); break;
        case 1: Touch(record); break;
        default: Media(record); break;
    }
    return 0;
}
