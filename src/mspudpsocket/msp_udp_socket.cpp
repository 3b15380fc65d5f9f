// The socket object: factory, construction, start-up, destroy, shutdown,
// destruction, and the message and timer dispatch.
#include "mspudpsocket/msp_udp_socket.h"

#include <atomic>
#include <new>

#include <vazerir/mc_safe.h>
#include <vazerir/mc_tick.h>
#include <vazerir/mc_trace.h>

#include "mspudppacket/msp_kept_cipher.h"

namespace {
// Sockets constructed and not yet destructed, on any thread: when the last
// goes, no thread keeps key material for them any more.
std::atomic<u32> g_live_sockets{0};
}  // namespace

extern "C" IMSPUDPSocket* mcmsp_create_socket(const char* name, MC_Server_Engine* business_engine, const char* local_ip,
                                              u16 local_port) {
    return MSPUDPSocket::create(name, business_engine, local_ip, local_port);
}

MSPUDPSocket* MSPUDPSocket::create(const char* name, MC_Server_Engine* business_engine, const char* local_ip,
                                   u16 local_port) {
    if (business_engine == nullptr) return nullptr;
    MSPUDPSocket* s = new (std::nothrow) MSPUDPSocket(name, business_engine, local_ip, local_port);
    if (s == nullptr) return nullptr;
    // Without its engine the socket could never open or report anything.
    if (s->init(64) != 0) {
        s->release_reference();
        return nullptr;
    }
    // The timers are scheduled before the loop thread starts, so the loop
    // sees their ids (it reads them without a lock) from its first tick on.
    s->send_timer = s->schedule(s, MSP_SEND_TIMER_MS, nullptr, 0xFFFFFFFF);
    s->check_timer = s->schedule(s, MSP_CHECK_TIMER_MS, nullptr, 0xFFFFFFFF);
    if (s->start() != 0) {
        // The timers hold references on the socket: end them first.
        s->schedule_cancel(s->send_timer);
        s->schedule_cancel(s->check_timer);
        s->stop(0xFFFFFFFF);
        s->release_reference();
        return nullptr;
    }
    s->post_to_self(MSP_MSG_OPEN_SOCKET, nullptr);
    return s;
}

MSPUDPSocket::MSPUDPSocket(const char* name, MC_Server_Engine* business, const char* ip, u16 port)
    : MC_Object(),
      MC_Detached_Server_EngineEx(name != nullptr ? name : ""),
      MC_Socket_Event_Handler(),
      business_engine(business),
      destroyed(false),
      last_local_tag(0),
      business_loop(business->loop_id()),
      rebind_timer(0),
      send_timer(0),
      check_timer(0),
      raw_socket(nullptr),
      port_state(MSPUDPPortState::UNOPENED),
      local_port(port),
      queue_dropped(0),
      delivery_dropped(0),
      delivery_pending(0),
      delivery_pending_bytes(0),
      listener(nullptr),
      listening(false),
      listener_generation(0),
      decrypt_reports_due(false),
      port_open(false),
      bound_port(0),
      last_error(0),
      last_close_reason(0),
      failed_opens_in_row(0) {
    set_obj_class("MSPUDPSocket");
    char key[KEY_SIZE];
    (void)mc::snprintf_s(key, sizeof(key), "msp_%s", name != nullptr ? name : "");  // cut to fit
    set_obj_key(key);
    private_target.set_obj_class("MSPUDPSocket");
    private_target.set_obj_key(key);
    mc::memset_s(local_ip, sizeof(local_ip), 0, sizeof(local_ip));
    mc::memset_s(bound_ip, sizeof(bound_ip), 0, sizeof(bound_ip));
    mc::memset_s(last_error_text, sizeof(last_error_text), 0, sizeof(last_error_text));
    if (ip != nullptr) mc::strncpy_s(local_ip, sizeof(local_ip), ip, sizeof(local_ip) - 1);
    g_live_sockets.fetch_add(1, std::memory_order_relaxed);
}

MSPUDPSocket::~MSPUDPSocket() {
    outgoing.clear();
    MC_TRACE(2, get_obj_key(), "delete...");
    // Every call that encrypted or decrypted for this socket held a reference
    // to it, so none is still running.
    if (g_live_sockets.fetch_sub(1, std::memory_order_acq_rel) == 1) msp_kept_ciphers_forget_all();
}

void MSPUDPSocket::destroy() {
    // The caller's reference goes below; a second destroy racing this one
    // still reads the flag on live memory.
    const MC_Ref<MSPUDPSocket> hold = MC_Ref<MSPUDPSocket>::share(this);
    MSP_CALL_POINT(this, DESTROY);
    {
        // A second destroy (from any thread) returns at once.
        MC_Auto_Lock lock(engine_lock);
        if (destroyed) return;
        destroyed = true;
    }
    MC_TRACE(2, get_obj_key(), "destroy socket.");
    {
        // Waits for a sink call in progress on the business thread; after
        // this no user can be found or registered, so no later message
        // reaches a sink or the listener.
        release_callbacks();
    }
    MSP_CALL_POINT(this, DESTROY_RELEASED);
    {
        MC_Auto_Lock lock(engine_lock);
        business_engine = nullptr;
    }
    post_to_self(MSP_MSG_SHUTDOWN, nullptr);
    // Never blocks: destroy may run inside a sink while the net thread waits
    // for user_lock. Messages already queued, shutdown included, still run.
    stop(0xFFFFFFFF);
    release_reference();
}

void MSPUDPSocket::on_shutdown() {
    MSP_DCHECK_NET_THREAD();
    outgoing.clear();
    binding_map.clear();
    if (send_timer != 0) schedule_cancel(send_timer);
    send_timer = 0;
    if (check_timer != 0) schedule_cancel(check_timer);
    check_timer = 0;
    close_port(MSPUDPPortCloseReason::SHUTDOWN);
    // The name "@#$%" belongs to the host's collector engine, if the host runs one.
    MC_Server_Engine::post_message("@#$%", this, 0xFFFFFFFF, nullptr);
}

namespace {
// The messages the socket posts to its own engine (the net thread).
bool own_message(u32 message) {
    switch (message) {
    case MSP_MSG_SEND_PACKET:
    case MSP_MSG_REMOVE_BINDING:
    case MSP_MSG_SHUTDOWN:
    case MSP_MSG_BIND_USER:
    case MSP_MSG_OPEN_SOCKET:
    case MSP_MSG_RESET_SOCKET:
        return true;
    default:
        return false;
    }
}
}  // namespace

void MSPUDPSocket::on_post_message(u32 message, void* param) {
    // Messages that a caller posted while destroy ran (a reset_local_ip, an
    // attach) find the socket shut down: they are dropped as unrun, so that
    // nothing binds, opens or queues again. Only the own engine's messages
    // look, since port_state belongs to the net thread.
    if (own_message(message)) {
        MSP_DCHECK_NET_THREAD();
        if (port_state == MSPUDPPortState::SHUT_DOWN) {
            on_message_dropped(message, param);
            return;
        }
        if (message != MSP_MSG_SEND_PACKET) send_queued_now();
    }
    switch (message) {
    case MSP_MSG_SEND_PACKET: {
        MSPUDPPacket* packet = static_cast<MSPUDPPacket*>(param);
        if (packet == nullptr) return;
        enqueue_packet(packet->get_tag(), packet);
        packet->release_reference();
        return;
    }
    case MSP_MSG_DELIVER_DATA:
        on_deliver_data(static_cast<MSPUDPPacket*>(param));
        return;
    case MSP_MSG_REMOVE_BINDING:
        on_remove_binding(param_tag(param));
        return;
    case MSP_MSG_SHUTDOWN:
        on_shutdown();
        return;
    case MSP_MSG_BIND_USER:
        // A new user under the tag: its binding counts from here.
        if (MSPUDPTagCounters* t = tag_counters.find(param_tag(param))) t->reset_net();
        udp_binding_request(param_tag(param));
        return;
    case MSP_MSG_USER_BOUND:
        on_user_bound_msg(param_tag(param));
        return;
    case MSP_MSG_OPEN_SOCKET:
        on_open_socket();
        return;
    case MSP_MSG_RESET_SOCKET:
        on_reset_socket();
        return;
    case MSP_MSG_SOCKET_ERROR:
        on_socket_error_msg();
        return;
    case MSP_MSG_USER_TIMEOUT:
        on_user_timeout_msg(param_tag(param));
        return;
    default:
        // The private ids (11 to 15) among them: posted here, they come from
        // someone else, with a parameter the socket does not own.
        return;
    }
}

void MSPUDPSocket::on_private_message(u32 message, void* param) {
    switch (message) {
    case MSP_MSG_LISTENER_EVENT:
        on_listener_event(static_cast<MSPUDPListenerEvent*>(param));
        return;
    case MSP_MSG_DECRYPT_REPORT:
        on_decrypt_report();
        return;
    case MSP_MSG_FLUSH_SENDS:
        MSP_DCHECK_NET_THREAD();
        flush_asked = false;
        on_write(raw_socket);
        return;
    case MSP_MSG_SEND_CONTROL: {
        const uintptr_t v = reinterpret_cast<uintptr_t>(param);
        on_send_control(static_cast<u16>(v), static_cast<u8>(v >> 16));
        return;
    }
    case MSP_MSG_GIVE_BACK:
        MSP_DCHECK_BUSINESS_THREAD();
        give_back_asked = false;
        give_back_handled();
        return;
    default:
        return;
    }
}

void MSPUDPSocket::on_private_message_dropped(u32 message, void* param) {
    if (message == MSP_MSG_LISTENER_EVENT) delete static_cast<MSPUDPListenerEvent*>(param);
    if (message == MSP_MSG_GIVE_BACK) {
        give_back_asked = false;
        give_back_handled();
    }
}

void MSPUDPSocket::on_message_dropped(u32 message, void* param) {
    if (message != MSP_MSG_SEND_PACKET && message != MSP_MSG_DELIVER_DATA) return;
    MSPUDPPacket* packet = static_cast<MSPUDPPacket*>(param);
    if (packet == nullptr) return;
    if (message == MSP_MSG_DELIVER_DATA) delivery_done(packet);
    packet->release_reference();
}

void MSPUDPSocket::on_schedule(u32 timer_id, void*, u32) {
    MSP_DCHECK_NET_THREAD();
    send_queued_now();
    if (timer_id == rebind_timer) {
        on_rebind_tick();
    } else if (timer_id == send_timer) {
        on_write(raw_socket);
    } else if (timer_id == check_timer) {
        udp_binding_check(mc::get_tick_count());
        // Decryption failures held back by the rate limit are told within a
        // check of their second passing, also when no more follow.
        if (decrypt_reports_due.load() && listening.load() && decrypt_reports_due.exchange(false))
            post_private_to_business(MSP_MSG_DECRYPT_REPORT, nullptr);
    }
}

bool MSPUDPSocket::post_to_business(u32 message, void* param) {
    MC_Auto_Lock lock(engine_lock);
    if (business_engine == nullptr) return false;
    return business_engine->post_message(this, message, param) == 0;
}

bool MSPUDPSocket::post_private_to_business(u32 message, void* param) {
    MC_Auto_Lock lock(engine_lock);
    if (business_engine == nullptr) return false;
    return business_engine->post_message(&private_target, message, param) == 0;
}

bool MSPUDPSocket::post_to_self(u32 message, void* param) {
    return MC_Server_Engine::post_message(this, message, param) == 0;
}

bool MSPUDPSocket::post_packet_to_self(MSPUDPPacket* packet) {
    // The message takes over the creator's reference.
    if (post_to_self(MSP_MSG_SEND_PACKET, packet)) return true;
    packet->release_reference();
    return false;
}
