// Datagrams in and out. A negative result always means the socket itself
// failed: the caller tears it down and reopens its port for every user, so
// nothing that concerns one datagram or one destination may return < 0.
#include <climits>
#include <cstring>

#include <vazerir/mc_trace.h>

#include "mc_net_address.h"
#include "mc_udp_platform.h"
#include "mc_udp_socket.h"

namespace {

// Largest datagram length the IP layer can carry at all; anything longer
// is refused before the system is asked.
constexpr u64 MAX_DATAGRAM = 65535;

int sent_result(u64 total) { return total > INT_MAX ? INT_MAX : static_cast<int>(total); }

void trace_dropped(const char* key, const sockaddr_storage* to, u64 total, int e) {
    char ip[MC_IP_TEXT_SIZE];
    u16 port = 0;
    u32 length = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(total);
    if (mc_address_text(to, ip, sizeof(ip), &port)) {
        MC_TRACE_TEXT(1, "[" << key << "] udp datagram of " << length << " bytes to " << MC_Text_Stream::IPAddress(ip)
                             << ":" << static_cast<u32>(port) << " dropped: " << mc_udp::error_name(e) << " (" << e
                             << ")");
    } else {
        MC_TRACE_TEXT(1, "[" << key << "] udp datagram of " << length << " bytes to address family "
                             << static_cast<int>(to->ss_family) << " dropped: " << mc_udp::error_name(e) << " (" << e
                             << ")");
    }
}

}  // namespace

int MC_Udp_Socket::recv_from(u8* buffer, u32 capacity, sockaddr_storage* from) {
    if (from) memset(from, 0, sizeof(*from));
    if (fd_ == MC_INVALID_FD || failure_pending_ || (!buffer && capacity > 0)) return -1;
    if (IMC_Net_Fault_Seam* seam = mc_net_fault_seam()) {
        int result = 0;
        if (seam->on_recv_from(this, buffer, capacity, from, &result)) return result;
    }
    return real_recv_from(buffer, capacity, from);
}

int MC_Udp_Socket::real_recv_from(u8* buffer, u32 capacity, sockaddr_storage* from) {
    if (coalescing_) {
        // Trains come whole: take one datagram of them.
        MC_Udp_Received slot{buffer, capacity, 0, {}};
        const int n = recv_batched(&slot, 1);
        if (n > 0) {
            if (from) memcpy(from, &slot.from, sizeof(slot.from));
            return static_cast<int>(slot.length);
        }
        return n;
    }
    sockaddr_storage source;
    // A datagram can never be longer than INT_MAX, so a larger capacity is
    // as good as unlimited and the length always fits the result.
    size_t room = capacity > static_cast<u32>(INT_MAX) ? static_cast<size_t>(INT_MAX) : capacity;
    for (int skips = 0; skips < MAX_SKIPS_PER_RECV; ++skips) {
        mc_udp::Recv_Result r = mc_udp::receive(fd_, buffer, room, &source);
        switch (r.kind) {
        case mc_udp::Recv_Kind::DATAGRAM:
            mc_unmap_v4(&source);
            if (from) memcpy(from, &source, sizeof(source));
            return r.length;
        case mc_udp::Recv_Kind::NOTHING_NOW:
            return 0;
        case mc_udp::Recv_Kind::FAILED:
            MC_TRACE(1, get_obj_key(), "recv failed: " << mc_udp::error_name(r.error) << " (" << r.error << ")");
            return -1;
        case mc_udp::Recv_Kind::NETWORK_REPORT:
            MC_TRACE(2, get_obj_key(),
                     "recv skipped a network report: " << mc_udp::error_name(r.error) << " (" << r.error << ")");
            break;
        case mc_udp::Recv_Kind::TOO_LARGE:
            // Never hand out a cut datagram: drop it and read the next.
            trace_too_large(&source, capacity);
            break;
        case mc_udp::Recv_Kind::EMPTY:
            // An empty datagram cannot be told from "nothing waiting": skip it.
            break;
        }
    }
    return 0;
}

int MC_Udp_Socket::send_to(const sockaddr_storage* to, const u8* head, u32 head_len, const u8* data, u32 data_len) {
    if (fd_ == MC_INVALID_FD || !to || (!head && head_len > 0) || (!data && data_len > 0)) return -1;
    int result = 0;
    IMC_Net_Fault_Seam* seam = mc_net_fault_seam();
    if (!seam || !seam->on_send_to(this, to, head, head_len, data, data_len, &result))
        result = real_send_to(to, head, head_len, data, data_len);
    // The system took nothing: hear when it can (a 0 from an empty datagram
    // means it went, and asks for nothing; a test's seam may keep it deaf).
    if (result == 0 && static_cast<u64>(head_len) + data_len > 0 && (!seam || seam->on_watch_write(this))) arm_write();
    return result;
}

int MC_Udp_Socket::real_send_to(const sockaddr_storage* to, const u8* head, u32 head_len, const u8* data,
                                u32 data_len) {
    u64 total = static_cast<u64>(head_len) + data_len;
    sockaddr_storage target;
    socklen_t target_len = 0;
    if (!mc_target_address(family_, to, &target, &target_len)) {
        trace_dropped(get_obj_key(), to, total, mc_udp::error_family_not_supported());
        return sent_result(total);
    }
    if (total > MAX_DATAGRAM) {
        trace_dropped(get_obj_key(), to, total, mc_udp::error_message_too_large());
        return sent_result(total);
    }
    mc_udp::Send_Result r = mc_udp::send_parts(fd_, &target, target_len, head, head_len, data, data_len);
    switch (r.kind) {
    case mc_udp::Send_Kind::SENT:
        return r.length;
    case mc_udp::Send_Kind::FULL:
        return 0;
    case mc_udp::Send_Kind::DESTINATION:
        trace_dropped(get_obj_key(), to, total, r.error);
        return sent_result(total);
    case mc_udp::Send_Kind::FAILED:
        break;
    }
    MC_TRACE(1, get_obj_key(), "send failed: " << mc_udp::error_name(r.error) << " (" << r.error << ")");
    return -1;
}
