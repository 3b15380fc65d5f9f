// The packet pool on Windows keeps no per-thread caches: every block goes to
// and comes from the shared list, under its lock.
//
// A cache must give its blocks back when its thread ends, and Windows offers
// no safe place for that here. mingw-w64's thread_local objects live in
// emulated TLS, whose storage is freed before their destructors run; a
// fiber-local slot's callback would sit in a DLL that the client may unload
// while its threads still run. The lock costs some tens of nanoseconds per
// packet, little next to the system call that sends or receives it.
#include "mspudppacket/msp_packet_pool_thread.h"

msp_pool::Thread_Cache* msp_pool::thread_cache() noexcept { return nullptr; }
