/*
 * Logs kit calls and plays back queued results, with no audio behind it. An entry point fills a
 * Call through Make, adds the arguments particular to it, and hands it to Record, which picks the
 * result and appends the call to the log. Tests work from the other side, loading results with
 * QueueResults and reading the log with Calls. Both sides share one State under one mutex, so the
 * log order is the order in which calls took the lock.
 */
#include "support/fake_audio_input.h"

#include <deque>
#include <map>
#include <mutex>

namespace kivo_test {
namespace fake_ai {
namespace {

struct State {
    std::mutex mutex;
    std::vector<Call> calls;
    std::map<std::string, std::deque<int32_t>> results;
};

State& S() {
    static State* s = new State();  // never destroyed: calls may run at exit
    return *s;
}

// The result is set before the call is logged, so Calls() shows what the caller got. After
// QueueResults("RK_MPI_AI_Enable", {7, 0, 9}), three Enable calls return 7, 0 and 9, and a fourth
// returns 0, the default in Call.
int32_t Record(Call call) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.results.find(call.name);
    if (it != s.results.end() && !it->second.empty()) {
        call.result = it->second.front();
        it->second.pop_front();
    }
    s.calls.push_back(call);
    return call.result;
}

Call Make(const char* name, int32_t dev, int32_t chn = 0) {
    Call c;
    c.name = name;
    c.dev = dev;
    c.chn = chn;
    return c;
}

}  // namespace

std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().calls;
}

void QueueResults(const std::string& name, const std::vector<int32_t>& results) {
    std::lock_guard<std::mutex> lock(S().mutex);
    auto& queue = S().results[name];
    // New results go behind those still waiting, so repeated calls extend the script instead of
    // replacing it.
    queue.insert(queue.end(), results.begin(), results.end());
}

}  // namespace fake_ai
}  // namespace kivo_test

using kivo_test::fake_ai::Call;
using kivo_test::fake_ai::Make;
using kivo_test::fake_ai::Record;

extern "C" {

int32_t RK_MPI_AI_SetPubAttr(int32_t dev, const MkAioAttr* attr) {
    Call c = Make("RK_MPI_AI_SetPubAttr", dev);
    // A null record is still logged, with hasRecord false and attr zeroed.
    if (attr != nullptr) {
        c.hasRecord = true;
        c.attr = *attr;
    }
    return Record(c);
}

int32_t RK_MPI_AI_Enable(int32_t dev) { return Record(Make("RK_MPI_AI_Enable", dev)); }

int32_t RK_MPI_AI_Disable(int32_t dev) { return Record(Make("RK_MPI_AI_Disable", dev)); }

#ifndef KIVO_FAKE_AI_WITHOUT_CHNPARAM
int32_t RK_MPI_AI_SetChnParam(int32_t dev, int32_t chn, const MkAiChnParam* param) {
    Call c = Make("RK_MPI_AI_SetChnParam", dev, chn);
    if (param != nullptr) {
        c.hasRecord = true;
        c.param = *param;
    }
    return Record(c);
}
#endif

int32_t RK_MPI_AI_EnableChn(int32_t dev, int32_t chn) { return Record(Make("RK_MPI_AI_EnableChn", dev, chn)); }

int32_t RK_MPI_AI_DisableChn(int32_t dev, int32_t chn) { return Record(Make("RK_MPI_AI_DisableChn", dev, chn)); }

#ifndef KIVO_FAKE_AI_WITHOUT_RESMP
int32_t RK_MPI_AI_EnableReSmp(int32_t dev, int32_t chn, uint32_t sampleRate) {
    Call c = Make("RK_MPI_AI_EnableReSmp", dev, chn);
    c.rate = sampleRate;
    return Record(c);
}
#endif

}  // extern "C"
