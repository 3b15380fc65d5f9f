// Windows keeps no cipher context between calls: each call makes its own
// and cleanses it at its end.
//
// Key material kept for a thread must be cleansed when the thread ends, and
// Windows offers no safe place for that here (as for the packet pool's
// caches): mingw-w64's thread_local objects live in emulated TLS, whose
// storage is freed before their destructors run, and a fiber-local slot's
// callback would sit in a DLL that the client may unload while its threads
// still run.
#include "mspudppacket/msp_kept_cipher_thread.h"

msp_cipher::Thread_Slots* msp_cipher::thread_slots() noexcept { return nullptr; }
