// libvykuvc as the main program links it: exactly the library's names are
// exported (read back with readelf, which also reads the aarch64 build's
// file), the data symbols have the sizes of their declared types, and the
// public header's calls reach the shared object.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "common/command_runner.h"
#include "gadget/uvc/vykuvc.h"

namespace {

struct Symbol {
    std::string type;
    unsigned long size = 0;
};

std::map<std::string, Symbol> DefinedDynamicSymbols(const std::string& path) {
    std::string out;
    EXPECT_EQ(0, kivo::RunCommand({"readelf", "--dyn-syms", "--wide", path}, &out)) << out;
    std::map<std::string, Symbol> symbols;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
        if (num.empty() || num.back() != ':' || !std::isdigit(static_cast<unsigned char>(num[0]))) continue;
        if (ndx == "UND" || bind == "LOCAL") continue;
        const size_t at = name.find('@');  // no versions expected, but never count one twice
        symbols[name.substr(0, at)] = {type, std::stoul(size, nullptr, 0)};
    }
    return symbols;
}

TEST(VykuvcExports, ExactlyTheLibraryNamesWithTheirTypeSizes) {
    const std::set<std::string> functions = {
        "vyk_usbg_init_res", "vyk_usbg_init", "vyk_uvc_init", "vyk_uvc_close", "vyk_usbg_close",
        "vyk_uvc_events_query", "vyk_uvc_read_config", "vyk_uvc_register_resolution_cb", "string_to_int",
        "string_to_long", "vyk_uvc_enqueue_frame", "uvc_video_fill_buffer", "jpeg_parse_sof", "frame_slot_init",
        "frame_slot_destroy", "frame_slot_try_write", "frame_slot_wait_new", "frame_slot_peek", "transcode_init",
        "transcode_deinit", "transcode_set_target", "transcode_set_mode", "transcode_set_input_resolution",
        "transcode_submit_frame", "transcode_peek_output", "transcode_is_available", "transcode_set_chn_ids",
        "transcode_set_jpeg_qfactor", "hidg_multi_touch_paint", "hidg_multi_touch_send", "ring_mt_init",
        "ring_mt_destroy", "ring_mt_push_one", "ring_mt_push_frame", "ring_mt_pop_frame_wait", "initQueue",
        "isQueueEmpty", "enqueue", "dequeue", "TimeDiff"};
    const std::map<std::string, unsigned long> objects = {
        {"vyk_uvc_stat", sizeof(int32_t)},  {"udev", sizeof(void*)},
        {"enable_minilog", sizeof(int)},    {"uvc_app_log_level", sizeof(int)},
        {"vyk_uvcEnents", sizeof(v4l2_event)}, {"g_bkImageSize", sizeof(uint32_t)},
        {"uvc_thread", sizeof(pthread_t)},  {"gFrameCount", sizeof(uint32_t)},
        {"gBulk", sizeof(int)},             {"gMult", sizeof(int)},
        {"gBurst", sizeof(int)},            {"gBufQueue", sizeof(int)},
        {"gVideoSleep", sizeof(int)},       {"gCore", sizeof(int)},
        {"TouchDebug", sizeof(int)},        {"gVdecChn", sizeof(int)},
        {"gVpssGrp", sizeof(int)},          {"gVencChn", sizeof(int)},
        {"gMjpegQfactor", sizeof(int)},     {"gQueueLimit", sizeof(int)},
        {"gToolong", sizeof(long)},         {"gDebug", sizeof(int)},
        {"gWhileSleep", sizeof(int)},       {"default_resolution", sizeof(int)},
        {"gHID_FD", sizeof(int)},           {"q_imgdata", sizeof(void*)},
        {"gPreNsec", sizeof(long)},
    };
    const std::map<std::string, Symbol> found = DefinedDynamicSymbols(KIVO_VYKUVC_LIBRARY);
    std::set<std::string> expected = functions;
    for (const auto& kv : objects) expected.insert(kv.first);
    std::set<std::string> names;
    for (const auto& kv : found) names.insert(kv.first);
    EXPECT_EQ(expected, names);
    for (const std::string& f : functions) {
        auto it = found.find(f);
        ASSERT_NE(found.end(), it) << f;
        EXPECT_EQ("FUNC", it->second.type) << f;
    }
    for (const auto& kv : objects) {
        auto it = found.find(kv.first);
        ASSERT_NE(found.end(), it) << kv.first;
        EXPECT_EQ("OBJECT", it->second.type) << kv.first;
        EXPECT_EQ(kv.second, it->second.size) << kv.first;
    }
}

TEST(VykuvcExports, TheHeaderReachesTheSharedObject) {
    EXPECT_EQ(123u, string_to_int("123"));
    const uint8_t sof[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8, 0x02, 0xD0, 0x05, 0x00, 3, 1, 0x22, 0};
    uint16_t w = 0, h = 0;
    EXPECT_EQ(0, jpeg_parse_sof(sof, sizeof(sof), &w, &h));
    EXPECT_EQ(1280, w);
    EXPECT_EQ(720, h);
    EXPECT_EQ(0, vyk_uvc_stat.load());
    EXPECT_EQ(1, vyk_uvc_enqueue_frame(sof, sizeof(sof))) << "not running";
    EXPECT_EQ(3, uvc_app_log_level);
}

}  // namespace
