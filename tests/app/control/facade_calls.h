/*
 * Turns callbacks with differing signatures into entries of one shared log. The function bindAll
 * hands each std::function to record, which takes the argument types from it and stores a lambda
 * there. When the facade fires, the lambda calls add, which makes a text of each argument and
 * appends the whole under the lock of CallLog. Tests bind first, then use the inherited waitFor,
 * peek or take. The lambdas keep a plain pointer to the log, so it must exist as long as the
 * facade can fire.
 */
#pragma once
// The entry point's side of the facade for tests: every callback of a
// VexaroImp bound to record "Name(arg,arg)" (texts as they are, null as
// "(null)", bools as true/false), in the order the facade fired them.
#include <functional>
#include <string>

#include "app/control/vexaro_imp.h"
#include "call_log.h"
#include "support/event_text.h"

namespace kivo_test {

class FacadeCalls : public CallLog {
public:
    template <class... A>
    void add(const char* name, A... args) {
        // The template above hides both add functions of the base, so the base has to be named
        // here.
        CallLog::add(Ev(name, Text(args)...));
    }

    void bindAll(VexaroImp& f) {
        record(f.ConnectionResultCallback, "ConnectionResult");
        record(f.DisconnectionResultCallback, "DisconnectionResult");
        record(f.LoginResultCallback, "LoginResult");
        record(f.LogoutResultCallback, "LogoutResult");
        record(f.PlayResultCallback, "PlayResult");
        record(f.StopResultCallback, "StopResult");
        record(f.StreamOpenedCallback, "StreamOpened");
        record(f.ProjectionClosedCallback, "ProjectionClosed");
        record(f.KickOutCallback, "KickOut");
        record(f.LockedCallback, "Locked");
        record(f.UnlockedCallback, "Unlocked");
        record(f.SourceEngineEventCallback, "SourceEngineEvent");
        record(f.ResolutionChangedCallback, "ResolutionChanged");
        record(f.One2ManyMaximumErrorCallback, "One2ManyMaximumError");
        record(f.StreamLayoutChangedCallback, "StreamLayoutChanged");
        record(f.SpecialRequestCallback, "SpecialRequest");
        record(f.VCAvailableCallback, "VCAvailable");
        record(f.MTRStateChangeCallback, "MTRStateChange");
        record(f.UVCStartedCallback, "UVCStarted");
        record(f.SpeakerStartedCallback, "SpeakerStarted");
        record(f.UVCStoppedCallback, "UVCStopped");
        record(f.SpeakerStoppedCallback, "SpeakerStopped");
        record(f.UACClosedCallback, "UACClosed");
        record(f.SpeakerClosedCallback, "SpeakerClosed");
        record(f.OpenSpeakerStreamFailedCallback, "OpenSpeakerStreamFailed");
        record(f.OpenUACStreamFailedCallback, "OpenUACStreamFailed");
        record(f.SpeakerStreamClosedCallback, "SpeakerStreamClosed");
        record(f.UACStreamClosedCallback, "UACStreamClosed");
        record(f.ErrorOccurredCallback, "ErrorOccurred");
        record(f.SpecailErrorOccurredCallback, "SpecailErrorOccurred");
        record(f.StationInformationCallback, "StationInformation");
    }

    // Every call so far, for failure messages.
    std::string text() {
        std::string out;
        // Works on a copy that leaves the log as it was, so printing it does not disturb later
        // checks.
        for (const std::string& c : peek()) out += c + " ";
        return out;
    }

private:
    static std::string Text(int v) { return std::to_string(v); }
    static std::string Text(unsigned v) { return std::to_string(v); }
    // Without this overload a bool would be promoted to int and recorded as 1 or 0.
    static std::string Text(bool v) { return v ? "true" : "false"; }
    // Null is tested first because a std::string must not be built from a null pointer.
    static std::string Text(const char* v) { return v != nullptr ? v : "(null)"; }

    // A callback with a new argument type compiles only once Text accepts that type.
    template <class... A>
    void record(std::function<void(A...)>& callback, const char* name) {
        callback = [this, name](A... args) { add(name, args...); };
    }
};

}  // namespace kivo_test
