// A scripted network fault seam for tests: decides what the next binds,
// receives and sends return, feeds datagrams with a made-up source, and keeps
// a copy of every datagram sent.
#pragma once

#include <vazerir/mc_net_platform.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include <vedave/mc_net_fault.h>
#include <vedave/mc_socket.h>

// Installs itself in its constructor and removes itself in its destructor, so
// create it before the sockets it is meant for and let it go after them.
// Scripted results apply to the next calls of any socket, in the order they
// were scripted. Threads: the socket calls come on engine threads, the
// scripting and the queries on the test's thread; every member is guarded by
// mutex_.
class Net_Fault_Script : public IMC_Net_Fault_Seam {
public:
    struct Sent_Datagram {
        IMC_Socket* socket;
        sockaddr_storage to;
        std::vector<u8> bytes;  // head, then data
        bool scripted;          // the result came from the script, not the system
        int result;             // the scripted result; 0 when the system was asked
        u64 flood_left;         // datagrams of a flood still unread when this went out
    };

    struct Option_Set {
        IMC_Socket* socket;
        int level;
        int name;
        int value;  // the 32-bit value; 0 when the length was not 4
        u32 length;
    };

    Net_Fault_Script();
    ~Net_Fault_Script() override;

    // The next n creations fail (the socket is made, then released).
    void fail_next_create(int n);
    // The next n binds return -1 without touching the system, leaving error
    // (when not 0) as the thread's last socket error, as a failed bind does.
    void fail_next_binds(int n, int error = 0);
    // The next recv_from returns result.
    void fail_next_recv(int result = -1);
    // The next n recv_from calls return 0 ("nothing waiting").
    void recv_returns_zero_next(int n);
    // The next n send_to calls return result without sending.
    void fail_next_sends(int n, int result = -1);
    // The next n send_to calls return 0 ("try later") without sending.
    void sends_return_zero(int n);
    // While on, a send that no script answers is recorded and reported as
    // sent without reaching the network (for made-up server addresses).
    void swallow_sends(bool on);
    // Queues a datagram that socket's recv_from returns (from as its source)
    // before anything the system holds, then raises the socket readable.
    // Returns what mcnet_raise_readable returned (0 = on_read will follow).
    int feed(IMC_Socket* socket, const void* bytes, size_t length, const sockaddr_storage& from);
    // From now on socket's recv_from returns this datagram, count times,
    // before anything fed or held by the system. It does not raise the
    // socket: make the real socket readable (send it one datagram), and it
    // stays readable, as under a real flood, until the flood is over.
    void flood(IMC_Socket* socket, const void* bytes, size_t length, const sockaddr_storage& from, u64 count);
    u64 flood_left() const;
    void stop_flood();
    // Queues a datagram for the socket of the next bind that the script does
    // not fail, and raises nothing: only a read the socket's user makes of
    // its own accord finds it (datagrams already waiting when a port opens).
    void feed_at_next_bind(const void* bytes, size_t length, const sockaddr_storage& from);
    // While off, a send_to that returns 0 watches no writability, so no
    // on_write follows it: only the caller's own retries move its data. On
    // by default.
    void watch_writable(bool on);

    // Forgets every count and record below, as if no socket had been made
    // yet; what is scripted stays. Call it with no socket alive.
    void forget_history();

    IMC_Socket* last_socket() const;  // the latest socket created; it may be gone
    int created_count() const;
    int released_count() const;
    int bind_count() const;
    int recv_count() const;
    int send_count() const;
    // Every send_to, scripted or not, in order.
    std::vector<Sent_Datagram> sent() const;
    // The port each bind was asked for, in order (0: the system picks).
    std::vector<u16> bind_ports() const;
    // Every set_option, in order; each went on to the system.
    std::vector<Option_Set> option_sets() const;

    bool on_create(IMC_Socket* socket) override;
    bool on_bind(IMC_Socket* socket, const char* ip, u16* port, int* result) override;
    bool on_recv_from(IMC_Socket* socket, u8* buffer, u32 capacity, sockaddr_storage* from, int* result) override;
    bool on_send_to(IMC_Socket* socket, const sockaddr_storage* to, const u8* head, u32 head_len, const u8* data,
                    u32 data_len, int* result) override;
    bool on_set_option(IMC_Socket* socket, int level, int name, const void* value, u32 length, int* result) override;
    bool on_watch_write(IMC_Socket* socket) override;
    void on_release(IMC_Socket* socket) override;

    Net_Fault_Script(const Net_Fault_Script&) = delete;
    Net_Fault_Script& operator=(const Net_Fault_Script&) = delete;

private:
    struct Fed_Datagram {
        IMC_Socket* socket;
        std::vector<u8> bytes;
        sockaddr_storage from;
    };

    mutable std::mutex mutex_;
    int fail_creates_ = 0;
    int fail_binds_ = 0;
    int fail_binds_error_ = 0;
    std::deque<int> recv_results_;
    std::deque<int> send_results_;
    std::deque<Fed_Datagram> fed_;
    Fed_Datagram flood_{};
    u64 flood_left_ = 0;
    std::vector<Fed_Datagram> at_next_bind_;  // socket unset until that bind
    std::vector<Sent_Datagram> sent_;
    std::vector<u16> bind_ports_;
    std::vector<Option_Set> option_sets_;
    IMC_Socket* last_socket_ = nullptr;
    int created_ = 0;
    int released_ = 0;
    int binds_ = 0;
    int recvs_ = 0;
    int sends_ = 0;
    bool swallow_sends_ = false;
    bool watch_writable_ = true;
};
