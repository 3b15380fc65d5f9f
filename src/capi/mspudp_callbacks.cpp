// The adapters that turn the socket's sink and listener calls into the
// caller's C callbacks. Each copies what it needs before the call and uses
// nothing of itself after it.
#include "capi/mspudp_capi.h"

void MSPCUserSink::on_user_data(u16 local_tag, u32 site_num, u32 user_context, u8 channel_id, u8 data_type,
                                const u8* data, u32 data_len) {
    if (cb_.on_data != nullptr)
        cb_.on_data(cb_.user_data, local_tag, site_num, user_context, channel_id, data_type, data, data_len);
}

void MSPCUserSink::on_user_bound(u16 local_tag, u32 site_num) {
    if (cb_.on_bound != nullptr) cb_.on_bound(cb_.user_data, local_tag, site_num);
}

void MSPCUserSink::on_user_error(u16 local_tag, u32 site_num, u32 reason) {
    if (cb_.on_error != nullptr) cb_.on_error(cb_.user_data, local_tag, site_num, reason);
}

const u8* MSPCUserSink::get_encrypt_key(u32 conf_id) {
    return cb_.get_key != nullptr ? cb_.get_key(cb_.user_data, conf_id) : nullptr;
}

u8 MSPCUserSink::get_encrypt_alg(u32 conf_id) {
    // Attach refuses get_key without get_alg, so no key meets this default.
    if (cb_.get_alg == nullptr) return 0xFF;
    const int alg = cb_.get_alg(cb_.user_data, conf_id);
    // A value that does not fit is unknown, not the algorithm its low byte names.
    return alg >= 0 && alg <= 0xFE ? static_cast<u8>(alg) : 0xFF;
}

const u8* MSPCUserSink::get_encrypt_iv(u32 conf_id) {
    return cb_.get_iv != nullptr ? cb_.get_iv(cb_.user_data, conf_id) : nullptr;
}

void MSPCListener::on_port_opened(const char* local_ip, u16 local_port) {
    if (cb_.on_port_opened != nullptr) cb_.on_port_opened(cb_.user_data, local_ip, local_port);
}

void MSPCListener::on_port_failed(const char* local_ip, u16 local_port, int error, const char* error_text) {
    if (cb_.on_port_failed != nullptr) cb_.on_port_failed(cb_.user_data, local_ip, local_port, error, error_text);
}

void MSPCListener::on_port_closed(u32 reason) {
    if (cb_.on_port_closed != nullptr) cb_.on_port_closed(cb_.user_data, reason);
}

void MSPCListener::on_user_binding(u16 local_tag, u32 site_num, u32 state) {
    if (cb_.on_user_binding != nullptr) cb_.on_user_binding(cb_.user_data, local_tag, site_num, state);
}

void MSPCListener::on_decrypt_failures(u16 local_tag, u32 site_num, u32 count) {
    if (cb_.on_decrypt_failures != nullptr) cb_.on_decrypt_failures(cb_.user_data, local_tag, site_num, count);
}
