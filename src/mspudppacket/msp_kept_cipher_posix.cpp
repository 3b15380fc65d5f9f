// Kept cipher contexts on POSIX systems: a thread_local object, whose
// destructor cleanses them as its thread ends.
#include "mspudppacket/msp_kept_cipher_thread.h"

namespace {

// Stays readable after the slots' destructor, so that a call made later in
// the thread's exit makes its own context and keeps nothing.
thread_local bool t_slots_gone = false;

struct Slots_Holder {
    msp_cipher::Thread_Slots slots;
    ~Slots_Holder() {
        t_slots_gone = true;
        msp_cipher::retire_slots(slots);
    }
};

thread_local Slots_Holder t_slots;

}  // namespace

msp_cipher::Thread_Slots* msp_cipher::thread_slots() noexcept { return t_slots_gone ? nullptr : &t_slots.slots; }
