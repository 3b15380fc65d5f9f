// The test seam of the socket's operations (msp_udp_call_seam.h).
#include "mspudpsocket/msp_udp_call_seam.h"

#if defined(MSP_CALL_SEAM)
#include <atomic>

namespace {
std::atomic<MSPUDPCallHook> g_call_hook{nullptr};
}  // namespace

void msp_set_call_hook(MSPUDPCallHook hook) { g_call_hook.store(hook); }

void msp_call_point(MSPUDPSocket* socket, MSPUDPCallPoint point) {
    if (MSPUDPCallHook hook = g_call_hook.load()) hook(socket, point);
}
#endif  // MSP_CALL_SEAM
