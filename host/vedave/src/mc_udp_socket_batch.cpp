// Batches of datagrams: send_batch and recv_batch. Every datagram of a batch
// meets the rules of send_to and recv_from; what changes is how many go to
// the system per call. A batch the system refuses in part falls back to one
// call per datagram, which gives each datagram the answer it gets alone.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include <vazerir/mc_trace.h>

#include "mc_net_address.h"
#include "mc_udp_platform.h"
#include "mc_udp_socket.h"

namespace {

#if MC_UDP_BATCHES
// A datagram that send_to would refuse as a caller's mistake.
bool malformed(const MC_Udp_Datagram& d) { return !d.to || (!d.head && d.head_len > 0) || (!d.data && d.data_len > 0); }

// Largest sum of one segmented send: the UDP payload limit of IPv4 (IPv4
// peers are reached from IPv6 sockets too).
constexpr u32 MAX_SEGMENTED_BYTES = 65507;
// Longest datagram handed to a vector send; longer ones go alone, where
// send_to refuses them before the system is asked.
constexpr u64 MAX_VECTOR_DATAGRAM = 65535;

bool same_target(const sockaddr_storage* a, const sockaddr_storage* b) {
    if (a == b) return true;
    if (a->ss_family != b->ss_family) return false;
    if (a->ss_family == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in*>(b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a->ss_family == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
        return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
               memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(x->sin6_addr)) == 0;
    }
    return false;
}
#endif

}  // namespace

int MC_Udp_Socket::send_batch(const MC_Udp_Datagram* d, u32 count, u32* sent) {
    u32 ignored = 0;
    if (!sent) sent = &ignored;
    *sent = 0;
    if (fd_ == MC_INVALID_FD || (!d && count > 0)) return -1;
    IMC_Net_Fault_Seam* seam = mc_net_fault_seam();
    if (!MC_UDP_BATCHES || count < 2 || (seam && !seam->allows_batches(this))) return send_each(d, count, sent);
    return send_batched(d, count, sent);
}

int MC_Udp_Socket::send_each(const MC_Udp_Datagram* d, u32 count, u32* sent) {
    for (u32 i = 0; i < count; ++i) {
        const MC_Udp_Datagram& x = d[i];
        const int r = send_to(x.to, x.head, x.head_len, x.data, x.data_len);
        if (r < 0) return -1;
        // send_to watches for room itself; an empty datagram's 0 means it went.
        if (r == 0 && static_cast<u64>(x.head_len) + x.data_len > 0) return 0;
        ++*sent;
    }
    return 0;
}

int MC_Udp_Socket::recv_batch(MC_Udp_Received* slots, u32 count) {
    if (fd_ == MC_INVALID_FD || (!slots && count > 0)) return -1;
    for (u32 i = 0; i < count; ++i) {
        if (!slots[i].buffer && slots[i].capacity > 0) return -1;
        slots[i].length = 0;
        memset(&slots[i].from, 0, sizeof(slots[i].from));
    }
    if (failure_pending_) return -1;
    if (count == 0) return 0;
    IMC_Net_Fault_Seam* seam = mc_net_fault_seam();
    if (!MC_UDP_BATCHES || (seam && !seam->allows_batches(this))) return recv_each(slots, count);
    return recv_batched(slots, count);
}

int MC_Udp_Socket::recv_each(MC_Udp_Received* slots, u32 count) {
    u32 got = 0;
    while (got < count) {
        MC_Udp_Received& s = slots[got];
        const int n = recv_from(s.buffer, s.capacity, &s.from);
        if (n == 0) break;
        if (n < 0) {
            if (got == 0) return -1;
            failure_pending_ = true;  // told by the next read
            break;
        }
        s.length = static_cast<u32>(n);
        ++got;
    }
    return static_cast<int>(got);
}

void MC_Udp_Socket::trace_too_large(const sockaddr_storage* source, u32 capacity) {
    char ip[MC_IP_TEXT_SIZE];
    u16 port = 0;
    mc_address_text(source, ip, sizeof(ip), &port);
    MC_TRACE(1, get_obj_key(),
             "udp datagram from " << MC_Text_Stream::IPAddress(ip) << ":" << static_cast<u32>(port) << " larger than "
                                  << capacity << " bytes dropped");
}

void MC_Udp_Socket::raise_once() {
    if (raise_posted_) return;
    raise_posted_ = raise_readable() == 0;
}

#if MC_UDP_BATCHES

u32 MC_Udp_Socket::segment_run(const MC_Udp_Datagram* d, u32 i, u32 count) const {
    const MC_Udp_Datagram& first = d[i];
    if (!segmenting_ || malformed(first) || first.head_len > 0 || first.data_len == 0) return 0;
    const u32 segment = first.data_len;
    u32 total = segment;
    u32 j = i + 1;
    while (j < count && j - i < mc_udp::MAX_BATCH) {
        const MC_Udp_Datagram& x = d[j];
        if (malformed(x) || x.head_len > 0 || x.data_len == 0 || x.data_len > segment ||
            total + x.data_len > MAX_SEGMENTED_BYTES || !same_target(x.to, first.to))
            break;
        total += x.data_len;
        ++j;
        if (x.data_len < segment) break;  // only the last may be shorter
    }
    return j - i;
}

void MC_Udp_Socket::stop_segmenting(int error) {
    segmenting_ = false;
    MC_TRACE(
        1, get_obj_key(),
        "udp segmentation offload refused: " << mc_udp::error_name(error) << " (" << error << "), sending without it");
}

int MC_Udp_Socket::send_batched(const MC_Udp_Datagram* d, u32 count, u32* sent) {
    IMC_Net_Fault_Seam* seam = mc_net_fault_seam();
    // One datagram on its own, as send_to sends it: 1 went, 0 full, -1 failed.
    auto one = [&](u32 k) {
        const MC_Udp_Datagram& x = d[k];
        if (malformed(x)) return -1;
        const int r = real_send_to(x.to, x.head, x.head_len, x.data, x.data_len);
        if (r < 0) return -1;
        if (r == 0 && static_cast<u64>(x.head_len) + x.data_len > 0) {
            if (!seam || seam->on_watch_write(this)) arm_write();
            return 0;
        }
        ++*sent;
        return 1;
    };
    // The socket itself failed (not the batch's way of sending): fail as
    // send_to would, since each datagram alone would meet the same error.
    auto failed = [&](int error) {
        MC_TRACE(1, get_obj_key(), "send failed: " << mc_udp::error_name(error) << " (" << error << ")");
        return -1;
    };
    auto system_call = [&](const mc_udp::Out_Datagram* out, u32 n, u32 segment) {
        int e = 0;
        if (seam && seam->on_send_batch(this, n, segment > 0, &e)) return mc_udp::classify_send_error(e);
        return segment > 0 ? mc_udp::send_segmented(fd_, out, n, segment) : mc_udp::send_vector(fd_, out, n);
    };

    mc_udp::Out_Datagram out[mc_udp::MAX_BATCH];
    sockaddr_storage targets[mc_udp::MAX_BATCH];
    u32 i = 0;
    while (i < count) {
        const u32 run = segment_run(d, i, count);
        if (run >= 2) {
            socklen_t len = 0;
            if (!mc_target_address(family_, d[i].to, &targets[0], &len)) {
                // Unreachable from this socket: each is dropped as send_to drops it.
                for (u32 k = i; k < i + run; ++k) one(k);
                i += run;
                continue;
            }
            for (u32 k = 0; k < run; ++k) out[k] = {&targets[0], len, nullptr, 0, d[i + k].data, d[i + k].data_len};
            const mc_udp::Send_Result r = system_call(out, run, d[i].data_len);
            if (r.kind == mc_udp::Send_Kind::SENT) {
                *sent += run;
                i += run;
                continue;
            }
            if (r.kind == mc_udp::Send_Kind::FULL) {
                if (!seam || seam->on_watch_write(this)) arm_write();
                return 0;
            }
            if (mc_udp::is_segmentation_refused(r.error)) {
                stop_segmenting(r.error);
            } else if (r.kind == mc_udp::Send_Kind::FAILED) {
                return failed(r.error);
            }
            // Each on its own now, and each learns what the system says of it.
            for (u32 k = i; k < i + run; ++k) {
                const int went = one(k);
                if (went <= 0) return went;
            }
            i += run;
            continue;
        }
        // A vector of what can go by the vector: up to the next segmented run.
        u32 n = 0;
        while (i + n < count && n < mc_udp::MAX_BATCH) {
            const MC_Udp_Datagram& x = d[i + n];
            if (malformed(x) || static_cast<u64>(x.head_len) + x.data_len > MAX_VECTOR_DATAGRAM) break;
            if (n > 0 && segment_run(d, i + n, count) >= 2) break;
            socklen_t len = 0;
            if (!mc_target_address(family_, x.to, &targets[n], &len)) break;
            out[n] = {&targets[n], len, x.head, x.head_len, x.data, x.data_len};
            ++n;
        }
        if (n >= 2) {
            const mc_udp::Send_Result r = system_call(out, n, 0);
            if (r.kind == mc_udp::Send_Kind::SENT) {
                // Fewer than n: the next one met an error; it goes alone below.
                *sent += static_cast<u32>(r.length);
                i += static_cast<u32>(r.length);
                if (static_cast<u32>(r.length) == n) continue;
            } else if (r.kind == mc_udp::Send_Kind::FULL) {
                if (!seam || seam->on_watch_write(this)) arm_write();
                return 0;
            } else if (r.kind == mc_udp::Send_Kind::FAILED) {
                return failed(r.error);
            }
        }
        const int went = one(i);
        if (went <= 0) return went;
        ++i;
    }
    return 0;
}

int MC_Udp_Socket::fill_coalesced() {
    for (int skips = 0; skips < MAX_SKIPS_PER_RECV; ++skips) {
        u32 segment = 0;
        const mc_udp::Recv_Result r =
            mc_udp::receive_coalesced(fd_, coalesced_, COALESCED_ROOM, &coalesced_from_, &segment);
        switch (r.kind) {
        case mc_udp::Recv_Kind::DATAGRAM:
            mc_unmap_v4(&coalesced_from_);
            coalesced_next_ = 0;
            coalesced_end_ = static_cast<u32>(r.length);
            coalesced_segment_ = segment;
            return 1;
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
            trace_too_large(&coalesced_from_, COALESCED_ROOM);
            break;
        case mc_udp::Recv_Kind::EMPTY:
            break;
        }
    }
    return 0;
}

u32 MC_Udp_Socket::take_coalesced(MC_Udp_Received* slots, u32 count) {
    u32 got = 0;
    while (got < count && coalesced_next_ < coalesced_end_) {
        const u32 length = std::min(coalesced_segment_, coalesced_end_ - coalesced_next_);
        const u8* datagram = coalesced_ + coalesced_next_;
        coalesced_next_ += length;
        MC_Udp_Received& s = slots[got];
        if (length > s.capacity) {
            trace_too_large(&coalesced_from_, s.capacity);
            continue;
        }
        memcpy(s.buffer, datagram, length);
        s.length = length;
        memcpy(&s.from, &coalesced_from_, sizeof(s.from));
        ++got;
    }
    return got;
}

int MC_Udp_Socket::recv_batched(MC_Udp_Received* slots, u32 count) {
    if (failure_pending_) return -1;
    if (!coalescing_tried_) {
        coalescing_tried_ = true;
        // The buffer first: with coalescing on, nothing smaller can take a train.
        coalesced_ = new (std::nothrow) u8[COALESCED_ROOM];
        const int e = coalesced_ ? mc_udp::enable_coalescing(fd_) : 0;
        coalescing_ = coalesced_ && e == 0;
        if (!coalescing_ && e != 0)
            MC_TRACE(2, get_obj_key(),
                     "udp receive coalescing unavailable: " << mc_udp::error_name(e) << " (" << e << ")");
    }
    u32 got = take_coalesced(slots, count);
    int skips = 0;
    while (got < count && skips < MAX_SKIPS_PER_RECV) {
        if (coalescing_) {
            const int r = fill_coalesced();
            if (r == 0) break;
            if (r < 0) {
                if (got == 0) return -1;
                failure_pending_ = true;
                break;
            }
            const u32 taken = take_coalesced(slots + got, count - got);
            // A datagram (or train) of which nothing fit is read past as
            // recv_from reads past one, and a flood of them is bounded alike.
            if (taken == 0) ++skips;
            got += taken;
            continue;
        }
        mc_udp::In_Slot in[mc_udp::MAX_BATCH];
        const u32 want = std::min(count - got, mc_udp::MAX_BATCH);
        for (u32 k = 0; k < want; ++k) {
            MC_Udp_Received& s = slots[got + k];
            in[k].buffer = s.buffer;
            in[k].room = s.capacity > static_cast<u32>(INT_MAX) ? static_cast<size_t>(INT_MAX) : s.capacity;
        }
        const mc_udp::Recv_Result r = mc_udp::receive_vector(fd_, in, want);
        if (r.kind == mc_udp::Recv_Kind::DATAGRAM) {
            const u32 start = got;
            for (u32 k = 0; k < static_cast<u32>(r.length); ++k) {
                if (in[k].kind != mc_udp::Recv_Kind::DATAGRAM) {
                    if (in[k].kind == mc_udp::Recv_Kind::TOO_LARGE)
                        trace_too_large(&in[k].source, slots[start + k].capacity);
                    ++skips;
                    continue;
                }
                MC_Udp_Received& s = slots[got];
                // Behind a skipped one: move it up, so that slots fill from the
                // first; a smaller slot there cannot take it (slots may differ).
                if (start + k != got) {
                    if (static_cast<u32>(in[k].length) > s.capacity) {
                        trace_too_large(&in[k].source, s.capacity);
                        ++skips;
                        continue;
                    }
                    memcpy(s.buffer, in[k].buffer, static_cast<size_t>(in[k].length));
                }
                s.length = static_cast<u32>(in[k].length);
                memcpy(&s.from, &in[k].source, sizeof(s.from));
                mc_unmap_v4(&s.from);
                ++got;
            }
            if (static_cast<u32>(r.length) < want) break;  // the queue ran dry
            continue;
        }
        if (r.kind == mc_udp::Recv_Kind::NOTHING_NOW) break;
        if (r.kind == mc_udp::Recv_Kind::FAILED) {
            MC_TRACE(1, get_obj_key(), "recv failed: " << mc_udp::error_name(r.error) << " (" << r.error << ")");
            if (got == 0) return -1;
            failure_pending_ = true;
            break;
        }
        MC_TRACE(2, get_obj_key(),
                 "recv skipped a network report: " << mc_udp::error_name(r.error) << " (" << r.error << ")");
        ++skips;
    }
    // A train that found no slot: the poller may not report the socket again
    // for it, so ask for another on_read.
    if (coalesced_next_ < coalesced_end_) raise_once();
    return static_cast<int>(got);
}

#else

int MC_Udp_Socket::send_batched(const MC_Udp_Datagram* d, u32 count, u32* sent) { return send_each(d, count, sent); }
int MC_Udp_Socket::recv_batched(MC_Udp_Received* slots, u32 count) { return recv_each(slots, count); }

#endif
