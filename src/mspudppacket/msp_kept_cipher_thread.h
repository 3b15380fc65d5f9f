// A thread's kept cipher contexts, whose life differs by platform
// (msp_kept_cipher_posix.cpp, msp_kept_cipher_win32.cpp). Keying, reuse and
// the registry of every thread's slots are msp_kept_cipher.cpp's.
#pragma once

#include <mutex>

#include "mspudppacket/msp_kept_cipher.h"

namespace msp_cipher {

// One mode's context of one thread. Its thread uses it under mu for the
// length of one call; msp_kept_ciphers_forget_all takes mu to cleanse it
// from another thread.
struct Slot {
    std::mutex mu;
    EVP_CIPHER_CTX* ctx = nullptr;      // under mu
    u8 key[MSP_CIPHER_KEY_BYTES] = {};  // under mu: what ctx was keyed with, while keyed
    bool keyed = false;                 // under mu
};

struct Thread_Slots {
    Slot slots[MSP_CIPHER_MODES];
    // The registry's list of every thread's slots: under its lock.
    Thread_Slots* prev = nullptr;
    Thread_Slots* next = nullptr;
    bool registered = false;  // its own thread only
};

// The calling thread's slots; null where threads keep nothing (Windows), or
// once the thread's own have gone at its end.
Thread_Slots* thread_slots() noexcept;

// Puts a thread's slots on the registry's list; its own thread, once.
void register_slots(Thread_Slots& t) noexcept;

// Takes a thread's slots off the list and cleanses them: for a thread that ends.
void retire_slots(Thread_Slots& t) noexcept;

}  // namespace msp_cipher
