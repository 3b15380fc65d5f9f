// A plain UDP socket for the tests' fake peers and servers, on every
// platform: bound on open, waited on with a timeout, closed by its destructor.
// It goes around the network library on purpose: the peer must not share the
// code under test.
#pragma once

#include <cerrno>
#include <cstring>

#include <vazerir/mc_net_platform.h>
#include <vazerir/mc_net_util.h>

namespace test_support {

// The length of the address structure for its family.
inline int address_length(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6)) : static_cast<int>(sizeof(sockaddr_in));
}

class Udp_Peer {
public:
    Udp_Peer() = default;
    // Opens and binds to ip ("127.0.0.1", "::1") and port (0: any).
    explicit Udp_Peer(const char* ip, u16 port = 0) { open(ip, port); }
    ~Udp_Peer() {
        close();
        if (started_) mc_net_cleanup();
    }
    Udp_Peer(const Udp_Peer&) = delete;
    Udp_Peer& operator=(const Udp_Peer&) = delete;

    bool open(const char* ip, u16 port = 0) {
        close();
        bind_error_ = 0;
        if (!started_) started_ = mc_net_startup() == 0;
        sockaddr_storage a;
        if (!started_ || mc::ip2sockaddr(ip, port, &a) != 0) return false;
        fd_ = mc_open_udp_socket(a.ss_family, true);
        if (fd_ == MC_INVALID_FD) return false;
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), address_length(a)) != 0) {
            bind_error_ = mc_net_error();
            close();
            return false;
        }
        sockaddr_storage bound;
        std::memset(&bound, 0, sizeof bound);
        socklen_t len = sizeof bound;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
        mc::sockaddr2ip(&bound, nullptr, 0, &port_);
        mc::ip2sockaddr(ip, port_, &address_);
        return true;
    }

    // After an open that failed: the bind failed because the address was in use.
    bool address_was_in_use() const {
#if defined(_WIN32)
        return bind_error_ == WSAEADDRINUSE;
#else
        return bind_error_ == EADDRINUSE;
#endif
    }

    void close() {
        if (fd_ != MC_INVALID_FD) mc_close_fd(fd_);
        fd_ = MC_INVALID_FD;
        port_ = 0;
    }

    bool ok() const { return fd_ != MC_INVALID_FD; }
    u16 port() const { return port_; }
    mc_fd_t fd() const { return fd_; }
    // The bound address, as a sender would name it.
    const sockaddr_storage& address() const { return address_; }

    // True when the whole datagram was handed to the system.
    bool send_to(const void* data, size_t size, const sockaddr_storage& to) {
        if (fd_ == MC_INVALID_FD) return false;
        const auto n = ::sendto(fd_, static_cast<const char*>(data), static_cast<int>(size), 0,
                                reinterpret_cast<const sockaddr*>(&to), address_length(to));
        return n >= 0 && static_cast<size_t>(n) == size;
    }

    // Waits up to timeout_ms for a datagram. > 0: its length, source in
    // *from (zero-filled beyond the address); 0: none came; < 0: an error.
    int receive(void* buf, size_t capacity, sockaddr_storage* from, int timeout_ms) {
        if (fd_ == MC_INVALID_FD) return -1;
        if (!wait_readable(timeout_ms)) return 0;
        sockaddr_storage src;
        std::memset(&src, 0, sizeof src);
        socklen_t len = sizeof src;
        const auto n = ::recvfrom(fd_, static_cast<char*>(buf), static_cast<int>(capacity), 0,
                                  reinterpret_cast<sockaddr*>(&src), &len);
        if (n < 0) return mc_net_error_is_retry(mc_net_error()) ? 0 : -1;
        if (from) *from = src;
        return static_cast<int>(n);
    }

    bool wait_readable(int timeout_ms) { return mc_wait_readable(fd_, timeout_ms) > 0; }

private:
    mc_fd_t fd_ = MC_INVALID_FD;
    u16 port_ = 0;
    sockaddr_storage address_{};
    bool started_ = false;  // the socket layer, kept started for the peer's whole life
    int bind_error_ = 0;    // of the latest open; 0 when its bind did not fail
};

}  // namespace test_support
