/// @file
/// @brief Process-wide settings of the MSP UDP transport library.
///
/// The payload algorithms that IMSPUDPSocket::send_data() and
/// IMSPUDPUserSink::get_encrypt_alg() name, and the aes_cbc_iv setting that
/// every AES-256-CBC payload uses. docs/configuration.md lists every setting
/// of the library, this one included.
#pragma once

#include "mspudp_export.h"

/// @brief Payload algorithms (the alg argument of IMSPUDPSocket::send_data()
/// and the result of IMSPUDPUserSink::get_encrypt_alg()).
///
/// A null key sends data unencrypted, whatever the algorithm. The packet does
/// not say which algorithm it carries: both ends agree per conference.
enum : unsigned char {
    /// 32-byte key; the IV is the aes_cbc_iv setting (mcmsp_set_aes_cbc_iv()).
    ENCRYPT_ALG_AES_256_CBC = 0,
    /// 32-byte key, 12-byte IV, 16-byte tag.
    ENCRYPT_ALG_AES_256_GCM = 1,
};

#ifdef __cplusplus
extern "C" {
#endif

/// @brief Sets aes_cbc_iv, the 16-byte initialisation vector of every
/// AES-256-CBC payload.
///
/// The value is given as 16 printable ASCII characters (0x20 to 0x7E) and
/// nothing else. Both peers must use the same value. Call it before the first
/// socket is created; when it is not called, the environment variable
/// ZOR_CONF_AES_CBC_IV is read once, at the first CBC operation. The first
/// value that takes effect stays for the life of the process. There is no
/// built-in value: without one, CBC encryption and decryption fail and
/// nothing is sent or delivered ("encrypt_user_data aes_cbc_iv is not
/// configured." or "decrypt_user_data aes_cbc_iv is not configured.",
/// level 1).
///
/// A call made after a first CBC operation found no value (the environment
/// variable missing or malformed) still takes effect, for the CBC operations
/// that start after it.
///
/// Any thread; the call takes a short lock of its own and no lock of a
/// socket. The text is copied; the value is never traced, printed or written
/// anywhere.
///
/// @param iv_text the IV as a terminated text of exactly 16 characters in
///                0x20..0x7E; may be null (refused).
/// @return 0 when the value is in effect (also when the same value already
///         was); -1 when it is null or malformed, or a different value is
///         already in effect.
MSP_API int mcmsp_set_aes_cbc_iv(const char* iv_text);

#ifdef __cplusplus
}
#endif
