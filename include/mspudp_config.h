// Process-wide settings of the MSP UDP transport library.
#pragma once

#include "mspudp_export.h"

// Payload algorithms (the alg argument of send_data and of
// IMSPUDPUserSink::get_encrypt_alg). A null key sends data unencrypted.
enum : unsigned char {
    ENCRYPT_ALG_AES_256_CBC = 0,  // 32-byte key; the IV is the aes_cbc_iv setting
    ENCRYPT_ALG_AES_256_GCM = 1,  // 32-byte key, 12-byte IV, 16-byte tag
};

#ifdef __cplusplus
extern "C" {
#endif

// Sets aes_cbc_iv, the 16-byte initialisation vector of every AES-256-CBC
// payload, given as 16 printable ASCII characters (0x20 to 0x7E). Both peers
// must use the same value. Call it before the first socket is created; when it
// is not called, the environment variable ZOR_CONF_AES_CBC_IV is read once, at
// the first CBC operation. The first value that takes effect stays for the
// life of the process. There is no built-in value: without one, CBC
// encryption and decryption fail and nothing is sent or delivered.
// Returns 0 when the value is in effect; -1 when it is malformed or a
// different value is already in effect.
MSP_API int mcmsp_set_aes_cbc_iv(const char* iv_text);

#ifdef __cplusplus
}
#endif
