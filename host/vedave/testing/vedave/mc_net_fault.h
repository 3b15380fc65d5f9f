// Fault seam: lets a test decide what bind, recv_from and send_to return, and
// feed datagrams, so that every error path above the network is deterministic.
// Not installed: only the library's own sources, the tests and the fuzz
// targets see this header. The library has the seam only when built with
// ZOR_NET_FAULT_SEAM (MC_NET_FAULT_SEAM defined), as the test and fuzz builds
// are; there the cost is one load per call. Built without it, nothing can
// install a seam, and the hooks compile away.
#pragma once

#include <vedave/mc_socket.h>

#if defined(MC_NET_FAULT_SEAM)
#define MC_NET_FAULT_SEAM_API MC_VEDAVE_API
#else
// Declared for the library's hooks alone; defined and exported nowhere.
#define MC_NET_FAULT_SEAM_API
#endif

class MC_NET_FAULT_SEAM_API IMC_Net_Fault_Seam {
public:
    virtual ~IMC_Net_Fault_Seam();
    // A socket was created (or creation is asked for: return false to make
    // mcnet_create_socket fail).
    virtual bool on_create(IMC_Socket* socket);
    // Each returns true to replace the real call, with the result in *result.
    virtual bool on_bind(IMC_Socket* socket, const char* ip, u16* port, int* result);
    virtual bool on_recv_from(IMC_Socket* socket, u8* buffer, u32 capacity, sockaddr_storage* from, int* result);
    virtual bool on_send_to(IMC_Socket* socket, const sockaddr_storage* to, const u8* head, u32 head_len,
                            const u8* data, u32 data_len, int* result);
    // Each set_option, before the system is asked: true replaces the call,
    // with the result in *result.
    virtual bool on_set_option(IMC_Socket* socket, int level, int name, const void* value, u32 length, int* result);
    // A send_to returned 0 and the socket is about to watch for writability:
    // false keeps it from watching, so no on_write follows that send.
    virtual bool on_watch_write(IMC_Socket* socket);
    // send_batch and recv_batch: false (the default) makes them go one
    // send_to / recv_from per datagram, so that every datagram passes the
    // hooks above. True lets them batch as without a seam; on_send_batch
    // then sees each system call of a batch instead.
    virtual bool allows_batches(IMC_Socket* socket);
    // A batch of count datagrams is about to go in one system call, as one
    // segmented send or as a vector: true makes that call fail with the
    // system's error *error (what the batch does then is what it does for
    // that error from the system).
    virtual bool on_send_batch(IMC_Socket* socket, u32 count, bool segmented, int* error);
    // The socket is being released.
    virtual void on_release(IMC_Socket* socket);
};

#if defined(MC_NET_FAULT_SEAM)
// Installs the seam for every socket (null removes it). Install it before the
// sockets it is meant for exist, and remove it after they are gone.
extern "C" MC_VEDAVE_API void mcnet_set_fault_seam(IMC_Net_Fault_Seam* seam);
// Makes the socket's handler hear on_read on its engine's thread soon, as if a
// datagram had arrived (used after feeding datagrams through the seam).
extern "C" MC_VEDAVE_API int mcnet_raise_readable(IMC_Socket* socket);
#endif
