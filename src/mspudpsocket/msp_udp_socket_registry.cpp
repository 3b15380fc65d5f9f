// Users and tags (caller threads), and the user notifications (business thread).
#include <cstring>
#include <new>

#include <vazerir/mc_safe.h>
#include <vazerir/mc_trace.h>

#include "mspudpsocket/msp_udp_socket.h"

namespace {
// Clearing the whole field first means a null text leaves an empty string. At most size minus one
// characters are copied, so the last byte stays zero and longer text is cut off.
void copy_text(char (&field)[MSP_TEXT_SIZE], const char* text) {
    mc::memset_s(field, sizeof(field), 0, sizeof(field));
    if (text != nullptr) mc::strncpy_s(field, sizeof(field), text, sizeof(field) - 1);
}
}  // namespace

u16 MSPUDPSocket::attach_user(IMSPUDPUserSink* sink, u32 conf_id, u32 node_id, u32 site_num, u32 user_context,
                              const char* remote_addr, u16 remote_port, const char* remote_nat_ip) {
    const MC_Ref<MSPUDPSocket> hold = MC_Ref<MSPUDPSocket>::share(this);
    u16 tag = 0;
    (void)attach_user_checked(sink, conf_id, node_id, site_num, user_context, remote_addr, remote_port, remote_nat_ip,
                              true, &tag);
    return tag;
}

MSPUDPAttachResult MSPUDPSocket::attach_user_checked(IMSPUDPUserSink* sink, u32 conf_id, u32 node_id, u32 site_num,
                                                     u32 user_context, const char* remote_addr, u16 remote_port,
                                                     const char* remote_nat_ip, bool replace_known, u16* tag_out) {
    MSP_CALL_POINT(this, ATTACH_USER);
    *tag_out = 0;
    MC_Auto_Lock lock(user_lock);
    if (registry_closed) return MSPUDPAttachResult::CLOSED;
    auto known = user_index.find({conf_id, node_id});
    if (known != user_index.end()) {
        if (!replace_known) return MSPUDPAttachResult::KNOWN;
        // Re-attach: the tag and its binding stay; only the callbacks change.
        MSPUDPUser& u = user_map[known->second];
        if (u.sink != sink && u.sink != nullptr && callback_owner != nullptr) callback_owner->sink_released(u.sink);
        u.sink = sink;
        u.user_context = user_context;
        u.site_num = site_num;
        *tag_out = known->second;
        return MSPUDPAttachResult::REPLACED;
    }

    u16 tag = 0;
    for (u32 collisions = 0; collisions < 65535; ++collisions) {
        u16 candidate = static_cast<u16>(last_local_tag + 1);
        if (candidate == 0) candidate = 1;
        last_local_tag = candidate;
        if (user_map.find(candidate) == user_map.end()) {
            tag = candidate;
            break;
        }
    }
    if (tag == 0) return MSPUDPAttachResult::FULL;

    MSPUDPUser user;
    std::memset(&user, 0, sizeof(user));
    user.conf_id = conf_id;
    user.node_id = node_id;
    user.site_num = site_num;
    user.user_context = user_context;
    user.sink = sink;
    user.local_tag = tag;
    copy_text(user.remote_addr, remote_addr);
    user.remote_port = remote_port;
    copy_text(user.remote_nat_ip, remote_nat_ip);

    MC_TRACE(2, get_obj_key(),
             "attach_user local_tag=" << tag << ", conf_id=" << conf_id << ", node_id=" << node_id
                                      << ", site_num=" << site_num << ", remote_addr=" << remote_addr << ":"
                                      << remote_port << ", remote_nat_ip=" << remote_nat_ip);
    try {
        user_map.emplace(tag, user);
        try {
            user_index.emplace(std::make_pair(conf_id, node_id), tag);
        } catch (const std::bad_alloc&) {
            user_map.erase(tag);
            return MSPUDPAttachResult::NO_MEMORY;
        }
    } catch (const std::bad_alloc&) {
        return MSPUDPAttachResult::NO_MEMORY;
    }
    attached_tags.insert(tag);
    if (tag_counters.make(tag)) tag_counters.find_business(tag)->reset_business();
    // Posted under the lock, so the net thread sees registry changes in order.
    post_to_self(MSP_MSG_BIND_USER, tag_param(tag));
    *tag_out = tag;
    return MSPUDPAttachResult::ATTACHED;
}

std::map<u16, MSPUDPUser>::iterator MSPUDPSocket::forget_user(std::map<u16, MSPUDPUser>::iterator it) {
    const MSPUDPUser& u = it->second;
    user_index.erase({u.conf_id, u.node_id});
    attached_tags.erase(it->first);
    IMSPUDPUserSink* sink = u.sink;
    auto next = user_map.erase(it);
    // Last: the owner may free the sink, which the record pointed to.
    if (sink != nullptr && callback_owner != nullptr) callback_owner->sink_released(sink);
    return next;
}

void MSPUDPSocket::detach_user(u16 local_tag) {
    const MC_Ref<MSPUDPSocket> hold = MC_Ref<MSPUDPSocket>::share(this);
    (void)remove_user(local_tag);
}

bool MSPUDPSocket::remove_user(u16 local_tag) {
    MSP_CALL_POINT(this, DETACH_USER);
    MC_Auto_Lock lock(user_lock);
    auto it = user_map.find(local_tag);
    const bool found = it != user_map.end();
    if (!found) {
        MC_TRACE(2, get_obj_key(), "detach_user local_tag=" << local_tag);
    } else {
        const MSPUDPUser& u = it->second;
        MC_TRACE(2, get_obj_key(),
                 "detach_user local_tag=" << local_tag << ", conf_id=" << u.conf_id << ", node_id=" << u.node_id
                                          << ", site_num=" << u.site_num);
        forget_user(it);
    }
    post_to_self(MSP_MSG_REMOVE_BINDING, tag_param(local_tag));
    return found;
}

void MSPUDPSocket::detach_user2(u32 conf_id, u32 node_id) {
    const MC_Ref<MSPUDPSocket> hold = MC_Ref<MSPUDPSocket>::share(this);
    (void)remove_user2(conf_id, node_id);
}

bool MSPUDPSocket::remove_user2(u32 conf_id, u32 node_id) {
    MSP_CALL_POINT(this, DETACH_USER2);
    MC_Auto_Lock lock(user_lock);
    auto known = user_index.find({conf_id, node_id});
    if (known == user_index.end()) return false;
    u16 tag = known->second;
    auto it = user_map.find(tag);
    if (it != user_map.end()) {
        MC_TRACE(2, get_obj_key(),
                 "detach_user2 local_tag=" << tag << ", conf_id=" << conf_id << ", node_id=" << node_id
                                           << ", site_num=" << it->second.site_num);
        forget_user(it);
    } else {
        user_index.erase(known);
    }
    post_to_self(MSP_MSG_REMOVE_BINDING, tag_param(tag));
    return true;
}

void MSPUDPSocket::detach_conf(u32 conf_id) {
    const MC_Ref<MSPUDPSocket> hold = MC_Ref<MSPUDPSocket>::share(this);
    (void)remove_conf(conf_id);
}

u32 MSPUDPSocket::remove_conf(u32 conf_id) {
    MSP_CALL_POINT(this, DETACH_CONF);
    MC_TRACE(2, get_obj_key(), "detach_conf conf_id=" << conf_id);
    MC_Auto_Lock lock(user_lock);
    u32 removed = 0;
    for (auto it = user_map.begin(); it != user_map.end();) {
        const MSPUDPUser& u = it->second;
        if (u.conf_id != conf_id) {
            ++it;
            continue;
        }
        MC_TRACE(2, get_obj_key(),
                 "detach_conf local_tag=" << it->first << ", conf_id=" << conf_id << ", node_id=" << u.node_id
                                          << ", site_num=" << u.site_num);
        post_to_self(MSP_MSG_REMOVE_BINDING, tag_param(it->first));
        it = forget_user(it);
        ++removed;
    }
    return removed;
}

void MSPUDPSocket::set_callback_owner(IMSPUDPCallbackOwner* owner) {
    MC_Auto_Lock lock(user_lock);
    callback_owner = owner;
}

void MSPUDPSocket::release_callbacks() {
    MC_Auto_Lock lock(user_lock);
    registry_closed = true;
    for (auto it = user_map.begin(); it != user_map.end();) it = forget_user(it);
    user_index.clear();
    IMSPUDPSocketListener* old = listener;
    listener = nullptr;
    listening.store(false);
    listener_generation.fetch_add(1);
    if (old != nullptr && callback_owner != nullptr) callback_owner->listener_released(old);
}

// Until this runs, data for a detached tag can still pass the net thread; on_deliver_data then
// finds no user and discards it.
void MSPUDPSocket::on_remove_binding(u16 tag) {
    MSP_DCHECK_NET_THREAD();
    binding_map.erase(tag);
}

// The user is looked up again by tag, as it may have been detached while the message waited. The
// iterator is not touched after the callback, so the sink may detach the user from inside it.
void MSPUDPSocket::on_user_bound_msg(u16 tag) {
    MSP_DCHECK_BUSINESS_THREAD();
    MC_Auto_Lock lock(user_lock);
    auto it = user_map.find(tag);
    if (it == user_map.end() || it->second.sink == nullptr) return;
    it->second.sink->on_user_bound(tag, it->second.site_num);
}

// Concerns the whole socket, so just the first user in the map is told, with zero for tag and site
// number.
void MSPUDPSocket::on_socket_error_msg() {
    MSP_DCHECK_BUSINESS_THREAD();
    MC_Auto_Lock lock(user_lock);
    auto it = user_map.begin();
    if (it == user_map.end() || it->second.sink == nullptr) return;
    it->second.sink->on_user_error(0, 0, 0);
}

// Passes 1 as the last argument, where a socket error passes 0. The user stays registered until it
// is detached.
void MSPUDPSocket::on_user_timeout_msg(u16 tag) {
    MSP_DCHECK_BUSINESS_THREAD();
    MC_Auto_Lock lock(user_lock);
    auto it = user_map.find(tag);
    if (it == user_map.end() || it->second.sink == nullptr) return;
    it->second.sink->on_user_error(tag, it->second.site_num, 1);
}
