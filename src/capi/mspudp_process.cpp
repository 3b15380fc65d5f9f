// The C interface's process-wide functions: status names, the version, the
// aes_cbc_iv setting and tracing.
#include <vazerir/mc_trace.h>

#include "capi/mspudp_capi.h"
#include "mspudppacket/msp_aes_cbc_iv.h"

// Each result is a string literal with static storage: the caller never frees it and may keep the
// pointer. An unlisted status gets a text too, so the result is never null and can go straight
// into a log line.
extern "C" MSP_API const char* MSPUDP_CALL mspudp_status_text(int status) {
    switch (status) {
    case MSPUDP_OK:
        return "MSPUDP_OK";
    case MSPUDP_ERR_INVALID:
        return "MSPUDP_ERR_INVALID";
    case MSPUDP_ERR_NO_MEMORY:
        return "MSPUDP_ERR_NO_MEMORY";
    case MSPUDP_ERR_NOT_FOUND:
        return "MSPUDP_ERR_NOT_FOUND";
    case MSPUDP_ERR_EXISTS:
        return "MSPUDP_ERR_EXISTS";
    case MSPUDP_ERR_FULL:
        return "MSPUDP_ERR_FULL";
    case MSPUDP_ERR_CLOSED:
        return "MSPUDP_ERR_CLOSED";
    case MSPUDP_ERR_SYSTEM:
        return "MSPUDP_ERR_SYSTEM";
    case MSPUDP_ERR_CIPHER:
        return "MSPUDP_ERR_CIPHER";
    case MSPUDP_ERR_BUSY:
        return "MSPUDP_ERR_BUSY";
    default:
        return "MSPUDP_ERR_UNKNOWN";
    }
}

extern "C" MSP_API const char* MSPUDP_CALL mspudp_version(void) { return mcmsp_version(); }

// Maps the setter's three-way outcome to a status, so a caller can tell a conflict with another
// value (MSPUDP_ERR_EXISTS) from text that was refused.
extern "C" MSP_API int MSPUDP_CALL mspudp_set_aes_cbc_iv(const char* iv_text) {
    switch (msp_set_aes_cbc_iv(iv_text)) {
    case MSPAesCbcIvResult::SET:
        return MSPUDP_OK;
    case MSPAesCbcIvResult::DIFFERENT:
        return MSPUDP_ERR_EXISTS;
    // Every result other than SET and DIFFERENT ends here, including one added to the enum later.
    default:
        return MSPUDP_ERR_INVALID;
    }
}

extern "C" MSP_API int MSPUDP_CALL mspudp_set_trace(int level, mspudp_trace_fn line, void* user_data) {
    // Checked before anything changes: level 4, for example, returns here with the previous
    // callback and level both untouched.
    if (level < MSPUDP_TRACE_OFF || level > 3) return MSPUDP_ERR_INVALID;
    // The callback first: lines of the new level already go where they should.
    mc_set_trace_callback(line, user_data);
    mc_set_trace_level(level);
    return MSPUDP_OK;
}
