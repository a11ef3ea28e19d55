/*
 * Turns a small JSON file into the switches and file names of the debug dumps. Init calls
 * loadCertificate, which reads the file into a fixed buffer and walks kDumpObjects, so that each
 * dump object found fills its own pair of fields in mSettings. The dump queries only read those
 * fields afterwards, and all go through Query, which joins the common output path to the dump's
 * own name.
 */
#include "app/media/debugger_setting.h"

#include <cstdio>

#include "common/device_path.h"
#include "protocol/base/json.h"

namespace {

constexpr const char* kDebugConf = "/userdata/debug.conf";

// One dump object of the file and the fields it fills.
struct DumpObject {
    const char* key;
    // Pointers to members let one loop in loadCertificate fill the right pair of fields without a
    // branch per dump.
    bool DebuggerSetting::SettingInfo::*enable;
    std::string DebuggerSetting::SettingInfo::*output;
};

// A dump object whose key has no row here is ignored, so a new dump needs a row as well as its
// fields in SettingInfo.
constexpr DumpObject kDumpObjects[] = {
    {"ThumbnailScreen", &DebuggerSetting::SettingInfo::thumbnailEnable, &DebuggerSetting::SettingInfo::thumbnailOutput},
    {"EncodedScreen", &DebuggerSetting::SettingInfo::encodedEnable, &DebuggerSetting::SettingInfo::encodedOutput},
    {"RawScreen", &DebuggerSetting::SettingInfo::rawEnable, &DebuggerSetting::SettingInfo::rawOutput},
    {"AudioRecord", &DebuggerSetting::SettingInfo::audioRecordEnable,
     &DebuggerSetting::SettingInfo::audioRecordOutput},
    {"VCAudioRecord", &DebuggerSetting::SettingInfo::vcAudioRecordEnable,
     &DebuggerSetting::SettingInfo::vcAudioRecordOutput},
    {"VCAudioPlayback", &DebuggerSetting::SettingInfo::vcAudioPlaybackEnable,
     &DebuggerSetting::SettingInfo::vcAudioPlaybackOutput},
    {"Performance_Info_Output", &DebuggerSetting::SettingInfo::performanceFileEnable,
     &DebuggerSetting::SettingInfo::performanceFileOutput},
};

}  // namespace

DebuggerSetting::DebuggerSetting() { InitDataInfo(); }

void DebuggerSetting::InitDataInfo() {
    mSettings = SettingInfo();
    mSettings.performanceDisplay = false;
    mSettings.thumbnailEnable = false;
    // The one switch that starts on. By itself it enables nothing, because encodedOutput starts
    // empty and Query refuses an empty name.
    mSettings.encodedEnable = true;
    mSettings.rawEnable = false;
    mSettings.rawFrameCount = 0;
    mSettings.audioRecordEnable = false;
    mSettings.vcAudioRecordEnable = false;
    mSettings.vcAudioPlaybackEnable = false;
    mSettings.performanceFileEnable = false;
}

// A failed call does not clear mInitialised; it keeps the value it had.
bool DebuggerSetting::Init() {
    const bool ok = loadCertificate();
    if (ok) mInitialised = true;
    return ok;
}

// Only the flag changes. The settings stay, so the queries go on answering from them.
void DebuggerSetting::Uninit() { mInitialised = false; }

bool DebuggerSetting::loadCertificate() {
    FILE* f = std::fopen(kivo::DevicePath(kDebugConf).c_str(), "r");
    if (f == nullptr) return false;
    char text[kMaxFileBytes + 1] = {0};
    // Reads at most 4095 bytes, one less than the buffer holds, so text[n] is in range even after
    // a full read.
    const size_t n = std::fread(text, 1, kMaxFileBytes, f);
    text[n] = '\0';
    VXP::Json json;
    // A NUL inside the bytes ends the text, as it does for the parser.
    if (n > 0 && json.parse(text) == 0) {
        // The current value is passed as the fallback, so an absent key changes nothing.
        mSettings.performanceDisplay = json.getBoolValue("Performance_Info_Display", mSettings.performanceDisplay);
        if (const char* p = json.getStringValue("OutputPath", nullptr)) mSettings.outputPath = p;
        for (const DumpObject& o : kDumpObjects) {
            // An absent object leaves both of its fields alone. A present one sets both, so
            // without "Enable" its dump is switched off.
            if (!json.hasMember(o.key)) continue;
            const VXP::JsonValue& object = json.getValue(o.key);
            mSettings.*o.enable = json.getBoolValue(object, "Enable", false);
            mSettings.*o.output = json.getStringValue(object, "Output", "");
            // Comparing the member pointer picks out the RawScreen row, the only one with a count.
            // Without "Count" it becomes 10 instead of the initial 0.
            if (o.enable == &SettingInfo::rawEnable) {
                mSettings.rawFrameCount = json.getIntValue(object, "Count", kDefaultRawFrameCount);
            }
        }
    }
    std::fclose(f);
    mLoaded = true;
    return true;
}

bool DebuggerSetting::Query(bool enable, const std::string& output, std::string& path) const {
    if (!enable || mSettings.outputPath.empty() || output.empty()) return false;
    // No separator is added: "/tmp/" and "raw" give "/tmp/raw", but "/tmp" and "raw" give
    // "/tmpraw". A refused query leaves path untouched.
    path = mSettings.outputPath + output;
    return true;
}

bool DebuggerSetting::IsOutputPerforInfo() const { return mSettings.performanceDisplay; }

bool DebuggerSetting::IsDumpThumbnailScreen(std::string& path) const {
    return Query(mSettings.thumbnailEnable, mSettings.thumbnailOutput, path);
}

bool DebuggerSetting::IsDumpEncodedScreen(std::string& path) const {
    return Query(mSettings.encodedEnable, mSettings.encodedOutput, path);
}

bool DebuggerSetting::IsDumpRawScreen(std::string& path, int& count) const {
    if (!Query(mSettings.rawEnable, mSettings.rawOutput, path)) return false;
    count = mSettings.rawFrameCount;
    return true;
}

bool DebuggerSetting::IsDumpRecordAudio(std::string& path) const {
    return Query(mSettings.audioRecordEnable, mSettings.audioRecordOutput, path);
}

bool DebuggerSetting::IsDumpPlaybackVCAudio(std::string& path) const {
    return Query(mSettings.vcAudioPlaybackEnable, mSettings.vcAudioPlaybackOutput, path);
}

bool DebuggerSetting::IsDumpRecordVCAudio(std::string& path) const {
    return Query(mSettings.vcAudioRecordEnable, mSettings.vcAudioRecordOutput, path);
}

bool DebuggerSetting::IsDumpRecordPIFile(std::string& path) const {
    return Query(mSettings.performanceFileEnable, mSettings.performanceFileOutput, path);
}
