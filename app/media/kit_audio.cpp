/*
 * Starts the kit's system layer and fills in the attribute record of an audio device. The two
 * functions share no state, and only the first one calls the kit.
 */
#include "app/media/kit_audio.h"

#include <cstdio>
#include <cstring>

#include "app/media/media_error.h"

bool InitKitSystem(LoggerTool* logger) {
    const int32_t ret = RK_MPI_SYS_Init();
    if (ret == MK_SUCCESS) return true;
    logger->SetLogMessage("Fail to RK_MPI_SYS_Init because %s", GetSYSErrorMessage(ret));
    RK_MPI_SYS_Exit();
    return false;
}

MkAioAttr AudioDeviceAttr(int sampleRate, int soundMode, uint32_t samplesPerFrame, uint32_t channelCount,
                          const std::string& cardName) {
    MkAioAttr attr;
    // Zeroing first gives the fields not assigned below a defined value.
    std::memset(&attr, 0, sizeof(attr));
    attr.soundCard.channels = 1;
    attr.soundCard.sampleRate = static_cast<uint32_t>(sampleRate);
    attr.soundCard.bitWidth = MK_AUDIO_BIT_WIDTH_16;
    attr.sampleRate = static_cast<uint32_t>(sampleRate);
    attr.bitWidth = MK_AUDIO_BIT_WIDTH_16;
    attr.soundMode = soundMode;
    attr.frameNum = 4;
    attr.ptNumPerFrm = samplesPerFrame;
    attr.chnCnt = channelCount;
    // A longer name is cut but still ends in a null character.
    std::snprintf(attr.cardName, sizeof(attr.cardName), "%s", cardName.c_str());  // at most 63 characters
    return attr;
}
