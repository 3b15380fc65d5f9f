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

bool is_gcm(MSPCipherMode mode) { return mode == MSPCipherMode::GCM_ENCRYPT || mode == MSPCipherMode::GCM_DECRYPT; }

// Fetched once per process; the descriptions are immutable and shared.
const EVP_CIPHER* cipher_of(MSPCipherMode mode) {
    static EVP_CIPHER* const gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    static EVP_CIPHER* const cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return is_gcm(mode) ? gcm : cbc;
}

bool encrypts(MSPCipherMode mode) { return mode == MSPCipherMode::GCM_ENCRYPT || mode == MSPCipherMode::CBC_ENCRYPT; }

// The key schedule goes with the context: freeing it cleanses it.
void clear(msp_cipher::Slot& s) {
    EVP_CIPHER_CTX_free(s.ctx);
    s.ctx = nullptr;
    OPENSSL_cleanse(s.key, sizeof(s.key));
    s.keyed = false;
}

// A new context keyed for mode, on which each call sets only its IV; null
// when OpenSSL refused. CBC runs without padding: the packet layout pads
// itself.
EVP_CIPHER_CTX* new_keyed_context(MSPCipherMode mode, const u8* key) {
    const EVP_CIPHER* cipher = cipher_of(mode);
    EVP_CIPHER_CTX* ctx = cipher != nullptr ? EVP_CIPHER_CTX_new() : nullptr;
    if (ctx == nullptr) return nullptr;
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypts(mode) ? 1 : 0) != 1 ||
        (!is_gcm(mode) && EVP_CIPHER_CTX_set_padding(ctx, 0) != 1)) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

MSPCipherContext::MSPCipherContext(MSPCipherMode mode, const u8* key) {
    if (key == nullptr) return;
    msp_cipher::Thread_Slots* t = msp_cipher::thread_slots();
    if (t == nullptr) {
        own_ = true;
        ctx_ = new_keyed_context(mode, key);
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
    s.ctx = new_keyed_context(mode, key);
    if (s.ctx == nullptr) return;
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

namespace {
// Runs fn on every thread's slots, each under its lock.
template <typename Fn>
void each_slot(Fn fn) {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    for (msp_cipher::Thread_Slots* t = g_registry; t != nullptr; t = t->next)
        for (msp_cipher::Slot& s : t->slots) {
            std::lock_guard<std::mutex> in_use(s.mu);
            fn(s);
        }
}
}  // namespace

void msp_kept_ciphers_forget_all() noexcept {
    each_slot([](msp_cipher::Slot& s) { clear(s); });
}

size_t msp_kept_ciphers_keyed() noexcept {
    size_t n = 0;
    each_slot([&n](const msp_cipher::Slot& s) { n += s.keyed ? 1 : 0; });
    return n;
}
