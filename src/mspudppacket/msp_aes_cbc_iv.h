// The aes_cbc_iv setting: the one initialisation vector of every CBC payload.
#pragma once

#include <vazerir/mc_base.h>

constexpr u32 MSP_AES_CBC_IV_SIZE = 16;

// Copies the configured IV to out; false when none is configured (the
// environment variable, read once, is missing or malformed). Any thread.
bool msp_aes_cbc_iv(u8 out[MSP_AES_CBC_IV_SIZE]);

// What setting the value did: taken (or the same value was in effect), a
// text that is no IV, or a different value in effect already. Any thread.
enum class MSPAesCbcIvResult : u8 { SET, MALFORMED, DIFFERENT };
MSPAesCbcIvResult msp_set_aes_cbc_iv(const char* iv_text);
