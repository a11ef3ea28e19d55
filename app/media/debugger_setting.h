#pragma once
// DebuggerSetting: the optional debug file "/userdata/debug.conf" (JSON; its
// presence is the device's debug mode). Read once on the start-up thread by
// Init, before the components that ask the dump queries start their workers;
// no lock. A query is true only when its switch is on and both OutputPath and
// its own Output name are non-empty; it then yields OutputPath + Output.
#include <cstdint>
#include <string>

class DebuggerSetting {
public:
    struct SettingInfo {
        bool performanceDisplay;
        std::string outputPath;
        bool thumbnailEnable;
        std::string thumbnailOutput;
        bool encodedEnable;
        std::string encodedOutput;
        bool rawEnable;
        std::string rawOutput;
        int32_t rawFrameCount;
        bool audioRecordEnable;
        std::string audioRecordOutput;
        bool vcAudioRecordEnable;
        std::string vcAudioRecordOutput;
        bool vcAudioPlaybackEnable;
        std::string vcAudioPlaybackOutput;
        bool performanceFileEnable;
        std::string performanceFileOutput;
    };

    static constexpr int kMaxFileBytes = 4095;
    static constexpr int kDefaultRawFrameCount = 10;

    DebuggerSetting();

    // True when the file could be read (an empty or unparsable one counts).
    bool Init();
    void Uninit();
    bool loadCertificate();

    bool IsOutputPerforInfo() const;
    bool IsDumpThumbnailScreen(std::string& path) const;
    bool IsDumpEncodedScreen(std::string& path) const;
    bool IsDumpRawScreen(std::string& path, int& count) const;
    bool IsDumpRecordAudio(std::string& path) const;
    bool IsDumpPlaybackVCAudio(std::string& path) const;
    bool IsDumpRecordVCAudio(std::string& path) const;
    bool IsDumpRecordPIFile(std::string& path) const;

    bool IsInitialised() const { return mInitialised; }
    bool IsLoaded() const { return mLoaded; }
    const SettingInfo& Settings() const { return mSettings; }

private:
    void InitDataInfo();
    bool Query(bool enable, const std::string& output, std::string& path) const;

    bool mInitialised = false;
    bool mLoaded = false;
    SettingInfo mSettings;
};
