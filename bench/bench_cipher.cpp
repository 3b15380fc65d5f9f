// Payload encryption and decryption through the packet, against bare EVP
// calls doing the same cipher work with a fresh context per call.
//
// Both sides do the same copies: encryption copies the data into a packet
// buffer behind the 8-byte header; decryption first restores the encrypted
// datagram with one memcpy, as the receive path would have it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>

#include "mspudp_config.h"
#include "mspudppacket/msp_udp_packet.h"

namespace {

// The tag is not part of the EVP output: evp_gcm moves it separately, so a GCM payload takes len +
// 16 bytes in the buffer.
constexpr int GCM_TAG = 16;
constexpr int AES_BLOCK = 16;
// Both baselines work at this offset. decrypt_baseline reads datagrams that the library made, so
// it must match the packet's real layout.
constexpr u16 HEADER = MSPUDPPacket::HEADER_SIZE;

// Fixed, made-up values: only the cost matters here.
const u8 KEY[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// 12 bytes is OpenSSL's default IV length for GCM, so evp_gcm needs no call to set the length.
const u8 GCM_IV[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
// The array holds 17 bytes with its terminator; the baselines copy just the first 16.
const char CBC_IV_TEXT[] = "0123456789abcdef";

void fail(benchmark::State& state, const char* what) { state.SkipWithError(what); }

// The CBC IV must be in effect before the first CBC operation of the process.
bool cbc_iv_ready() {
    // A function-local static: the IV is set on the first call and the result kept, so later
    // benchmarks get the same answer without setting it again.
    static const bool ok = mcmsp_set_aes_cbc_iv(CBC_IV_TEXT) == 0;
    return ok;
}

void fill(u8* p, size_t n) {
    // The cast keeps the low 8 bits: i = 0 gives 7, i = 1 gives 38, i = 9 gives 286 - 256 = 30.
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<u8>(i * 31 + 7);
}

// Fetched once, as the library does, so the baseline pays no fetch either.
const EVP_CIPHER* cipher_for(u8 alg) {
    // The first call fetches both ciphers, whichever alg it asks for, and they are kept until the
    // process ends.
    static EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    static EVP_CIPHER* cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return alg == ENCRYPT_ALG_AES_256_GCM ? gcm : cbc;
}

// --- baseline: bare EVP -----------------------------------------------------

bool evp_gcm(u8* data, int len, u8* tag, bool encrypt) {
    // Works in place on data. tag is written when encrypting and read when decrypting.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int n = 0;
    int f = 0;
    // The order matters: decryption must set the expected tag before the final call, which
    // verifies it, and encryption can read the tag only after that call. The && chain stops at the
    // first failure.
    bool ok = EVP_CipherInit_ex(ctx, cipher_for(ENCRYPT_ALG_AES_256_GCM), nullptr, KEY, GCM_IV, encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, data, &n, data, len) == 1 &&
              (encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, GCM_TAG, tag) == 1) &&
              EVP_CipherFinal_ex(ctx, data + n, &f) == 1 &&
              (!encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, GCM_TAG, tag) == 1);
    // Reached on success and failure alike, since the chain above only records its result.
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool evp_cbc(u8* data, int len, const u8* iv, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int n = 0;
    int f = 0;
    // With padding off, the output is as long as the input and the final call fails unless len is
    // a multiple of 16. Callers therefore pass cbc_len(len).
    bool ok = EVP_CipherInit_ex(ctx, cipher_for(ENCRYPT_ALG_AES_256_CBC), nullptr, KEY, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, data, &n, data, len) == 1 &&
              EVP_CipherFinal_ex(ctx, data + n, &f) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// Padded length of the CBC ciphertext for len bytes of data.
int cbc_len(int len) { return (len + AES_BLOCK - 1) / AES_BLOCK * AES_BLOCK; }

// --- encryption --------------------------------------------------------------

void encrypt_packet(benchmark::State& state, u8 alg) {
    if (alg == ENCRYPT_ALG_AES_256_CBC && !cbc_iv_ready()) return fail(state, "aes_cbc_iv not accepted");
    const u16 len = static_cast<u16>(state.range(0));
    u8 data[MSPUDPPacket::BUFFER_SIZE];
    fill(data, sizeof(data));
    MSPUDPPacket* p = MSPUDPPacket::create();
    if (p == nullptr) return fail(state, "no packet");
    // One packet serves every turn, so its creation is not measured.
    for (auto _ : state) {
        // encrypt_user_data wants a new packet: clear what the last turn set.
        p->buffer[0] = 0;
        if (!p->encrypt_user_data(data, len, alg, GCM_IV, KEY)) {
            fail(state, "encrypt_user_data failed");
            break;
        }
        benchmark::DoNotOptimize(p->buffer);
        benchmark::ClobberMemory();
    }
    // A failure in the loop breaks instead of returning, so that the packet is still released
    // here.
    p->release_reference();
    // Counts user data only, not header, tag or padding, so the packet and baseline rates compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

void encrypt_baseline(benchmark::State& state, u8 alg) {
    const int len = static_cast<int>(state.range(0));
    u8 data[MSPUDPPacket::BUFFER_SIZE];
    fill(data, sizeof(data));
    u8 buf[MSPUDPPacket::BUFFER_SIZE] = {};
    u8 cbc_iv[AES_BLOCK];
    std::memcpy(cbc_iv, CBC_IV_TEXT, sizeof(cbc_iv));
    for (auto _ : state) {
        u8* payload = buf + HEADER;
        // Needed every turn: the last one left ciphertext here.
        std::memcpy(payload, data, static_cast<size_t>(len));
        bool ok;
        if (alg == ENCRYPT_ALG_AES_256_GCM) {
            // The tag goes right behind the data: for len = 1000 it fills payload bytes 1000 to
            // 1015.
            ok = evp_gcm(payload, len, payload + len, true);
        } else {
            const int c = cbc_len(len);
            // Zeroes the rest of the last block: len = 1000 gives c = 1008 and 8 zero bytes; len =
            // 64 gives none.
            std::memset(payload + len, 0, static_cast<size_t>(c - len));
            ok = evp_cbc(payload, c, cbc_iv, true);
        }
        if (!ok) {
            fail(state, "EVP encryption failed");
            break;
        }
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

// --- decryption --------------------------------------------------------------

// An encrypted datagram made once by the library itself.
struct Sealed {
    u8 bytes[MSPUDPPacket::BUFFER_SIZE] = {};
    // Stays 0 unless seal succeeds.
    u32 length = 0;
};

bool seal(u8 alg, u16 len, Sealed* out) {
    u8 data[MSPUDPPacket::BUFFER_SIZE];
    fill(data, sizeof(data));
    MSPUDPPacket* p = MSPUDPPacket::create();
    if (p == nullptr) return false;
    bool ok = p->encrypt_user_data(data, len, alg, GCM_IV, KEY);
    if (ok) {
        // data_length covers the header too, so the copy is the whole datagram.
        std::memcpy(out->bytes, p->buffer, p->data_length);
        out->length = p->data_length;
    }
    p->release_reference();
    return ok;
}

void decrypt_packet(benchmark::State& state, u8 alg) {
    if (alg == ENCRYPT_ALG_AES_256_CBC && !cbc_iv_ready()) return fail(state, "aes_cbc_iv not accepted");
    const u16 len = static_cast<u16>(state.range(0));
    Sealed s;
    if (!seal(alg, len, &s)) return fail(state, "could not prepare the packet");
    MSPUDPPacket* p = MSPUDPPacket::create();
    if (p == nullptr) return fail(state, "no packet");
    for (auto _ : state) {
        std::memcpy(p->buffer, s.bytes, s.length);  // flags included
        p->data_length = s.length;
        u8* out = nullptr;
        u16 out_len = 0;
        // The length check also covers CBC, where 1000 bytes of data travel as 1008 and must come
        // back as 1000.
        if (!p->decrypt_user_data(&out, &out_len, alg, GCM_IV, KEY) || out_len != len) {
            fail(state, "decrypt_user_data failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    p->release_reference();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

void decrypt_baseline(benchmark::State& state, u8 alg) {
    // Needed for seal alone; the EVP calls below take their own copy of the IV.
    if (alg == ENCRYPT_ALG_AES_256_CBC && !cbc_iv_ready()) return fail(state, "aes_cbc_iv not accepted");
    const int len = static_cast<int>(state.range(0));
    Sealed s;
    if (!seal(alg, static_cast<u16>(len), &s)) return fail(state, "could not prepare the packet");
    u8 buf[MSPUDPPacket::BUFFER_SIZE] = {};
    u8 cbc_iv[AES_BLOCK];
    std::memcpy(cbc_iv, CBC_IV_TEXT, sizeof(cbc_iv));
    for (auto _ : state) {
        std::memcpy(buf, s.bytes, s.length);
        u8* payload = buf + HEADER;
        // Expects the tag straight after the ciphertext, as encrypt_baseline writes it. The CBC
        // output keeps its padding.
        const bool ok = alg == ENCRYPT_ALG_AES_256_GCM ? evp_gcm(payload, len, payload + len, false)
                                                       : evp_cbc(payload, cbc_len(len), cbc_iv, false);
        if (!ok) {
            fail(state, "EVP decryption failed");
            break;
        }
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

void sizes(benchmark::internal::Benchmark* b) {
    // 64 and 512 are whole AES blocks; 1000 and 1429 are padded to 1008 and 1440 for CBC. The
    // largest GCM datagram takes 8 + 1429 + 16 = 1453 bytes.
    for (int n : {64, 512, 1000, 1429}) b->Arg(n);
}

// BENCHMARK registers functions that take only the state, so each wrapper fixes the cipher.
void BM_Encrypt_GCM(benchmark::State& s) { encrypt_packet(s, ENCRYPT_ALG_AES_256_GCM); }
void BM_Baseline_EVP_Encrypt_GCM(benchmark::State& s) { encrypt_baseline(s, ENCRYPT_ALG_AES_256_GCM); }
void BM_Decrypt_GCM(benchmark::State& s) { decrypt_packet(s, ENCRYPT_ALG_AES_256_GCM); }
void BM_Baseline_EVP_Decrypt_GCM(benchmark::State& s) { decrypt_baseline(s, ENCRYPT_ALG_AES_256_GCM); }
void BM_Encrypt_CBC(benchmark::State& s) { encrypt_packet(s, ENCRYPT_ALG_AES_256_CBC); }
void BM_Baseline_EVP_Encrypt_CBC(benchmark::State& s) { encrypt_baseline(s, ENCRYPT_ALG_AES_256_CBC); }
void BM_Decrypt_CBC(benchmark::State& s) { decrypt_packet(s, ENCRYPT_ALG_AES_256_CBC); }
void BM_Baseline_EVP_Decrypt_CBC(benchmark::State& s) { decrypt_baseline(s, ENCRYPT_ALG_AES_256_CBC); }

BENCHMARK(BM_Encrypt_GCM)->Apply(sizes);
BENCHMARK(BM_Baseline_EVP_Encrypt_GCM)->Apply(sizes);
BENCHMARK(BM_Decrypt_GCM)->Apply(sizes);
BENCHMARK(BM_Baseline_EVP_Decrypt_GCM)->Apply(sizes);
BENCHMARK(BM_Encrypt_CBC)->Apply(sizes);
BENCHMARK(BM_Baseline_EVP_Encrypt_CBC)->Apply(sizes);
BENCHMARK(BM_Decrypt_CBC)->Apply(sizes);
BENCHMARK(BM_Baseline_EVP_Decrypt_CBC)->Apply(sizes);

}  // namespace

// Defines main, so it must stand outside the unnamed namespace.
BENCHMARK_MAIN();
