#include "mspudppacket/msp_aes_cbc_iv.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mspudp_config.h"

namespace {

// Written once, under g_mu, before g_state turns CONFIGURED; never changed
// after that, so readers copy it without a lock once they see CONFIGURED.
u8 g_iv[MSP_AES_CBC_IV_SIZE];
enum : int { UNREAD = 0, CONFIGURED = 1, MISSING = 2 };
std::atomic<int> g_state{UNREAD};
std::mutex g_mu;

bool well_formed(const char* text) {
    if (text == nullptr) return false;
    for (u32 i = 0; i < MSP_AES_CBC_IV_SIZE; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E) return false;  // also stops at the terminator
    }
    return text[MSP_AES_CBC_IV_SIZE] == '\0';
}

// Called with g_mu held.
void adopt_locked(const char* text) {
    std::memcpy(g_iv, text, MSP_AES_CBC_IV_SIZE);
    g_state.store(CONFIGURED, std::memory_order_release);
}

}  // namespace

bool msp_aes_cbc_iv(u8 out[MSP_AES_CBC_IV_SIZE]) {
    int state = g_state.load(std::memory_order_acquire);
    if (state == UNREAD) {
        std::lock_guard<std::mutex> lock(g_mu);
        state = g_state.load(std::memory_order_acquire);
        if (state == UNREAD) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): the library never writes the environment
            const char* env = std::getenv("ZOR_CONF_AES_CBC_IV");
            if (well_formed(env)) {
                adopt_locked(env);
                state = CONFIGURED;
            } else {
                g_state.store(MISSING, std::memory_order_release);
                state = MISSING;
            }
        }
    }
    if (state != CONFIGURED) return false;
    std::memcpy(out, g_iv, MSP_AES_CBC_IV_SIZE);
    return true;
}

MSPAesCbcIvResult msp_set_aes_cbc_iv(const char* iv_text) {
    if (!well_formed(iv_text)) return MSPAesCbcIvResult::MALFORMED;
    std::lock_guard<std::mutex> lock(g_mu);
    int state = g_state.load(std::memory_order_acquire);
    if (state == CONFIGURED)
        return std::memcmp(g_iv, iv_text, MSP_AES_CBC_IV_SIZE) == 0 ? MSPAesCbcIvResult::SET
                                                                    : MSPAesCbcIvResult::DIFFERENT;
    // Also after a first CBC operation found nothing: a late setting is
    // better than CBC failing for the rest of the process.
    adopt_locked(iv_text);
    return MSPAesCbcIvResult::SET;
}

int mcmsp_set_aes_cbc_iv(const char* iv_text) { return msp_set_aes_cbc_iv(iv_text) == MSPAesCbcIvResult::SET ? 0 : -1; }
