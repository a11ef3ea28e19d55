// The stand-in's AI cards that deliver nothing usable: frames of length 0
// (held and released like any other) and no frames at all (time-outs only,
// and a wait without limit ends when the channel closes). Each also set by
// the environment, as a whole program would.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/mediakit/mediakit.h"
#include "platform/mediakit/mediakit_control.h"

namespace {

namespace mk = kivo::mediakit;

void OpenAi(int dev, const char* card) {
    MkAioAttr a = {};
    a.soundCard = {1, 16000, MK_AUDIO_BIT_WIDTH_16};
    a.sampleRate = 16000;
    a.bitWidth = MK_AUDIO_BIT_WIDTH_16;
    a.frameNum = 4;
    a.ptNumPerFrm = 160;  // 10 ms
    a.chnCnt = 1;
    std::snprintf(a.cardName, sizeof(a.cardName), "%s", card);
    ASSERT_EQ(0, RK_MPI_AI_SetPubAttr(dev, &a));
    ASSERT_EQ(0, RK_MPI_AI_Enable(dev));
    MkAiChnParam p = {4, 0, {}};
    ASSERT_EQ(0, RK_MPI_AI_SetChnParam(dev, 0, &p));
    ASSERT_EQ(0, RK_MPI_AI_EnableChn(dev, 0));
}

class AiCards : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KIVO_MEDIAKIT_AI_SOURCES", "env:empty|empty,env:nothing|nothing", 1);
        mk::Reset();
    }
    void TearDown() override {
        unsetenv("KIVO_MEDIAKIT_AI_SOURCES");
        mk::Reset();
    }
};

TEST_F(AiCards, EmptyFramesArePacedHeldAndReleased) {
    OpenAi(2, "env:empty");
    const uint64_t start = mk::NowUs();
    for (uint32_t i = 0; i < 5; ++i) {
        MkAudioFrame f;
        ASSERT_EQ(0, RK_MPI_AI_GetFrame(2, 0, &f, nullptr, 1000));
        EXPECT_EQ(0u, f.len);
        EXPECT_EQ(i, f.seq);
        EXPECT_EQ(1, mk::Leaks().aiFrames) << "held until released";
        EXPECT_EQ(0, RK_MPI_AI_ReleaseFrame(2, 0, &f, nullptr));
        EXPECT_EQ(0, mk::Leaks().aiFrames);
    }
    EXPECT_GE(mk::NowUs() - start, 50000u - 1000u) << "five 10 ms frames";
    EXPECT_EQ(0, RK_MPI_AI_DisableChn(2, 0));
    EXPECT_EQ(0, RK_MPI_AI_Disable(2));
}

TEST_F(AiCards, NothingComesOnlyTimeOuts) {
    OpenAi(3, "env:nothing");
    for (int i = 0; i < 3; ++i) {
        MkAudioFrame f;
        const uint64_t before = mk::NowUs();
        EXPECT_EQ(static_cast<int32_t>(0xA00A800Eu), RK_MPI_AI_GetFrame(3, 0, &f, nullptr, 30));
        EXPECT_GE(mk::NowUs() - before, 29000u) << "waited out its time-out";
    }
    std::thread waiter([] {
        MkAudioFrame f;
        EXPECT_NE(0, RK_MPI_AI_GetFrame(3, 0, &f, nullptr, -1));  // until the channel closes
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(0, RK_MPI_AI_DisableChn(3, 0));
    waiter.join();
    EXPECT_EQ(0, mk::Leaks().aiFrames);
    EXPECT_EQ(0, RK_MPI_AI_Disable(3));
}

}  // namespace
