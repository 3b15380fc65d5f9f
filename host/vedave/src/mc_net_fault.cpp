// The fault seam: one process-wide pointer, null in production. Built only
// with ZOR_NET_FAULT_SEAM; without it mc_net_fault_seam() is null by
// definition (mc_udp_socket.h) and nothing here exists.
#include "mc_udp_socket.h"

#if defined(MC_NET_FAULT_SEAM)
#include <atomic>

namespace {
// Written by mcnet_set_fault_seam on any thread, read on every call of the
// socket on its engine's thread. The acquire pairs with the release of the
// install, so a seam built on another thread is seen whole.
std::atomic<IMC_Net_Fault_Seam*> g_fault_seam{nullptr};
}  // namespace

IMC_Net_Fault_Seam* mc_net_fault_seam() { return g_fault_seam.load(std::memory_order_acquire); }

IMC_Net_Fault_Seam::~IMC_Net_Fault_Seam() = default;
bool IMC_Net_Fault_Seam::on_create(IMC_Socket*) { return true; }
bool IMC_Net_Fault_Seam::on_bind(IMC_Socket*, const char*, u16*, int*) { return false; }
bool IMC_Net_Fault_Seam::on_recv_from(IMC_Socket*, u8*, u32, sockaddr_storage*, int*) { return false; }
bool IMC_Net_Fault_Seam::on_send_to(IMC_Socket*, const sockaddr_storage*, const u8*, u32, const u8*, u32, int*) {
    return false;
}
bool IMC_Net_Fault_Seam::on_set_option(IMC_Socket*, int, int, const void*, u32, int*) { return false; }
bool IMC_Net_Fault_Seam::on_watch_write(IMC_Socket*) { return true; }
bool IMC_Net_Fault_Seam::allows_batches(IMC_Socket*) { return false; }
bool IMC_Net_Fault_Seam::on_send_batch(IMC_Socket*, u32, bool, int*) { return false; }
void IMC_Net_Fault_Seam::on_release(IMC_Socket*) {}

extern "C" void mcnet_set_fault_seam(IMC_Net_Fault_Seam* seam) { g_fault_seam.store(seam, std::memory_order_release); }

extern "C" int mcnet_raise_readable(IMC_Socket* socket) {
    // Only sockets of this library can be raised; anything else is refused.
    MC_Udp_Socket* udp = dynamic_cast<MC_Udp_Socket*>(socket);
    if (!udp) return -1;
    return udp->raise_readable() == 0 ? 0 : -1;
}

#endif  // MC_NET_FAULT_SEAM
