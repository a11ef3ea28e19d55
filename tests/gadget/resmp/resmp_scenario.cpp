// One process of the audio-rate shim over the fake audio input: the program
// links the shim's test build ahead of a fake variant (no preload) and runs
// the commands given as arguments, one argument each, words separated by
// blanks. What it prints on standard output is for the test to compare:
//
//   rate TEXT          the rate file ($VYKRESMP_SYSFS) holds TEXT (all after "rate ",
//                      blanks kept); "rate -" removes it
//   feed V...          one monitor reading per V: the file holds V, the monitor
//                      reads it once and has acted on it when this returns
//                      ("-" removes the file for that reading)
//   attr DEV CARD DATA [NAME]   SetPubAttr with the capture engine's record
//   attr-null DEV      SetPubAttr with no record
//   enable DEV | disable DEV | enablechn DEV CHN | disablechn DEV CHN
//   param DEV CHN      SetChnParam with a queue depth of 4; param-null: no record
//   results CALL R...  the fake's next CALL calls (RK_MPI_AI_ left out) return R...
//   calls              prints the fake's calls since the last "calls", then "--"
//   mkdir PATH         creates a directory
//
// Each program call prints "app <call> <ids> -> <result>", each fake call
// "kit <call> <ids> [record] -> <result>". Failures print "scenario: ..." on
// standard error and exit 1.
//
// Pacing: the shim's test build calls vykresmp_test_before_reading before
// each reading; here the monitor waits in it until a "feed" hands it the next
// value, so readings and their effects are in lockstep with the commands.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/mediakit/mediakit.h"
#include "scenario_common.h"
#include "support/fake_audio_input.h"

namespace {

constexpr auto kBound = std::chrono::seconds(20);

using resmp_scenario::Fail;
using resmp_scenario::WriteRate;

// Lockstep with the shim's monitor (see the head of the file).
class Pacer {
public:
    void Arrive() {
        std::unique_lock<std::mutex> lock(mMutex);
        mParked = true;
        mCv.notify_all();
        mCv.wait(lock, [&] { return mGo; });
        mGo = false;
        mParked = false;
        mCv.notify_all();
    }

    void Feed(const std::string& value) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mCv.wait_for(lock, kBound, [&] { return mParked && !mGo; })) Fail("the monitor does not poll");
        WriteRate(value);
        mGo = true;
        mCv.notify_all();
        // Back in the hook: the reading has been acted on.
        if (!mCv.wait_for(lock, kBound, [&] { return mParked && !mGo; })) Fail("the monitor did not come back");
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    bool mParked = false;
    bool mGo = false;
};

Pacer& ThePacer() {
    static Pacer* pacer = new Pacer();  // the monitor may wait in it at exit
    return *pacer;
}

int32_t Int(const std::string& word) {
    char* end = nullptr;
    const long long v = std::strtoll(word.c_str(), &end, 0);
    if (word.empty() || *end != '\0') Fail("not a number: " + word);
    return static_cast<int32_t>(v);
}

void App(const std::string& call, const std::string& ids, int32_t result) {
    std::printf("app %s %s -> %d\n", call.c_str(), ids.c_str(), result);
}

std::string KitLine(const kivo_test::fake_ai::Call& c) {
    std::ostringstream line;
    line << "kit " << c.name.substr(std::strlen("RK_MPI_AI_")) << ' ' << c.dev;
    const bool hasChn = c.name.find("Chn") != std::string::npos || c.name.find("ReSmp") != std::string::npos;
    if (hasChn) line << ' ' << c.chn;
    if (c.name == "RK_MPI_AI_EnableReSmp") line << ' ' << c.rate;
    if (c.name == "RK_MPI_AI_SetPubAttr" || c.name == "RK_MPI_AI_SetChnParam") {
        if (!c.hasRecord) {
            line << " null";
        } else if (c.name == "RK_MPI_AI_SetPubAttr") {
            line << " card=" << c.attr.soundCard.sampleRate << " data=" << c.attr.sampleRate
                 << " frm=" << c.attr.ptNumPerFrm << " name="
                 << std::string(c.attr.cardName, strnlen(c.attr.cardName, sizeof(c.attr.cardName)));
        } else {
            line << " depth=" << c.param.usrFrameDepth;
        }
    }
    line << " -> " << c.result;
    return line.str();
}

size_t gPrinted = 0;

void PrintCalls() {
    const std::vector<kivo_test::fake_ai::Call> calls = kivo_test::fake_ai::Calls();
    for (; gPrinted < calls.size(); ++gPrinted) std::printf("%s\n", KitLine(calls[gPrinted]).c_str());
    std::printf("--\n");
}

using Words = std::vector<std::string>;

struct Command {
    size_t minWords;  // after the command's name
    std::function<void(const Words&, const std::string& rest)> run;  // rest: the text after the name
};

const std::map<std::string, Command>& Commands() {
    static const auto* table = new std::map<std::string, Command>{
        {"rate", {1, [](const Words&, const std::string& rest) { WriteRate(rest); }}},
        {"feed", {1, [](const Words& w, const std::string&) {
             for (size_t i = 1; i < w.size(); ++i) ThePacer().Feed(w[i]);
         }}},
        {"attr", {3, [](const Words& w, const std::string&) {
             const MkAioAttr a = resmp_scenario::EngineAttr(Int(w[2]), Int(w[3]), w.size() > 4 ? w[4] : resmp_scenario::kBridgeCard);
             App("SetPubAttr", w[1], RK_MPI_AI_SetPubAttr(Int(w[1]), &a));
         }}},
        {"attr-null", {1, [](const Words& w, const std::string&) { App("SetPubAttr", w[1], RK_MPI_AI_SetPubAttr(Int(w[1]), nullptr)); }}},
        {"enable", {1, [](const Words& w, const std::string&) { App("Enable", w[1], RK_MPI_AI_Enable(Int(w[1]))); }}},
        {"disable", {1, [](const Words& w, const std::string&) { App("Disable", w[1], RK_MPI_AI_Disable(Int(w[1]))); }}},
        {"enablechn", {2, [](const Words& w, const std::string&) {
             App("EnableChn", w[1] + " " + w[2], RK_MPI_AI_EnableChn(Int(w[1]), Int(w[2])));
         }}},
        {"disablechn", {2, [](const Words& w, const std::string&) {
             App("DisableChn", w[1] + " " + w[2], RK_MPI_AI_DisableChn(Int(w[1]), Int(w[2])));
         }}},
        {"param", {2, [](const Words& w, const std::string&) {
             MkAiChnParam p;
             std::memset(&p, 0, sizeof(p));
             p.usrFrameDepth = 4;
             App("SetChnParam", w[1] + " " + w[2], RK_MPI_AI_SetChnParam(Int(w[1]), Int(w[2]), &p));
         }}},
        {"param-null", {2, [](const Words& w, const std::string&) {
             App("SetChnParam", w[1] + " " + w[2], RK_MPI_AI_SetChnParam(Int(w[1]), Int(w[2]), nullptr));
         }}},
        {"results", {2, [](const Words& w, const std::string&) {
             std::vector<int32_t> results;
             for (size_t i = 2; i < w.size(); ++i) results.push_back(Int(w[i]));
             kivo_test::fake_ai::QueueResults("RK_MPI_AI_" + w[1], results);
         }}},
        {"calls", {0, [](const Words&, const std::string&) { PrintCalls(); }}},
        {"mkdir", {1, [](const Words& w, const std::string&) {
             if (::mkdir(w[1].c_str(), 0755) != 0) Fail("cannot make " + w[1]);
         }}},
    };
    return *table;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void vykresmp_test_before_reading(void) { ThePacer().Arrive(); }

int main(int argc, char** argv) {
    resmp_scenario::CheckShimIsFirst();
    for (int i = 1; i < argc; ++i) {
        Words words;
        std::istringstream in(argv[i]);
        for (std::string w; in >> w;) words.push_back(w);
        if (words.empty()) Fail("empty command");
        auto it = Commands().find(words[0]);
        if (it == Commands().end()) Fail("unknown command: " + words[0]);
        if (words.size() < it->second.minWords + 1) Fail("too few words: " + std::string(argv[i]));
        const std::string command = argv[i];
        const size_t name = command.find(words[0]) + words[0].size();
        it->second.run(words, name < command.size() ? command.substr(name + 1) : std::string());
        std::fflush(stdout);
    }
    return 0;
}
