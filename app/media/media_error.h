#pragma once
// Texts for the media kit's return codes, one table per module the pipeline
// uses, and the names of the pipeline's own result codes. The tables are
// built before main() and only read afterwards: lookups take no lock, and
// every returned pointer stays valid for the whole run.
#include <cstdint>

enum iErrorCode : int32_t {
    iErrorCodeSuccess = 0,
    iErrorCodeUnknown = -1099,
    iErrorCodeFault = -1098,
    iErrorCodeVideoCaptureNotInitialized = -1097,
    iErrorCodeAudioCaptureNotInitialized = -1096,
    iErrorCodeVideoEncoderNotInitialized = -1095,
    iErrorCodeVideoProcessorNotInitialized = -1094,
    iErrorCodeContentSharingNotInitialized = -1093,
    iErrorCodeSourceIsNotExisted = -1092,
    iErrorCodeSourceIsExisted = -1091,
    iErrorCodeNotImplemented = -1090,
    iErrorCodeNotSupported = -1089,
    iErrorCodeInvalidWindow = -1088,
    iErrorCodeInvalidResolution = -1087,
    iErrorCodeBusy = -1086,
    iErrorCodeInProgress = -1085,
    iErrorCodeNoMem = -1084,
    iErrorCodeTimeout = -1083,
    iErrorCodeInterrupted = -1082,
    iErrorCodeOutOfRange = -1081,
    iErrorCodeInvalidValue = -1080,
};

// The kit's codes are int32 keys: every one has its top bit set, so it is
// negative as an int.
const char* GetVIErrorMessage(int code);
const char* GetVENCErrorMessage(int code);
const char* GetAIErrorMessage(int code);
const char* GetAOErrorMessage(int code);
const char* GetSYSErrorMessage(int code);

// "iErrorCodeSuccess" for 0, the name for -1099..-1080, else "UNKNOWN ERROR CODE".
const char* GetErrorInformation(int code);
