// Cipher contexts kept per thread while the key stays the same, so that a
// packet pays only for setting its IV: the business thread decrypts every
// packet of a conference with one key, a caller's thread encrypts with one.
//
// What a thread keeps (its own slots, one per mode and direction: the
// context with its key schedule and the key bytes it was made from) lives
// until the key changes, the thread ends, or the last transport socket of
// the process goes (msp_kept_ciphers_forget_all), and is cleansed then.
// Where a thread's end cannot be heard safely (Windows, see
// msp_kept_cipher_win32.cpp), no thread keeps anything: each call makes its
// context and cleanses it, as every call did before.
#pragma once

#include <cstddef>

#include <openssl/evp.h>

#include <vazerir/mc_base.h>

enum class MSPCipherMode : u8 { GCM_ENCRYPT, GCM_DECRYPT, CBC_ENCRYPT, CBC_DECRYPT };
constexpr size_t MSP_CIPHER_MODES = 4;
constexpr size_t MSP_CIPHER_KEY_BYTES = 32;

namespace msp_cipher {
struct Slot;
}

// A context keyed for one mode with one key, for one call on the calling
// thread: the thread's kept one when its key bytes are the same, keyed anew
// otherwise. The caller sets the IV and runs the cipher; ctx() is null when
// OpenSSL failed. Not to be shared with another thread or outlive the call.
class MSPCipherContext {
public:
    MSPCipherContext(MSPCipherMode mode, const u8* key);
    ~MSPCipherContext();
    MSPCipherContext(const MSPCipherContext&) = delete;
    MSPCipherContext& operator=(const MSPCipherContext&) = delete;

    EVP_CIPHER_CTX* ctx() const { return ctx_; }
    // After a failed operation: the next call keys a context afresh.
    void discard();

private:
    msp_cipher::Slot* slot_ = nullptr;  // the thread's kept slot, locked while this lives
    EVP_CIPHER_CTX* ctx_ = nullptr;
    bool own_ = false;  // ctx_ is this call's alone, freed at its end
};

// Cleanses and frees what every thread keeps. Called when the last transport
// socket goes; a thread in the middle of a call is waited for.
void msp_kept_ciphers_forget_all() noexcept;

// How many kept contexts hold a key now, over all threads (for tests).
size_t msp_kept_ciphers_keyed() noexcept;
