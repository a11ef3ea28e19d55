// The device build's crash reporter: Google Breakpad's in-process minidump
// writer behind our class (a minidump per crash in the directory, no
// out-of-process server). Not built with the stand-ins.
#include <client/linux/handler/exception_handler.h>

#include "platform/crashreport/crash_reporter.h"

namespace kivo {
namespace {

CrashReporter::Callback gCallback = nullptr;
google_breakpad::ExceptionHandler* gHandler = nullptr;

bool OnDump(const google_breakpad::MinidumpDescriptor& descriptor, void*, bool succeeded) {
    return gCallback != nullptr ? gCallback(descriptor.path(), succeeded) : succeeded;
}

}  // namespace

CrashReporter::CrashReporter(const std::string& directory, Callback callback) {
    if (gHandler != nullptr) return;
    gCallback = callback;
    google_breakpad::MinidumpDescriptor descriptor(directory);
    gHandler = new google_breakpad::ExceptionHandler(descriptor, nullptr, OnDump, nullptr, true, -1);
    mInstalled = true;
}

CrashReporter::~CrashReporter() {
    if (!mInstalled) return;
    delete gHandler;
    gHandler = nullptr;
    gCallback = nullptr;
}

}  // namespace kivo
