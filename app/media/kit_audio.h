#pragma once
// What the engines set up alike on the kit: its system (a refusal is logged
// with the code's text and the system closed again) and the attribute record
// of an audio device (16-bit samples, a one-channel card, four frames in the
// kit's buffer).
#include <cstdint>
#include <string>

#include "app/media/logger_tool.h"
#include "platform/mediakit/mediakit.h"

// RK_MPI_SYS_Init; false after "Fail to RK_MPI_SYS_Init because %s" and RK_MPI_SYS_Exit.
bool InitKitSystem(LoggerTool* logger);

MkAioAttr AudioDeviceAttr(int sampleRate, int soundMode, uint32_t samplesPerFrame, uint32_t channelCount,
                          const std::string& cardName);
