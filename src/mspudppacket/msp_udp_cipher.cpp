// Payload in and out of a packet: plain, AES-256-CBC or AES-256-GCM.
//
// Layouts behind the header, for n bytes of data:
//   no key           n plain bytes
//   CBC, n % 16 == 0  n bytes of ciphertext                                  ENCRYPTED
//   CBC, otherwise   n + p bytes of ciphertext (data and p zero bytes), p   ENCRYPTED PADDING
//   GCM              n bytes of ciphertext, 16-byte tag, 16                 ENCRYPTED PADDING
// Both modes go through EVP, on contexts each thread keeps while the key is
// the same (msp_kept_cipher.h): a call sets only its IV. Keys and IVs are
// never traced.
#include <openssl/evp.h>

#include <cstring>

#include <vazerir/mc_trace.h>

#include "mspudppacket/msp_aes_cbc_iv.h"
#include "mspudppacket/msp_kept_cipher.h"
#include "mspudppacket/msp_udp_packet.h"

namespace {

constexpr int AES_BLOCK = 16;
constexpr int GCM_TAG = 16;
constexpr u8 GCM_TRAILER = 16;

enum class Cbc_Result { OK, KEY_SETUP_FAILED, CIPHER_FAILED };

// AES-256-CBC over len bytes (a multiple of 16) in place, without padding,
// from a fresh copy of iv: the same bytes as the classic AES_cbc_encrypt.
Cbc_Result aes_cbc(u8* data, int len, const u8* key, const u8* iv, bool encrypt) {
    MSPCipherContext c(encrypt ? MSPCipherMode::CBC_ENCRYPT : MSPCipherMode::CBC_DECRYPT, key);
    if (c.ctx() == nullptr) return Cbc_Result::KEY_SETUP_FAILED;
    if (EVP_CipherInit_ex(c.ctx(), nullptr, nullptr, nullptr, iv, encrypt ? 1 : 0) != 1) {
        c.discard();
        return Cbc_Result::KEY_SETUP_FAILED;
    }
    int out_len = 0;
    int final_len = 0;
    if (EVP_CipherUpdate(c.ctx(), data, &out_len, data, len) != 1 || out_len != len ||
        EVP_CipherFinal_ex(c.ctx(), data + out_len, &final_len) != 1 || final_len != 0) {
        c.discard();
        return Cbc_Result::CIPHER_FAILED;
    }
    return Cbc_Result::OK;
}

}  // namespace

bool MC_AES_gcm(const u8* in, int in_len, u8* out, u8* tag, const u8* key, const u8* iv, bool encrypt) {
    if (iv == nullptr || key == nullptr || in == nullptr || out == nullptr || tag == nullptr || in_len <= 0)
        return false;
    MSPCipherContext c(encrypt ? MSPCipherMode::GCM_ENCRYPT : MSPCipherMode::GCM_DECRYPT, key);
    EVP_CIPHER_CTX* ctx = c.ctx();
    if (ctx == nullptr) return false;
    // A call that fails in OpenSSL leaves the context in a state of its own:
    // the next call keys a fresh one. A failed tag check does not: the next
    // IV starts the context over, so that forged packets cost no new key
    // schedule each.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, encrypt ? 1 : 0) != 1) {
        c.discard();
        return false;
    }
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, in_len) != 1) {
        c.discard();
        return false;
    }
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, GCM_TAG, tag) != 1) {
        std::memset(out, 0, static_cast<size_t>(written));
        c.discard();
        return false;
    }
    int final_len = 0;
    if (EVP_CipherFinal_ex(ctx, out + written, &final_len) <= 0) {
        // A failed tag check must not leave unauthenticated plaintext behind.
        std::memset(out, 0, static_cast<size_t>(written) + static_cast<size_t>(final_len > 0 ? final_len : 0));
        return false;
    }
    if (encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, GCM_TAG, tag) != 1) {
        c.discard();
        return false;
    }
    return true;
}

bool MSPUDPPacket::encrypt_user_data(const u8* data, u16 len, u8 alg, const u8* iv, const u8* key) {
    if (buffer == nullptr || buffer_size == 0) return false;
    const u16 h = header_length();
    if (len > MSP_MAX_PACKET_BYTES - h) {
        MC_TRACE(0, get_obj_key(), "udp data len is too long.");
        return false;
    }
    if (len > 0 && data == nullptr) return false;
    u8* payload = buffer + h;
    if (len > 0) std::memcpy(payload, data, len);
    if (key == nullptr) {
        set_data_len(len);
        return true;
    }

    if (alg == ENCRYPT_ALG_AES_256_CBC) {
        u8 cbc_iv[MSP_AES_CBC_IV_SIZE];
        if (!msp_aes_cbc_iv(cbc_iv)) {
            MC_TRACE(1, get_obj_key(), "encrypt_user_data aes_cbc_iv is not configured.");
            return false;
        }
        const u16 p = (len % AES_BLOCK) == 0 ? 0 : static_cast<u16>(AES_BLOCK - len % AES_BLOCK);
        // The plaintext is the data followed by p zero bytes.
        std::memset(payload + len, 0, p);
        Cbc_Result r = aes_cbc(payload, len + p, key, cbc_iv, true);
        std::memset(cbc_iv, 0, sizeof(cbc_iv));
        if (r == Cbc_Result::KEY_SETUP_FAILED) {
            MC_TRACE_TEXT(2, "AES_set_encrypt_key failed!");
            return false;
        }
        if (r != Cbc_Result::OK) {
            MC_TRACE(1, get_obj_key(), "encrypt_user_data AES-256-CBC failed. alg=" << alg);
            return false;
        }
        buffer[0] |= FLAG_ENCRYPTED;
        if (p == 0) {
            set_data_len(len);
        } else {
            set_data_len(static_cast<u16>(len + p + 1));
            buffer[0] |= FLAG_PADDING;
            payload[len + p] = static_cast<u8>(p);
        }
        return true;
    }

    if (alg == ENCRYPT_ALG_AES_256_GCM) {
        if (iv == nullptr) return false;
        if (!MC_AES_gcm(payload, len, payload, payload + len, key, iv, true)) {
            MC_TRACE(1, get_obj_key(), "encrypt_user_data MC_AES_gcm failed. alg=" << alg);
            return false;
        }
        set_data_len(static_cast<u16>(len + GCM_TAG + 1));
        buffer[0] |= FLAG_PADDING;
        payload[len + GCM_TAG] = GCM_TRAILER;
        buffer[0] |= FLAG_ENCRYPTED;
        return true;
    }

    MC_TRACE(2, get_obj_key(), "encrypt_user_data Invalid encryptAlgs alg=" << alg);
    return false;
}

bool MSPUDPPacket::decrypt_user_data(u8** data_out, u16* len_out, u8 alg, const u8* iv, const u8* key) {
    if (data_out != nullptr) *data_out = nullptr;
    if (len_out != nullptr) *len_out = 0;
    if (data_out == nullptr || len_out == nullptr) return false;
    if (buffer == nullptr || buffer_size == 0) return false;
    const u16 h = header_length();
    // data_length beyond the buffer would make the payload reach past it.
    if (buffer_size <= h || data_length < h || data_length > buffer_size) return false;
    const u32 m = data_length - h;
    if (!is_valid()) return false;
    u8* payload = buffer + h;

    if ((buffer[0] & FLAG_ENCRYPTED) == 0) {
        *data_out = payload;
        *len_out = static_cast<u16>(m);
        return true;
    }
    if (key == nullptr) return false;

    if (alg == ENCRYPT_ALG_AES_256_GCM) {
        if (iv == nullptr) return false;
        if ((buffer[0] & FLAG_PADDING) == 0) {
            MC_TRACE(1, get_obj_key(),
                     "MC_AES_gcm padding is false. user_data_len=" << static_cast<int>(m)
                                                                   << ", data_length=" << data_length);
            return false;
        }
        if (m == 0) return false;
        const u32 t = payload[m - 1];
        if (m < t + 1) return false;
        // A sender always writes 16 here; any other trailer would put the tag
        // somewhere else, so it is refused before anything is read.
        if (t != GCM_TRAILER) return false;
        const u32 c = m - 1 - t;
        // An empty ciphertext fails in MC_AES_gcm like any other bad one,
        // and is reported the same way.
        if (!MC_AES_gcm(payload, static_cast<int>(c), payload, payload + c, key, iv, false)) {
            MC_TRACE(1, get_obj_key(),
                     "MC_AES_gcm failed. user_data_len=" << static_cast<int>(c) << ", data_length=" << data_length);
            return false;
        }
        buffer[0] = static_cast<u8>(buffer[0] & ~(FLAG_ENCRYPTED | FLAG_PADDING));
        set_data_len(static_cast<u16>(c));
        *data_out = payload;
        *len_out = static_cast<u16>(c);
        return true;
    }

    if (alg == ENCRYPT_ALG_AES_256_CBC) {
        u32 t = 0;
        u32 c = m;
        if (buffer[0] & FLAG_PADDING) {
            if (m == 0) return false;
            t = payload[m - 1];
            if (m < t + 1) return false;
            c = m - 1;
        }
        // CBC works on whole blocks; a sender always produces them.
        if (c % AES_BLOCK != 0) return false;
        u8 cbc_iv[MSP_AES_CBC_IV_SIZE];
        if (!msp_aes_cbc_iv(cbc_iv)) {
            MC_TRACE(1, get_obj_key(), "decrypt_user_data aes_cbc_iv is not configured.");
            return false;
        }
        Cbc_Result r = c == 0 ? Cbc_Result::OK : aes_cbc(payload, static_cast<int>(c), key, cbc_iv, false);
        std::memset(cbc_iv, 0, sizeof(cbc_iv));
        if (r == Cbc_Result::KEY_SETUP_FAILED) {
            MC_TRACE_TEXT(2, "AES_set_decrypt_key failed!");
            return false;
        }
        if (r != Cbc_Result::OK) return false;
        buffer[0] = static_cast<u8>(buffer[0] & ~(FLAG_ENCRYPTED | FLAG_PADDING));
        set_data_len(static_cast<u16>(c - t));
        *data_out = payload;
        *len_out = static_cast<u16>(c - t);
        return true;
    }

    MC_TRACE(2, get_obj_key(), "Invalid encryptAlgs alg=" << alg);
    return false;
}
