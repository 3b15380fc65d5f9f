// decrypt_user_data on arbitrary packets: any flags, any layout, any length
// the packet may claim, with each algorithm and with or without a key.
//   byte 0: algorithm (CBC, GCM, or an unknown value) and whether a key is given
//   byte 1-2: data_length to claim, or the input's own length
//   rest: the packet's bytes (header first), up to the 1500-byte buffer
// Whatever it returns, the payload it hands out must lie inside the buffer
// and within what the packet claims to hold.
#include <cstdlib>
#include <cstring>

#include <vazerir/mc_object.h>

#include "fuzz_common.h"
#include "mspudppacket/msp_udp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz_setup();
    if (size < 3) return 0;
    const u8 mode = data[0];
    const u8 alg = (mode & 3) == 0 ? ENCRYPT_ALG_AES_256_CBC : (mode & 3) == 1 ? ENCRYPT_ALG_AES_256_GCM : 7;
    const bool with_key = (mode & 4) == 0;
    const bool claim = (mode & 8) != 0;
    const u32 claimed = (static_cast<u32>(data[1]) << 8) | data[2];
    const u8* bytes = data + 3;
    const size_t n = size - 3;

    MC_Ref<MSPUDPPacket> p = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
    if (!p) return 0;
    const size_t copied = n < p->buffer_size ? n : p->buffer_size;
    std::memcpy(p->buffer, bytes, copied);
    p->data_length = claim ? claimed : static_cast<u32>(copied);
    const u32 before = p->data_length;

    u8* out = nullptr;
    u16 out_len = 0;
    const bool ok =
        p->decrypt_user_data(&out, &out_len, alg, with_key ? FUZZ_IV : nullptr, with_key ? FUZZ_KEY : nullptr);
    if (!ok) {
        if (out != nullptr || out_len != 0) abort();
        return 0;
    }
    if (out == nullptr && out_len != 0) abort();
    if (out != nullptr) {
        if (out < p->buffer || out + out_len > p->buffer + p->buffer_size) abort();
        if (out + out_len > p->buffer + before) abort();
        // Touch every byte handed out, so that ASan sees any that is not ours.
        volatile u8 sum = 0;
        for (u16 i = 0; i < out_len; ++i) sum = static_cast<u8>(sum + out[i]);
        (void)sum;
    }
    return 0;
}
