/*
 * Scripts what socket calls return and records what they were asked. The test's thread fills
 * counters and queues, and the on_ hooks, run from inside the library's socket calls, use them up
 * under the same mutex. For bind, receive, send and option calls, a hook that returns true has
 * answered through *result, while false lets the real call go ahead; on_create instead returns
 * false to refuse the socket. A receive looks first at scripted results, then at the flood, then
 * at fed datagrams, and only then goes to the system.
 */
#include "net_fault_script.h"

#include <cerrno>
#include <cstring>
#include <new>

// The members' in-class initialisers have run before this body, so a hook called straight after
// the install finds an empty script.
Net_Fault_Script::Net_Fault_Script() { mcnet_set_fault_seam(this); }

Net_Fault_Script::~Net_Fault_Script() { mcnet_set_fault_seam(nullptr); }

void Net_Fault_Script::fail_next_create(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_creates_ += n;
}

void Net_Fault_Script::fail_next_binds(int n, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_binds_ += n;
    // Counts add up but there is only one error: fail_next_binds(2, A) followed by
    // fail_next_binds(1, B) fails three binds, all with B.
    fail_binds_error_ = error;
}

void Net_Fault_Script::fail_next_recv(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    recv_results_.push_back(result);
}

void Net_Fault_Script::recv_returns_zero_next(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < n; ++i) recv_results_.push_back(0);
}

void Net_Fault_Script::fail_next_sends(int n, int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < n; ++i) send_results_.push_back(result);
}

// Zeros share one queue with the failures, so the order of scripting holds across both:
// fail_next_sends(1) then sends_return_zero(2) gives -1, 0, 0.
void Net_Fault_Script::sends_return_zero(int n) { fail_next_sends(n, 0); }

int Net_Fault_Script::feed(IMC_Socket* socket, const void* bytes, size_t length, const sockaddr_storage& from) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const u8* p = static_cast<const u8*>(bytes);
        fed_.push_back(Fed_Datagram{socket, std::vector<u8>(p, p + length), from});
    }
    // The datagram is queued first so that the read this triggers finds it. The lock is already
    // released, because on_recv_from takes the same non-recursive mutex. If raising fails, the
    // datagram stays queued for a later read or until the socket's release.
    return mcnet_raise_readable(socket);
}

void Net_Fault_Script::flood(IMC_Socket* socket, const void* bytes, size_t length, const sockaddr_storage& from,
                             u64 count) {
    std::lock_guard<std::mutex> lock(mutex_);
    const u8* p = static_cast<const u8*>(bytes);
    // There is a single flood slot, so a new flood replaces the one before, even one for another
    // socket.
    flood_ = Fed_Datagram{socket, std::vector<u8>(p, p + length), from};
    flood_left_ = count;
}

u64 Net_Fault_Script::flood_left() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flood_left_;
}

void Net_Fault_Script::stop_flood() {
    std::lock_guard<std::mutex> lock(mutex_);
    flood_left_ = 0;
}

void Net_Fault_Script::feed_at_next_bind(const void* bytes, size_t length, const sockaddr_storage& from) {
    std::lock_guard<std::mutex> lock(mutex_);
    const u8* p = static_cast<const u8*>(bytes);
    at_next_bind_.push_back(Fed_Datagram{nullptr, std::vector<u8>(p, p + length), from});
}

void Net_Fault_Script::watch_writable(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    watch_writable_ = on;
}

IMC_Socket* Net_Fault_Script::last_socket() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_socket_;
}

void Net_Fault_Script::forget_history() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
    bind_ports_.clear();
    option_sets_.clear();
    last_socket_ = nullptr;
    created_ = released_ = binds_ = recvs_ = sends_ = 0;
}

int Net_Fault_Script::created_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
}

int Net_Fault_Script::released_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_;
}

int Net_Fault_Script::bind_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return binds_;
}

int Net_Fault_Script::recv_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recvs_;
}

int Net_Fault_Script::send_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sends_;
}

std::vector<Net_Fault_Script::Sent_Datagram> Net_Fault_Script::sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the test can walk it while engine threads go on
    // sending.
    return sent_;
}

std::vector<u16> Net_Fault_Script::bind_ports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bind_ports_;
}

std::vector<Net_Fault_Script::Option_Set> Net_Fault_Script::option_sets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return option_sets_;
}

// The seam's side runs inside the library, which lets no exception out: a
// failed allocation here only loses the record, never the call.

bool Net_Fault_Script::on_create(IMC_Socket* socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused creation is not counted in created_ and leaves last_socket_ as it was.
    if (fail_creates_ > 0) {
        --fail_creates_;
        return false;
    }
    last_socket_ = socket;
    ++created_;
    return true;
}

bool Net_Fault_Script::on_bind(IMC_Socket* socket, const char*, u16* port, int* result) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++binds_;
    try {
        // Recorded before the outcome is decided, so binds that the script fails are listed too,
        // with the port as requested.
        bind_ports_.push_back(*port);
    } catch (const std::bad_alloc&) {
    }
    if (fail_binds_ == 0) {
        // Should the system's bind fail, the release discards them.
        for (Fed_Datagram& d : at_next_bind_) {
            d.socket = socket;
            try {
                fed_.push_back(std::move(d));
            } catch (const std::bad_alloc&) {
            }
        }
        at_next_bind_.clear();
        return false;
    }
    --fail_binds_;
    *result = -1;
    if (fail_binds_error_ != 0) {
#if defined(_WIN32)
        ::WSASetLastError(fail_binds_error_);
#else
        // errno belongs to the calling thread, so it has to be set here, inside the bind call, and
        // not when the failure is scripted.
        errno = fail_binds_error_;
#endif
    }
    return true;
}

bool Net_Fault_Script::on_recv_from(IMC_Socket* socket, u8* buffer, u32 capacity, sockaddr_storage* from, int* result) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++recvs_;
    // Scripted results go to whichever socket reads next and leave buffer and from untouched. A
    // scripted 0 also ends the call here, so fed datagrams wait for a later read.
    if (!recv_results_.empty()) {
        *result = recv_results_.front();
        recv_results_.pop_front();
        return true;
    }
    // A flood datagram larger than capacity is passed over without lowering the count, and the
    // read falls through to the fed queue.
    if (flood_left_ > 0 && flood_.socket == socket && flood_.bytes.size() <= capacity) {
        --flood_left_;
        memcpy(buffer, flood_.bytes.data(), flood_.bytes.size());
        if (from) *from = flood_.from;
        *result = static_cast<int>(flood_.bytes.size());
        return true;
    }
    for (auto it = fed_.begin(); it != fed_.end();) {
        if (it->socket != socket) {
            ++it;
            continue;
        }
        // Moved out before the erase destroys the element. With 0, 2000 and 100 bytes queued and a
        // capacity of 1500, one call drops the first two and returns 100.
        Fed_Datagram d = std::move(*it);
        it = fed_.erase(it);
        // Like the system: a datagram that does not fit is dropped, and an
        // empty one is skipped.
        if (d.bytes.empty() || d.bytes.size() > capacity) continue;
        memcpy(buffer, d.bytes.data(), d.bytes.size());
        if (from) *from = d.from;
        *result = static_cast<int>(d.bytes.size());
        return true;
    }
    return false;
}

bool Net_Fault_Script::on_send_to(IMC_Socket* socket, const sockaddr_storage* to, const u8* head, u32 head_len,
                                  const u8* data, u32 data_len, int* result) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sends_;
    bool scripted = !send_results_.empty();
    int value = 0;
    // Taken off the queue outside the try block, so a failed allocation while recording cannot
    // change what the caller gets.
    if (scripted) {
        value = send_results_.front();
        send_results_.pop_front();
    }
    try {
        // A swallowed send is recorded as unscripted with result 0, although its caller is told
        // the full length.
        Sent_Datagram d{socket, *to, {}, scripted, value, flood_left_};
        d.bytes.reserve(static_cast<size_t>(head_len) + data_len);
        if (head_len) d.bytes.insert(d.bytes.end(), head, head + head_len);
        if (data_len) d.bytes.insert(d.bytes.end(), data, data + data_len);
        sent_.push_back(std::move(d));
    } catch (const std::bad_alloc&) {
    }
    if (scripted) {
        *result = value;
        return true;
    }
    // Reached only when no scripted result was left, so scripted failures still show while
    // swallowing is on. A 20-byte head with 100 bytes of data reports 120.
    if (swallow_sends_) {
        // Counted as sent without reaching the network.
        *result = static_cast<int>(head_len + data_len);
        return true;
    }
    return false;
}

bool Net_Fault_Script::on_set_option(IMC_Socket* socket, int level, int name, const void* value, u32 length, int*) {
    std::lock_guard<std::mutex> lock(mutex_);
    int v = 0;
    if (length == sizeof(int)) memcpy(&v, value, sizeof(int));
    try {
        option_sets_.push_back(Option_Set{socket, level, name, v, length});
    } catch (const std::bad_alloc&) {
    }
    return false;
}

bool Net_Fault_Script::on_watch_write(IMC_Socket*) {
    std::lock_guard<std::mutex> lock(mutex_);
    return watch_writable_;
}

void Net_Fault_Script::swallow_sends(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    swallow_sends_ = on;
}

void Net_Fault_Script::on_release(IMC_Socket* socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++released_;
    // The flood and the fed datagrams are matched by socket address alone, so they must go now: a
    // later socket allocated at the same address would otherwise receive them.
    if (flood_.socket == socket) flood_left_ = 0;
    for (auto it = fed_.begin(); it != fed_.end();) {
        if (it->socket == socket)
            it = fed_.erase(it);
        else
            ++it;
    }
}
