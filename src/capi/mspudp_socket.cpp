// The C interface's sockets: create and destroy, the registry, the send
// path and the local address, each a check of its arguments and a status
// around the socket's own operation.
#include <cstring>
#include <new>

#include <vazerir/mc_net_platform.h>
#include <vazerir/mc_net_util.h>

#include "capi/mspudp_capi.h"

namespace {

// A caller's struct that begins with its size: copied into a zeroed one of
// this version, the fields its size covers, or refused when it is smaller
// than this version's.
template <typename T>
bool read_struct(const T* in, T* out) {
    if (in == nullptr || in->struct_size < sizeof(T)) return false;
    std::memcpy(out, in, sizeof(T));
    return true;
}

bool numeric_ip(const char* text) { return text != nullptr && mc::ipversion(text) != -1; }
bool empty_text(const char* text) { return text == nullptr || text[0] == '\0'; }

// Refused once a destroy has begun; a call already past this finishes on
// the socket, which stays valid while the call holds its handle.
bool closing(const mspudp_socket* s) { return s->destroying.load(std::memory_order_acquire); }

}  // namespace

mspudp_socket::mspudp_socket(mspudp_engine* e) : engine(e), business(e->engine), business_loop(e->engine->loop_id()) {
    set_obj_class("mspudp_socket");
}

mspudp_socket::~mspudp_socket() {
    ending = true;
    if (socket != nullptr) {
        socket->release_callbacks();
        socket->release_reference();
    }
    reclaim();
}

void mspudp_socket::sink_released(IMSPUDPUserSink* sink) { retire(static_cast<MSPCUserSink*>(sink)); }

void mspudp_socket::listener_released(IMSPUDPSocketListener* listener) { retire(static_cast<MSPCListener*>(listener)); }

void mspudp_socket::retire(MSPCAdapter* a) {
    if (ending || MC_Server_Engine::running_loop_id() != business_loop) {
        delete a;
        return;
    }
    bool post = false;
    {
        MC_Auto_Lock lock(retired_lock);
        a->next_retired = retired;
        retired = a;
        post = !reclaim_posted;
        reclaim_posted = true;
    }
    // Runs after the callback in progress. Should the engine refuse it (no
    // memory), freeing the adapter is never safe: the handle keeps itself,
    // and what it holds, for the rest of the process instead.
    if (post && business->post_message(this, MSPC_MSG_RECLAIM, nullptr) != 0) add_reference();
}

void mspudp_socket::reclaim() {
    MSPCAdapter* list = nullptr;
    {
        MC_Auto_Lock lock(retired_lock);
        list = retired;
        retired = nullptr;
        reclaim_posted = false;
    }
    while (list != nullptr) {
        MSPCAdapter* next = list->next_retired;
        delete list;
        list = next;
    }
}

void mspudp_socket::on_post_message(u32 message, void*) {
    if (message == MSPC_MSG_RECLAIM) reclaim();
}

void mspudp_socket::on_message_dropped(u32 message, void*) {
    // The engine is being destroyed: its loop runs no callback any more.
    if (message == MSPC_MSG_RECLAIM) reclaim();
}

extern "C" MSP_API int MSPUDP_CALL mspudp_socket_create(const mspudp_socket_config* config, mspudp_socket** out) {
    mspudp_socket_config c;
    if (out == nullptr || !read_struct(config, &c) || c.engine == nullptr) return MSPUDP_ERR_INVALID;
    if (!empty_text(c.local_ip) && !numeric_ip(c.local_ip)) return MSPUDP_ERR_INVALID;
    mspudp_engine* e = c.engine;
    mspudp_socket* h = new (std::nothrow) mspudp_socket(e);
    if (h == nullptr) return MSPUDP_ERR_NO_MEMORY;
    {
        MC_Auto_Lock lock(e->lock);
        if (e->closing) {
            h->release_reference();
            return MSPUDP_ERR_CLOSED;
        }
        ++e->sockets;
    }
    e->add_reference();
    MSPUDPSocket* s = MSPUDPSocket::create(c.name, e->engine, c.local_ip, c.local_port);
    if (s == nullptr) {
        {
            MC_Auto_Lock lock(e->lock);
            --e->sockets;
        }
        e->release_reference();
        h->release_reference();
        return MSPUDP_ERR_SYSTEM;
    }
    s->set_callback_owner(h);
    // The handle's own reference: the socket's destroy gives back the creator's.
    s->add_reference();
    h->socket = s;
    *out = h;
    return MSPUDP_OK;
}

extern "C" MSP_API int MSPUDP_CALL mspudp_socket_destroy(mspudp_socket* socket) {
    if (socket == nullptr) return MSPUDP_ERR_INVALID;
    if (socket->destroying.exchange(true, std::memory_order_acq_rel)) return MSPUDP_ERR_CLOSED;
    MC_Ref<mspudp_socket> hold = MC_Ref<mspudp_socket>::share(socket);
    // Lets every sink and the listener go (through retire) and waits for a
    // callback in progress on another thread.
    socket->socket->destroy();
    mspudp_engine* e = socket->engine;
    socket->engine = nullptr;
    {
        MC_Auto_Lock lock(e->lock);
        --e->sockets;
    }
    e->release_reference();
    // The caller's reference; a reclaim message still queued holds one more.
    socket->release_reference();
    return MSPUDP_OK;
}

extern "C" MSP_API int MSPUDP_CALL mspudp_socket_reset_local_ip(mspudp_socket* socket, const char* new_ip) {
    if (socket == nullptr || !numeric_ip(new_ip)) return MSPUDP_ERR_INVALID;
    MC_Ref<mspudp_socket> hold = MC_Ref<mspudp_socket>::share(socket);
    if (closing(socket)) return MSPUDP_ERR_CLOSED;
    socket->socket->reset_local_ip(new_ip);
    return MSPUDP_OK;
}

extern "C" MSP_API int MSPUDP_CALL mspudp_socket_attach_user(mspudp_socket* socket, const mspudp_user_config* config,
                                                             const mspudp_user_callbacks* callbacks,
                                                             uint16_t* tag_out) {
    mspudp_user_config c;
    if (socket == nullptr || tag_out == nullptr || !read_struct(config, &c)) return MSPUDP_ERR_INVALID;
    if (!numeric_ip(c.server_ip) || c.server_port == 0) return MSPUDP_ERR_INVALID;
    if (!empty_text(c.nat_ip) && mc::ipversion(c.nat_ip) != AF_INET) return MSPUDP_ERR_INVALID;
    mspudp_user_callbacks cb;
    if (callbacks != nullptr && (!read_struct(callbacks, &cb) || (cb.get_key != nullptr && cb.get_alg == nullptr)))
        return MSPUDP_ERR_INVALID;
    MC_Ref<mspudp_socket> hold = MC_Ref<mspudp_socket>::share(socket);
    if (closing(socket)) return MSPUDP_ERR_CLOSED;
    MSPCUserSink* sink = nullptr;
    if (callbacks != nullptr) {
        sink = new (std::nothrow) MSPCUserSink(cb);
        if (sink == nullptr) return MSPUDP_ERR_NO_MEMORY;
    }
    u16 tag = 0;
    const MSPUDPAttachResult r = socket->socket->attach_user_checked(
        sink, c.conf_id, c.node_id, c.site_num, c.user_context, c.server_ip, c.server_port, c.nat_ip, false, &tag);
    if (r != MSPUDPAttachResult::ATTACHED) {
        // Never handed to the socket.
        delete sink;
        // CLOSED: a destroy on another thread began after the check above.
        return r == MSPUDPAttachResult::KNOWN    ? MSPUDP_ERR_EXISTS
               : r == MSPUDPAttachResult::FULL   ? MSPUDP_ERR_FULL
               : r == MSPUDPAttachResult::CLOSED ? MSPUDP_ERR_CLOSED
                                                 : MSPUDP_ERR_NO_MEMORY;
    }
    *tag_out = tag;
    return MSPUDP_OK;
}

extern "C" MSP_API int MSPUDP_CALL mspudp_socket_detach_user(mspudp_socket* socket, uint16_t local_tag) {
    if (socket == nullptr) return MSPUDP_ERR_INVALID;
    MC_Ref<mspudp_socket> hold = MC_Ref<mspudp_socket>::share(socket);
    if (closing(socket)) return MSPUDP_ERR_CLOSED;
    return socket->socket->remove_user(local_tag) ? MSPUDP_OK : MSPUDP_ERR_NOT_FOUND;
}

extern "C" MSP_API int MSPUDP_CALL mspudp_socket_detach_user2(mspudp_socket* socket, uint32_t conf_id,
                                                              uint32_t node_id) {
    if (socket == nullptr) return MSPUDP_ERR_INVALID;
    MC_Ref<mspudp_socket> hold = MC_Ref<mspudp_socket>::share(socket);
    if (closing(socket)) return MSPUDP_ERR_CLOSED;
    return socket->socket->remove_user2(conf_id, node_id) ? MSPUDP_OK : MSPUDP_ERR_NOT_FOUND;
}

extern "C" MSP_API int MSPUDP_CALL mspudp_socket_detach_conf(mspudp_socket* socket, uint32_t conf_id) {
    if (socket == nullptr) return MSPUDP_ERR_INVALID;
    MC_Ref<mspudp_socket> hold = MC_Ref<mspudp_socket>::share(socket);
    if (closing(socket)) return MSPUDP_ERR_CLOSED;
    return socket->socket->remove_conf(conf_id) > 0 ? MSPUDP_OK : MSPUDP_ERR_NOT_FOUND;
}

extern "C" MSP_API int MSPUDP_CALL mspudp_socket_send(mspudp_socket* socket, uint16_t tag, uint8_t channel_id,
                                                      uint8_t data_type, const uint8_t* data, uint16_t len, int alg,
                                                      const uint8_t* iv, const uint8_t* key) {
    if (socket == nullptr) return MSPUDP_ERR_INVALID;
    MC_Ref<mspudp_socket> hold = MC_Ref<mspudp_socket>::share(socket);
    if (closing(socket)) return MSPUDP_ERR_CLOSED;
    // An algorithm that does not fit a byte is unknown, not the one its low byte names.
    const u8 a = alg >= 0 && alg <= 0xFE ? static_cast<u8>(alg) : 0xFF;
    switch (socket->socket->submit_data(tag, channel_id, data_type, data, len, a, iv, key, true)) {
    case MSPUDPSendResult::POSTED:
        return MSPUDP_OK;
    case MSPUDPSendResult::INVALID:
        return MSPUDP_ERR_INVALID;
    case MSPUDPSendResult::UNKNOWN_TAG:
        return MSPUDP_ERR_NOT_FOUND;
    case MSPUDPSendResult::NO_MEMORY:
        return MSPUDP_ERR_NO_MEMORY;
    case MSPUDPSendResult::CIPHER:
        return MSPUDP_ERR_CIPHER;
    default:
        return MSPUDP_ERR_CLOSED;
    }
}
