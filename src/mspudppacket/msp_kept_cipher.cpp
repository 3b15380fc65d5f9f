// Keying and reuse of the kept cipher contexts, and the registry of every
// thread's slots through which the last socket's end cleanses them all.
#include "mspudppacket/msp_kept_cipher.h"

#include <openssl/crypto.h>

#include <cstring>

#include "mspudppacket/msp_kept_cipher_thread.h"

namespace {

// Every thread's slots that hold or may hold a context. Lock order: this
// lock, then a slot's.
std::mutex g_registry_mu;
msp_cipher::Thread_Slots* g_registry = nullptr;  // under g_registry_mu

// Fetched once per process; the descriptions are immutable and shared.
const EVP_CIPHER* cipher_of(MSPCipherMode mode) {
    static EVP_CIPHER* const gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    static EVP_CIPHER* const cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return mode == MSPCipherMode::GCM_ENCRYPT || mode == MSPCipherMode::GCM_DECRYPT ? gcm : cbc;
}

bool encrypts(MSPCipherMode mode) { return mode == MSPCipherMode::GCM_ENCRYPT || mode == MSPCipherMode::CBC_ENCRYPT; }

// The key schedule goes with the context: freeing it cleanses it.
void clear(msp_cipher::Slot& s) {
    EVP_CIPHER_CTX_free(s.ctx);
    s.ctx = nullptr;
    OPENSSL_cleanse(s.key, sizeof(s.key));
    s.keyed = false;
}

// Keys ctx for mode; each call then sets only its IV. CBC runs without
// padding: the packet layout pads itself.
bool key_context(EVP_CIPHER_CTX* ctx, MSPCipherMode mode, const u8* key) {
    const EVP_CIPHER* cipher = cipher_of(mode);
    if (cipher == nullptr) return false;
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypts(mode) ? 1 : 0) != 1) return false;
    if (cipher != cipher_of(MSPCipherMode::GCM_ENCRYPT) && EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) return false;
    return true;
}

}  // namespace

MSPCipherContext::MSPCipherContext(MSPCipherMode mode, const u8* key) {
    if (key == nullptr) return;
    msp_cipher::Thread_Slots* t = msp_cipher::thread_slots();
    if (t == nullptr) {
        own_ = true;
        ctx_ = EVP_CIPHER_CTX_new();
        if (ctx_ != nullptr && !key_context(ctx_, mode, key)) {
            EVP_CIPHER_CTX_free(ctx_);
            ctx_ = nullptr;
        }
        return;
    }
    if (!t->registered) msp_cipher::register_slots(*t);
    msp_cipher::Slot& s = t->slots[static_cast<size_t>(mode)];
    s.mu.lock();
    slot_ = &s;
    if (s.keyed && CRYPTO_memcmp(s.key, key, sizeof(s.key)) == 0) {
        ctx_ = s.ctx;
        return;
    }
    // Another key: the old schedule is cleansed before the new one is made.
    clear(s);
    s.ctx = EVP_CIPHER_CTX_new();
    if (s.ctx == nullptr || !key_context(s.ctx, mode, key)) {
        clear(s);
        return;
    }
    std::memcpy(s.key, key, sizeof(s.key));
    s.keyed = true;
    ctx_ = s.ctx;
}

MSPCipherContext::~MSPCipherContext() {
    if (own_) EVP_CIPHER_CTX_free(ctx_);
    if (slot_ != nullptr) slot_->mu.unlock();
}

void MSPCipherContext::discard() {
    if (slot_ != nullptr) clear(*slot_);
    if (own_) EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
}

void msp_cipher::register_slots(Thread_Slots& t) noexcept {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    t.next = g_registry;
    if (g_registry != nullptr) g_registry->prev = &t;
    g_registry = &t;
    t.registered = true;
}

void msp_cipher::retire_slots(Thread_Slots& t) noexcept {
    if (!t.registered) return;
    {
        std::lock_guard<std::mutex> lock(g_registry_mu);
        if (t.prev != nullptr) t.prev->next = t.next;
        if (t.next != nullptr) t.next->prev = t.prev;
        if (g_registry == &t) g_registry = t.next;
        t.registered = false;
    }
    // Off the list: no other thread reaches these any more.
    for (Slot& s : t.slots) clear(s);
}

void msp_kept_ciphers_forget_all() noexcept {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    for (msp_cipher::Thread_Slots* t = g_registry; t != nullptr; t = t->next)
        for (msp_cipher::Slot& s : t->slots) {
            std::lock_guard<std::mutex> in_use(s.mu);
            clear(s);
        }
}

size_t msp_kept_ciphers_keyed() noexcept {
    size_t n = 0;
    std::lock_guard<std::mutex> lock(g_registry_mu);
    for (msp_cipher::Thread_Slots* t = g_registry; t != nullptr; t = t->next)
        for (msp_cipher::Slot& s : t->slots) {
            std::lock_guard<std::mutex> in_use(s.mu);
            if (s.keyed) ++n;
        }
    return n;
}
