// Thread ownership: a handler run on a thread that does not own it aborts,
// in every build where the checks are on (debug, sanitizers, fuzzing).
#include <gtest/gtest.h>

#include <functional>

#include <vazerir/mc_thread_checker.h>

#include "msp_harness.h"

namespace {

#if !MC_DCHECK_IS_ON
TEST(MspThreadChecksDeathTest, HandlersAbortOffTheirOwnThread) {
    GTEST_SKIP() << "ownership checks are off in this build";
}
#else
void* tag_param(u16 tag) { return reinterpret_cast<void*>(static_cast<uintptr_t>(tag)); }

TEST(MspThreadChecksDeathTest, HandlersAbortOffTheirOwnThread) {
    // Each case dies in a freshly started child, not a fork of this threaded
    // process: safe with the engine threads running, and under ThreadSanitizer.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* NET = "own engine thread only";
    constexpr const char* BUSINESS = "business engine.s thread only";
    struct Case {
        const char* name;
        std::function<void(Msp_Harness&)> stray;
        const char* message;
    };
    const Case cases[] = {
        {"a timer tick on a caller thread", [](Msp_Harness& h) { h.socket()->on_schedule(1, nullptr, 0); }, NET},
        {"a raw socket event on a caller thread", [](Msp_Harness& h) { h.socket()->on_write(nullptr); }, NET},
        // Checked at dispatch: a null packet reaches no checked function.
        {"a net message on a caller thread",
         [](Msp_Harness& h) { h.socket()->on_post_message(MSP_MSG_SEND_PACKET, nullptr); }, NET},
        {"a business message on a caller thread",
         [](Msp_Harness& h) { h.socket()->on_post_message(MSP_MSG_USER_BOUND, tag_param(1)); }, BUSINESS},
        {"a business message on the net thread",
         [](Msp_Harness& h) {
             MC_Server_Engine* own = h.socket();
             own->post_message(static_cast<MC_Object*>(h.socket()), MSP_MSG_SOCKET_ERROR, nullptr);
             h.settle();
         },
         BUSINESS},
        // Any loop but the business engine's: not merely "off the net thread".
        {"a business message on another engine's loop",
         [](Msp_Harness& h) {
             MC_Server_Engine other("msp_other_engine");
             other.init(64);
             other.post_message(static_cast<MC_Object*>(h.socket()), MSP_MSG_USER_TIMEOUT, tag_param(1));
             other.poller_wait_event(0);
         },
         BUSINESS},
    };
    for (const Case& c : cases) {
        Msp_Harness h;
        h.api()->attach_user(nullptr, 1, 1, 1, 0, SERVER_IP, SERVER_PORT, nullptr);
        h.settle();
        EXPECT_DEATH(c.stray(h), c.message) << c.name;
    }
}
#endif

}  // namespace
