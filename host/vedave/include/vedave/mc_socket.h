// The network library: a non-blocking UDP socket attached to an engine's poller.
#pragma once

#include <vazerir/mc_base.h>
#include <vazerir/mc_net_platform.h>

#if defined(MC_VEDAVE_BUILD)
#define MC_VEDAVE_API MC_EXPORT_DECL
#else
#define MC_VEDAVE_API MC_IMPORT_DECL
#endif

class MC_Server_Engine;
class IMC_Socket;

// Callbacks of a socket, made on the thread of the engine the socket was
// created on. Slot order: destructor, on_event_a, on_event_b, on_event_c,
// on_read, on_write.
class MC_VEDAVE_API MC_Socket_Event_Handler {
public:
    virtual ~MC_Socket_Event_Handler();
    // Reserved; this library never calls them.
    virtual int on_event_a(void* arg);
    virtual int on_event_b(void* arg1, void* arg2);
    virtual int on_event_c(void* arg1, void* arg2);
    // Datagrams are waiting: read them with recv_from until it returns 0.
    // Level-triggered: while any stays unread, the call comes again.
    virtual int on_read(IMC_Socket* socket) = 0;
    // A send_to that returned 0 may now proceed. Only called after such a send.
    virtual int on_write(IMC_Socket* socket) = 0;
};

// Winsock option numbers that set_option/get_option accept (level 0xFFFF).
enum : int {
    MC_SOL_SOCKET = 0xFFFF,
    MC_SO_SNDBUF = 0x1001,
    MC_SO_RCVBUF = 0x1002,
    MC_SO_MAX_MSG_SIZE = 0x2003,
};

// One datagram of send_batch: head (may be null, 0) then data, to *to, as
// send_to sends them.
struct MC_Udp_Datagram {
    const sockaddr_storage* to;
    const u8* head;
    u32 head_len;
    const u8* data;
    u32 data_len;
};

// One slot of recv_batch: the caller's buffer, and what arrived in it.
struct MC_Udp_Received {
    u8* buffer;             // in: where the datagram goes
    u32 capacity;           // in: its size
    u32 length;             // out: the datagram's length (> 0)
    sockaddr_storage from;  // out: its source, zero-filled beyond the address
};

// The socket object. All operations are called on the engine's loop thread
// (or while no thread runs that engine's loop).
class MC_VEDAVE_API IMC_Socket {
public:
    // Closes the socket and gives the object back; the pointer is dead after it.
    // Safe inside the socket's own callback.
    virtual void release() = 0;
    virtual void set_event_handler(MC_Socket_Event_Handler* handler) = 0;
    // Binds to ip ("" or null: the family's any-address) and *port (0: the
    // system picks). On success *port holds the bound port. 0 = bound.
    virtual int bind(const char* ip, u16* port) = 0;
    // > 0: length of one datagram, source in *from (zero-filled beyond the
    // address); 0: nothing waiting; < 0: the socket itself failed. Datagrams
    // larger than capacity are dropped, never handed out cut. Errors that a
    // datagram socket reports for the network (ICMP unreachable and the like)
    // and EINTR are not failures.
    virtual int recv_from(u8* buffer, u32 capacity, sockaddr_storage* from) = 0;
    // Sends head (may be null, 0) followed by data as one datagram, without
    // copying them together. > 0: bytes handed to the system; 0: the system
    // takes nothing now (on_write follows when it can); < 0: the socket failed.
    // A datagram that the network refuses for its destination (unreachable,
    // refused, too large) is lost as UDP loses it: it counts as sent, is
    // traced at level 1, and does not fail the socket.
    virtual int send_to(const sockaddr_storage* to, const u8* head, u32 head_len, const u8* data, u32 data_len) = 0;
    // Winsock numbers (level MC_SOL_SOCKET) are mapped to this system; other
    // levels are passed to setsockopt/getsockopt as they are. 0 on success.
    virtual int set_option(int level, int name, const void* value, u32 length) = 0;
    virtual int get_option(int level, int name, void* value, u32* length) = 0;
    // Bound address as IP text (buffer of 128 bytes) and port.
    virtual int get_local_address(char* ip, u16* port) = 0;
    // Step 1 makes the descriptor non-blocking and close-on-exec (and
    // dual-stack for IPv6); step 2 attaches it to the engine's poller.
    virtual int prepare_step_1() = 0;
    virtual int prepare_step_2() = 0;

    // Batches: the calls above for many datagrams at once, with the same
    // rules for each datagram. Where the system can, runs to one destination
    // of one size (the last may be shorter) go out as one segmented send, and
    // datagrams come in by the vector, coalesced by the system where it can;
    // elsewhere (and while a fault seam that keeps batches off is installed)
    // they go one call per datagram.
    //
    // Sends d[0..count) in order. *sent: how many went (as send_to counts
    // them). 0 when all went, or when the system took nothing more now
    // (*sent < count: on_write follows, as after a send_to that returned 0);
    // < 0: the socket failed at d[*sent].
    virtual int send_batch(const MC_Udp_Datagram* d, u32 count, u32* sent) = 0;
    // Reads up to count datagrams, one into each slot, in the order they
    // came. > 0: slots filled (from the first); 0: nothing waiting; < 0: the
    // socket failed. A datagram larger than its slot is dropped, as recv_from
    // drops it. Datagrams the system handed over at once but that found no
    // slot wait for the next call, and on_read comes again for them.
    virtual int recv_batch(MC_Udp_Received* slots, u32 count) = 0;

protected:
    virtual ~IMC_Socket();
};

// kind: 2 (datagram; others are refused); reserved: 0; engine: the engine whose
// thread receives the callbacks; family: AF_INET or AF_INET6; flags: 1;
// mode: in/out byte, 4 asks the library to keep the system's buffer sizes
// (it stays non-zero, telling the caller not to size them). Null on failure.
extern "C" MC_VEDAVE_API IMC_Socket* mcnet_create_socket(int kind, int reserved, MC_Server_Engine* engine, int family,
                                                         int flags, u8* mode);
