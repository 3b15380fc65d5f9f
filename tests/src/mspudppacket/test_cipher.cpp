/*
 * Exercises payload encryption and decryption in MSPUDPPacket with AES-256 in CBC and GCM mode:
 * the layout on the wire, fixed known answers, refusals and the cipher contexts a thread keeps.
 * Data goes through encrypt_user_data, which writes the payload behind the header and sets flags,
 * length and trailer; decrypt_user_data then works in the same buffer and rewrites the header to
 * describe the plaintext. GCM takes its IV from each call, whereas CBC uses one setting for the
 * whole process that cannot change once set. Tests that need that setting absent therefore run in
 * child processes. Kept contexts also outlive a single test, so the test that counts them clears
 * them first.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vazerir/mc_object.h>

#include "mspudp_config.h"
#include "mspudppacket/msp_kept_cipher.h"
#include "mspudppacket/msp_udp_packet.h"
#include "test_env.h"
#include "trace_capture.h"

namespace {

using Packet = MC_Ref<MSPUDPPacket>;
using Bytes = std::vector<u8>;

// Hex digits to bytes; anything else (spaces, '|') only separates fields.
Bytes hex(const char* h) {
    // Digits are collected first and paired afterwards, so a separator may even fall inside a
    // byte: "0102 0304" gives 01 02 03 04. An odd digit at the end is dropped. A letter from a to
    // f counts as a digit wherever it stands, so the strings must not contain words.
    Bytes out;
    std::string digits;
    for (; *h; ++h)
        if (std::isxdigit(static_cast<unsigned char>(*h))) digits += *h;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<u8>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Fixtures made with Python's cryptography package (48.0), not by this code:
//   key = bytes(range(32)); iv = b"K7#pQ2mZ!x9vL0wR"
//   Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor() over the data
//   (the 17-byte case padded with 15 zero bytes first)
//   AESGCM(bytes(range(0xA0, 0xC0))).encrypt(bytes.fromhex("000102030405060708090a0b"), data, None)
const char kCbcIv[] = "K7#pQ2mZ!x9vL0wR";
// Bytes 00 to 1F, the key of the CBC known answers. Changing it, or kCbcIv, invalidates the
// expected ciphertexts below.
const Bytes kCbcKey = [] {
    Bytes k(32);
    for (int i = 0; i < 32; ++i) k[i] = static_cast<u8>(i);
    return k;
}();
// Bytes A0 to BF. It differs from kCbcKey in every byte, so each can serve as the wrong key for
// the other, and both are 32 bytes long, as AES-256 needs.
const Bytes kGcmKey = [] {
    Bytes k(32);
    for (int i = 0; i < 32; ++i) k[i] = static_cast<u8>(0xA0 + i);
    return k;
}();
// Twelve bytes, the default IV length of GCM in OpenSSL, so reference_cipher need not set a
// length.
const Bytes kGcmIv = hex("000102030405060708090a0b");
const char kData17[] = "conference data..";

class Cipher : public ::testing::Test {
protected:
    // Runs before each test of the fixture, which works because setting the same value again
    // succeeds. A test that set a different value would be refused, or would make this assertion
    // fail for the tests after it in the same process.
    void SetUp() override { ASSERT_EQ(mcmsp_set_aes_cbc_iv(kCbcIv), 0); }
    static Packet fresh() { return Packet::adopt(MSPUDPPacket::create()); }
    // Everything between the header and data_length: ciphertext, and where present the padding,
    // the GCM tag and the trailer byte.
    static Bytes payload(const Packet& p) { return Bytes(p->buffer + p->header_length(), p->buffer + p->data_length); }
};

// Byte i is i * 7 + 1 modulo 256: 1, 8, 15 and so on, repeating only after 256 bytes. The first 20
// bytes run from 1 to 134 with no zero among them, which the tamper test relies on when it looks
// for zeroed plaintext.
Bytes data_of(u32 n) {
    Bytes d(n);
    for (u32 i = 0; i < n; ++i) d[i] = static_cast<u8>(i * 7 + 1);
    return d;
}

TEST_F(Cipher, EveryLayoutSetsItsFlagsLengthAndTrailerAndComesBack) {
    struct Case {
        const char* name;
        u8 alg;
        bool keyed;
        u16 len;
        u8 flags;  // all four flag bits
        u32 payload_len;
        int trailer;  // last payload byte, or -1
    };
    const u8 E = MSPUDPPacket::FLAG_ENCRYPTED, P = MSPUDPPacket::FLAG_PADDING, V = MSPUDPPacket::FLAG_EVEN_LENGTH;
    // CBC pads to whole blocks of 16 and appends a trailer holding the number of pad bytes, but
    // adds neither when the data already fits: 17 bytes become 17 + 15 + 1 = 33, while 16 stay 16.
    // For 1429 bytes the padding is 11, giving 1441. GCM always adds a 16-byte tag and a trailer
    // of 16, so 100 becomes 117. The even flag follows the whole length: 8 + 33 = 41 is odd, 8 +
    // 18 = 26 is even.
    const Case cases[] = {
        {"no key, 5 bytes", 1, false, 5, 0, 5, -1},
        {"no key, 0 bytes", 0, false, 0, V, 0, -1},
        {"CBC, 16 bytes", 0, true, 16, u8(E | V), 16, -1},
        {"CBC, 17 bytes", 0, true, 17, u8(E | P), 33, 15},
        {"CBC, 1 byte", 0, true, 1, u8(E | P), 17, 15},
        {"CBC, 1429 bytes", 0, true, 1429, u8(E | P), 1441, 11},
        {"GCM, 100 bytes", 1, true, 100, u8(E | P), 117, 16},
        {"GCM, 1 byte", 1, true, 1, u8(E | P | V), 18, 16},
        {"GCM, 1429 bytes", 1, true, 1429, u8(E | P | V), 1446, 16},
    };
    for (const Case& c : cases) {
        Packet p = fresh();
        Bytes d = data_of(c.len);
        const Bytes& key = c.alg == 0 ? kCbcKey : kGcmKey;
        ASSERT_TRUE(p->encrypt_user_data(d.data(), c.len, c.alg, kGcmIv.data(), c.keyed ? key.data() : nullptr))
            << c.name;
        EXPECT_EQ(p->flags() & 0xF0, c.flags) << c.name;
        EXPECT_EQ(p->data_length, 8 + c.payload_len) << c.name;
        if (c.trailer >= 0) {
            EXPECT_EQ(p->buffer[p->data_length - 1], c.trailer) << c.name;
        }
        if (!c.keyed) {
            EXPECT_EQ(payload(p), d) << c.name;
        } else if (c.len > 0) {
            // Even the one-byte GCM row is a firm check, because key and IV are fixed. GCM XORs
            // the data with a keystream, and the known answer below turns 'c' (63) into 5d, so the
            // first keystream byte is 3e and the data byte 01 goes out as 3f.
            EXPECT_NE(Bytes(p->buffer + 8, p->buffer + 8 + c.len), d) << c.name;
        }

        u8* out = nullptr;
        u16 out_len = 0;
        // The rows without a key are given one here all the same: a packet whose encrypted flag is
        // clear must come back unchanged, whatever key the receiver holds.
        ASSERT_TRUE(p->decrypt_user_data(&out, &out_len, c.alg, kGcmIv.data(), key.data())) << c.name;
        // The result points into the packet's own buffer, not at a copy, so it is usable only as
        // long as the packet is.
        EXPECT_EQ(out, p->buffer + 8) << c.name;
        EXPECT_EQ(Bytes(out, out + out_len), d) << c.name;
        // The packet now describes its plaintext; a second call hands out the same bytes.
        EXPECT_EQ(p->flags() & (E | P), 0) << c.name;
        EXPECT_EQ(p->data_length, 8u + c.len) << c.name;
        // The header is 8 bytes, so the parity of the data and that of the whole packet agree.
        EXPECT_EQ((p->flags() & V) != 0, c.len % 2 == 0) << c.name;
        // Algorithm 7 does not exist and both pointers are null, yet the call succeeds: the first
        // call cleared the encrypted flag, so nothing is left to decrypt. A second real decryption
        // would garble the data.
        ASSERT_TRUE(p->decrypt_user_data(&out, &out_len, 7, nullptr, nullptr)) << c.name;
        EXPECT_EQ(Bytes(out, out + out_len), d) << c.name;
    }
}

TEST_F(Cipher, KnownAnswersFromAnIndependentImplementation) {
    struct Case {
        const char* name;
        u8 alg;
        Bytes data;
        Bytes wire;  // the payload as it goes out
    };
    const Case cases[] = {
        {"CBC 17", 0, Bytes(kData17, kData17 + 17),
         [] {
             Bytes w = hex("d02a2a8e3d5d31f072175c1a84644f0b40203e97f5264a1fa80e7b0f98bcc4f3");
             w.push_back(15);
             return w;
         }()},
        {"CBC 32", 0,
         [] {
             Bytes d;
             for (int i = 0x40; i < 0x60; ++i) d.push_back(u8(i));
             return d;
         }(),
         hex("52bd878ffda8c6dfa13a886648ba9a027b1c33084f69f38e11b6d1e5d5bf7d84")},
        {"GCM 17", 1, Bytes(kData17, kData17 + 17),
         [] {
             Bytes w =
                 hex("5d83a7119860df9bad0b6f2dda9059c68c"
                     "3067a3dcc8186f89d00a17f04413a077");
             w.push_back(16);
             return w;
         }()},
    };
    for (const Case& c : cases) {
        const Bytes& key = c.alg == 0 ? kCbcKey : kGcmKey;
        Packet out = fresh();
        // The CBC rows also pass the GCM IV, and still must give ciphertext made with kCbcIv. This
        // pins down that CBC ignores the IV argument and uses the process-wide setting.
        ASSERT_TRUE(out->encrypt_user_data(c.data.data(), u16(c.data.size()), c.alg, kGcmIv.data(), key.data()))
            << c.name;
        EXPECT_EQ(payload(out), c.wire) << c.name;

        // And a packet received with those bytes decrypts to the data.
        Packet in = fresh();
        // Only the first header byte is carried over, since it holds the flags that tell the
        // receiver whether the payload is encrypted and padded.
        in->buffer[0] = out->buffer[0];
        std::memcpy(in->buffer + 8, c.wire.data(), c.wire.size());
        in->data_length = 8 + u32(c.wire.size());
        u8* plain = nullptr;
        u16 plain_len = 0;
        ASSERT_TRUE(in->decrypt_user_data(&plain, &plain_len, c.alg, kGcmIv.data(), key.data())) << c.name;
        EXPECT_EQ(Bytes(plain, plain + plain_len), c.data) << c.name;
    }
}

// Each payload layout as whole datagrams: what precedes and follows the
// ciphertext, the flags and the lengths, decrypted back to the data, and the
// same bytes built again from the data. The ciphertexts and the GCM tag are
// the independent known answers above.
TEST_F(Cipher, PayloadLayoutFixturesParseDecryptAndBuildBackToTheSameBytes) {
    const u8 E = MSPUDPPacket::FLAG_ENCRYPTED, P = MSPUDPPacket::FLAG_PADDING, V = MSPUDPPacket::FLAG_EVEN_LENGTH;
    struct Case {
        const char* name;
        int alg;  // -1: no key
        Bytes data;
        Bytes wire;
        u8 flags;
        u32 ciphertext_len;  // from the payload's start
        u32 tag_len;         // behind the ciphertext
        int trailer;         // the last byte, or -1 for none
    };
    Bytes counting;
    for (int i = 0x40; i < 0x60; ++i) counting.push_back(u8(i));
    const Case cases[] = {
        // flags 00 (odd) | type 22 (data type 2) | channel 03 | 00 | tag 0102 | seq 0304 | plain data "hello"
        {"no key", -1, Bytes{'h', 'e', 'l', 'l', 'o'}, hex("00 22 03 00 0102 0304 | 68656c6c6f"), 0, 5, 0, -1},
        // flags C0 (even, encrypted) | 22 | 03 | 00 | 0102 | 0304 | 32 bytes of ciphertext, nothing behind
        {"CBC, whole blocks", 0, counting,
         hex("c0 22 03 00 0102 0304 | 52bd878ffda8c6dfa13a886648ba9a027b1c33084f69f38e11b6d1e5d5bf7d84"), u8(E | V), 32,
         0, -1},
        // flags 60 (odd, encrypted, padding) | 22 | 03 | 00 | 0102 | 0304 |
        // ciphertext of the 17 bytes and 15 zero bytes (32) | trailer 0F
        {"CBC, padded", 0, Bytes(kData17, kData17 + 17),
         hex("60 22 03 00 0102 0304 | d02a2a8e3d5d31f072175c1a84644f0b40203e97f5264a1fa80e7b0f98bcc4f3 | 0f"),
         u8(E | P), 32, 0, 15},
        // flags E0 (even, encrypted, padding) | 22 | 03 | 00 | 0102 | 0304 |
        // ciphertext (17) | tag (16) | trailer 10
        {"GCM", 1, Bytes(kData17, kData17 + 17),
         hex("e0 22 03 00 0102 0304 | 5d83a7119860df9bad0b6f2dda9059c68c | 3067a3dcc8186f89d00a17f04413a077 | 10"),
         u8(E | P | V), 17, 16, 16},
    };
    for (const Case& c : cases) {
        const u8* key = c.alg < 0 ? nullptr : c.alg == 0 ? kCbcKey.data() : kGcmKey.data();
        // The packet takes an unsigned algorithm, so -1 is mapped to 0 here; the null key is what
        // makes the row an unencrypted one.
        const u8 alg = c.alg < 0 ? 0 : u8(c.alg);
        Packet in = fresh();
        std::memcpy(in->buffer, c.wire.data(), c.wire.size());
        in->data_length = u32(c.wire.size());
        EXPECT_EQ(in->flags(), c.flags) << c.name;
        // For the GCM row this is 8 + 17 + 16 + 1 = 42, for padded CBC 8 + 32 + 0 + 1 = 41. It
        // checks the fixture's own hex string against the lengths listed beside it.
        EXPECT_EQ(in->data_length, 8 + c.ciphertext_len + c.tag_len + (c.trailer >= 0 ? 1 : 0)) << c.name;
        if (c.trailer >= 0) {
            EXPECT_EQ(in->buffer[in->data_length - 1], c.trailer) << c.name;
        }
        u8* plain = nullptr;
        u16 plain_len = 0;
        ASSERT_TRUE(in->decrypt_user_data(&plain, &plain_len, alg, kGcmIv.data(), key)) << c.name;
        EXPECT_EQ(Bytes(plain, plain + plain_len), c.data) << c.name;
        EXPECT_EQ(in->flags(), c.data.size() % 2 == 0 ? V : 0) << c.name << ": the header describes the plaintext";
        EXPECT_EQ(in->data_length, 8 + c.data.size()) << c.name;
        // Read after decryption on purpose: rewriting flags and length must leave the packet type
        // and the tag as they arrived.
        EXPECT_EQ(in->packet_type(), 0x22) << c.name;
        EXPECT_EQ(in->get_tag(), 0x0102) << c.name;

        Packet out = fresh();
        // The header fields are set after the encryption, so the comparison with the wire bytes
        // also shows that the setters leave the flag bits in the first byte alone. The fourth byte
        // is never set here and has to be zero from the packet's creation.
        ASSERT_TRUE(out->encrypt_user_data(c.data.data(), u16(c.data.size()), alg, kGcmIv.data(), key)) << c.name;
        out->set_packet_type(0x22);
        out->set_channel_id(3);
        out->set_tag(0x0102);
        out->set_seq(0x0304);
        EXPECT_EQ(Bytes(out->buffer, out->buffer + out->data_length), c.wire) << c.name;
    }
}

TEST_F(Cipher, DataLongerThanTheLimitIsRefusedAndNothingIsCopied) {
    Trace_Capture trace(0);
    // One byte over the limit; the layout test above shows 1429 still accepted.
    Bytes d = data_of(1430);
    for (u8 alg : {u8(0), u8(1)}) {
        for (bool keyed : {false, true}) {
            Packet p = fresh();
            // A known pattern over the whole buffer makes a stray write visible. The check below
            // uses ASSERT so that the first changed byte ends the test instead of printing up to
            // 1500 failures.
            std::memset(p->buffer, 0x5A, p->buffer_size);
            EXPECT_FALSE(p->encrypt_user_data(d.data(), 1430, alg, kGcmIv.data(), keyed ? kGcmKey.data() : nullptr));
            for (u32 i = 0; i < 1500; ++i) ASSERT_EQ(p->buffer[i], 0x5A) << i;
            EXPECT_EQ(p->data_length, 0u);
        }
    }
    // One line per refusal: two algorithms, each with and without a key. The limit thus holds for
    // unencrypted data too.
    EXPECT_EQ(trace.count("] udp data len is too long."), 4u);
}

TEST_F(Cipher, EncryptionRefusals) {
    Trace_Capture trace(3);
    Bytes d = data_of(20);
    Packet p = fresh();
    EXPECT_FALSE(p->encrypt_user_data(d.data(), 20, 1, nullptr, kGcmKey.data()));  // GCM without IV
    // A missing GCM IV is refused silently, unlike the unknown algorithm below, which writes one
    // line. This has to be checked before that second call, or its line would be counted here.
    EXPECT_TRUE(trace.lines().empty());
    Packet q = fresh();
    EXPECT_FALSE(q->encrypt_user_data(d.data(), 20, 2, kGcmIv.data(), kGcmKey.data()));
    ASSERT_EQ(trace.lines().size(), 1u);
    EXPECT_EQ(trace.lines()[0],
              std::string("[T120] [") + q->get_obj_key() + "] encrypt_user_data Invalid encryptAlgs alg=2");
}

// A received packet with the given flags and payload.
Packet received(u8 flags, const Bytes& payload) {
    // Sequence number and packet type stay as the new packet has them; the trace line expected for
    // wrong parity reads both as 0. The payload is copied without a bounds check, so callers must
    // keep it within the buffer.
    Packet p = Packet::adopt(MSPUDPPacket::create());
    p->buffer[0] = flags;
    std::memcpy(p->buffer + 8, payload.data(), payload.size());
    p->data_length = 8 + u32(payload.size());
    return p;
}

TEST_F(Cipher, DecryptionRefusesWhatNoSenderProducesWithoutTouchingOtherBytes) {
    const u8 E = MSPUDPPacket::FLAG_ENCRYPTED, P = MSPUDPPacket::FLAG_PADDING, V = MSPUDPPacket::FLAG_EVEN_LENGTH;
    struct Case {
        const char* name;
        u8 alg;
        u8 flags;
        Bytes payload;
        const char* line;  // expected trace text, or null for none
    };
    // Every row except the last has an even flag that matches its length, so the refusal comes
    // from the cause in its name and not from parity: 8 + 17 = 25 is odd and has no V, 8 + 34 = 42
    // has it. Keep this when adding rows. A trailer of 16 claims 16 + 1 = 17 bytes, more than a
    // payload of 16 or 10 holds; with a payload of exactly 17 it leaves no ciphertext. Algorithm
    // 255 marks the row that gets a null key.
    const Case cases[] = {
        {"encrypted, no key", 255, u8(E | V), Bytes(16, 1), nullptr},
        {"invalid alg on an encrypted packet", 2, u8(E | V), Bytes(16, 1), "Invalid encryptAlgs alg=2"},
        {"CBC trailer beyond the payload", 0, u8(E | P | V),
         [] {
             Bytes b(16, 0);
             b.back() = 16;
             return b;
         }(),
         nullptr},
        {"CBC ciphertext not whole blocks", 0, u8(E), Bytes(17, 3), nullptr},
        {"CBC padded, ciphertext not whole blocks", 0, u8(E | P | V),
         [] {
             Bytes b(18, 0);
             b.back() = 1;
             return b;
         }(),
         nullptr},
        {"GCM without padding flag", 1, u8(E | V), Bytes(34, 0),
         "MC_AES_gcm padding is false. user_data_len=34, data_length=42"},
        {"GCM trailer other than 16", 1, u8(E | P),
         [] {
             Bytes b(33, 0);
             b.back() = 15;
             return b;
         }(),
         nullptr},
        {"GCM empty ciphertext", 1, u8(E | P),
         [] {
             Bytes b(17, 0);
             b.back() = 16;
             return b;
         }(),
         "MC_AES_gcm failed. user_data_len=0, data_length=25"},
        {"GCM trailer beyond the payload", 1, u8(E | P | V),
         [] {
             Bytes b(10, 0);
             b.back() = 16;
             return b;
         }(),
         nullptr},
        {"parity wrong", 0, u8(E), Bytes(16, 0), "invalid packet seq_num=0, packet_type=0, data_len=16"},
    };
    for (const Case& c : cases) {
        Trace_Capture trace(3);
        Packet p = received(c.flags, c.payload);
        Bytes before(p->buffer, p->buffer + 1500);
        // Deliberately not null and not zero, so that the checks below prove the failing call
        // resets both outputs rather than leaving them untouched.
        u8* out = reinterpret_cast<u8*>(1);
        u16 out_len = 1;
        EXPECT_FALSE(
            p->decrypt_user_data(&out, &out_len, c.alg, kGcmIv.data(), c.alg == 255 ? nullptr : kGcmKey.data()))
            << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
        EXPECT_EQ(out_len, 0) << c.name;
        EXPECT_EQ(Bytes(p->buffer, p->buffer + 1500), before) << c.name;
        if (c.line) {
            ASSERT_EQ(trace.lines().size(), 1u) << c.name;
            EXPECT_EQ(trace.lines()[0], std::string("[T120] [") + p->get_obj_key() + "] " + c.line) << c.name;
        } else {
            EXPECT_TRUE(trace.lines().empty()) << c.name << ": " << (trace.lines().empty() ? "" : trace.lines()[0]);
        }
    }
}

TEST_F(Cipher, ATamperedGcmPacketFailsAndLeavesNoPlaintext) {
    // The payload is 20 bytes of ciphertext, 16 of tag at offsets 20 to 35, and the trailer at 36.
    // The trailer is left alone, because a wrong one is refused earlier, without reaching the tag
    // check.
    for (u32 flip : {0u, 20u, 35u}) {  // first ciphertext byte, the tag's first and last
        Trace_Capture trace(1);
        Bytes d = data_of(20);
        Packet p = fresh();
        ASSERT_TRUE(p->encrypt_user_data(d.data(), 20, 1, kGcmIv.data(), kGcmKey.data()));
        p->buffer[8 + flip] ^= 0x01;
        u8* out = nullptr;
        u16 out_len = 0;
        EXPECT_FALSE(p->decrypt_user_data(&out, &out_len, 1, kGcmIv.data(), kGcmKey.data()));
        // Decryption happens in place, so bytes that failed authentication would otherwise remain
        // readable in the buffer. Since data_of(20) contains no zero, 20 zeros can be neither the
        // plaintext nor a part of it left behind.
        EXPECT_EQ(Bytes(p->buffer + 8, p->buffer + 28), Bytes(20, 0)) << "decrypted bytes are zeroed";
        ASSERT_EQ(trace.lines().size(), 1u);
        EXPECT_NE(trace.lines()[0].find("] MC_AES_gcm failed. user_data_len=20, data_length=45"), std::string::npos);
    }
    // The wrong key fails the same way.
    Bytes d = data_of(20);
    Packet p = fresh();
    ASSERT_TRUE(p->encrypt_user_data(d.data(), 20, 1, kGcmIv.data(), kGcmKey.data()));
    u8* out = nullptr;
    u16 out_len = 0;
    // Any 32 bytes are a valid AES-256 key, so the cipher itself accepts this one; only the tag
    // comparison can tell that it is wrong.
    EXPECT_FALSE(p->decrypt_user_data(&out, &out_len, 1, kGcmIv.data(), kCbcKey.data()));
}

TEST_F(Cipher, LengthsThatDoNotFitTheBufferAreRefused) {
    Packet p = fresh();
    u8* out = nullptr;
    u16 out_len = 0;
    // In each of these cases a length is out of step with the header or the buffer. Subtracting
    // without a check, as in 7 - 8 or 200 - 264, would wrap to a huge payload length in unsigned
    // arithmetic, and 1501 is one more than the buffer holds.
    p->data_length = 7;  // shorter than the header
    EXPECT_FALSE(p->decrypt_user_data(&out, &out_len, 0, nullptr, nullptr));
    p->data_length = 1501;
    EXPECT_FALSE(p->decrypt_user_data(&out, &out_len, 0, nullptr, nullptr));
    p->buffer[0] = MSPUDPPacket::FLAG_EXTENSION;
    p->buffer[8] = 255;
    p->data_length = 200;  // shorter than its 264-byte header
    EXPECT_FALSE(p->decrypt_user_data(&out, &out_len, 0, nullptr, nullptr));
}

// The test's own EVP call, on a context of its own: what a fresh key
// schedule gives for these bytes.
Bytes reference_cipher(u8 alg, const Bytes& key, const Bytes& data, bool encrypt, Bytes* tag) {
    // For CBC the data must be whole blocks of 16, as padding is off and the final call fails
    // otherwise. For GCM, tag must point to a vector, which receives the 16 bytes on encryption;
    // CBC does not touch it.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = alg == 1 ? EVP_aes_256_gcm() : EVP_aes_256_cbc();
    const u8* iv = alg == 1 ? kGcmIv.data() : reinterpret_cast<const u8*>(kCbcIv);
    Bytes out(data.size());
    int n = 0, f = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0), 1);
    // OpenSSL pads CBC by default. With padding left on, 64 bytes would encrypt to 80 and the last
    // block would be written past the end of out.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, data.data(), int(data.size())), 1);
    if (alg == 1 && !encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag->data());
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &f), 1);
    if (alg == 1 && encrypt) {
        // The tag exists only once the final call has processed the whole message, so it is
        // fetched after it.
        tag->assign(16, 0);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag->data());
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// A thread keeps its context while the key bytes stay the same: a call with
// other bytes, at another address or the same one, gets its own schedule,
// in both directions and both modes, and each result is a fresh schedule's.
TEST_F(Cipher, KeptContextsFollowTheKeyBytesNotTheirAddress) {
    Bytes key_a = kGcmKey, key_b = kCbcKey;
    Bytes changing = kGcmKey;  // one address, its bytes changed between calls
    struct Step {
        const char* name;
        Bytes* key;
        u8 first_byte;  // written into the key before the call
    };
    // The order matters. Steps one to four switch between keys at different addresses; the last
    // two use one address with first byte 55 and then A0 again. A context looked up by address
    // alone would still hold the schedule for 55 in the last step and give the wrong ciphertext.
    const Step steps[] = {
        {"key A", &key_a, kGcmKey[0]},
        {"key A again", &key_a, kGcmKey[0]},
        {"key B", &key_b, kCbcKey[0]},
        {"key A after B", &key_a, kGcmKey[0]},
        {"A's address, one byte changed", &changing, 0x55},
        {"A's bytes back at that address", &changing, kGcmKey[0]},
    };
    const Bytes d = data_of(64);  // whole blocks: CBC adds no padding
    for (u8 alg : {u8(0), u8(1)}) {
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(alg == 1 ? "GCM, " : "CBC, ") + step.name);
            (*step.key)[0] = step.first_byte;
            Bytes tag;
            const Bytes want = reference_cipher(alg, *step.key, d, true, &tag);
            Packet out = fresh();
            ASSERT_TRUE(out->encrypt_user_data(d.data(), 64, alg, kGcmIv.data(), step.key->data()));
            // With GCM these are 81 bytes: 64 of ciphertext, the tag at 64 to 79 and the trailer.
            // With CBC they are exactly 64, so only the first part is common to both.
            Bytes got = payload(out);
            EXPECT_EQ(Bytes(got.begin(), got.begin() + 64), want);
            if (alg == 1) {
                EXPECT_EQ(Bytes(got.begin() + 64, got.begin() + 80), tag);
            }
            u8* plain = nullptr;
            u16 plain_len = 0;
            // Decrypting right after encrypting with the same key covers the other direction,
            // which needs a context of its own state.
            ASSERT_TRUE(out->decrypt_user_data(&plain, &plain_len, alg, kGcmIv.data(), step.key->data()));
            EXPECT_EQ(Bytes(plain, plain + plain_len), d);
        }
    }
}

// A forged packet's failed tag check leaves the kept context fit for the
// next packet of the same key.
TEST_F(Cipher, AFailedTagCheckLeavesTheNextPacketWhole) {
    const Bytes d = data_of(40);
    // Repeated so that a forged packet also arrives after good ones have used the kept context,
    // not just on a newly keyed one.
    for (int round = 0; round < 3; ++round) {
        Packet forged = fresh();
        ASSERT_TRUE(forged->encrypt_user_data(d.data(), 40, 1, kGcmIv.data(), kGcmKey.data()));
        forged->buffer[8 + 40] ^= 0x80;  // the tag
        u8* out = nullptr;
        u16 out_len = 0;
        EXPECT_FALSE(forged->decrypt_user_data(&out, &out_len, 1, kGcmIv.data(), kGcmKey.data()));
        Packet good = fresh();
        ASSERT_TRUE(good->encrypt_user_data(d.data(), 40, 1, kGcmIv.data(), kGcmKey.data()));
        ASSERT_TRUE(good->decrypt_user_data(&out, &out_len, 1, kGcmIv.data(), kGcmKey.data())) << round;
        EXPECT_EQ(Bytes(out, out + out_len), d);
    }
}

// What a thread keeps is cleansed when the thread ends, and when asked for
// all threads at once (the last socket's end, test_socket_object.cpp);
// Windows keeps nothing between calls.
TEST_F(Cipher, KeptKeysGoWithTheirThreadAndWhenAllAreForgotten) {
    // Earlier tests on this thread may have left keyed contexts, and the exact counts below need a
    // start from zero.
    msp_kept_ciphers_forget_all();
    ASSERT_EQ(msp_kept_ciphers_keyed(), 0u);
#if defined(_WIN32)
    const size_t per_thread = 0;
#else
    const size_t per_thread = 2;  // GCM's encryption and decryption
#endif
    const Bytes d = data_of(32);
    // The ASSERT macros return from this lambda only. If one fails in the other thread, that
    // thread still goes on to set used, so the main thread is not left waiting.
    auto use_gcm = [&] {
        Packet p = fresh();
        ASSERT_TRUE(p->encrypt_user_data(d.data(), 32, 1, kGcmIv.data(), kGcmKey.data()));
        u8* out = nullptr;
        u16 out_len = 0;
        ASSERT_TRUE(p->decrypt_user_data(&out, &out_len, 1, kGcmIv.data(), kGcmKey.data()));
    };
    std::mutex mu;
    std::condition_variable cv;
    bool used = false, may_end = false;
    std::thread other([&] {
        use_gcm();
        std::unique_lock<std::mutex> lock(mu);
        used = true;
        cv.notify_all();
        // Keeps the thread alive while the main thread counts, as its contexts vanish when it
        // ends. Waiting releases the mutex, which lets the main thread see used and later set
        // may_end.
        cv.wait(lock, [&] { return may_end; });
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return used; });
    }
    // Between the start of the thread and join() only EXPECT is used here: an ASSERT that returned
    // early would destroy a joinable std::thread, which terminates the whole program.
    EXPECT_EQ(msp_kept_ciphers_keyed(), per_thread) << "the other thread's, while it runs";
    use_gcm();
    EXPECT_EQ(msp_kept_ciphers_keyed(), 2 * per_thread);
    {
        std::lock_guard<std::mutex> lock(mu);
        may_end = true;
    }
    cv.notify_all();
    other.join();
    EXPECT_EQ(msp_kept_ciphers_keyed(), per_thread) << "only this thread's, once the other ended";
    msp_kept_ciphers_forget_all();
    EXPECT_EQ(msp_kept_ciphers_keyed(), 0u);
    use_gcm();  // keyed again on use
    EXPECT_EQ(msp_kept_ciphers_keyed(), per_thread);
    msp_kept_ciphers_forget_all();
}

TEST(AesCbcIv, IsAFixedSettingOfSixteenPrintableCharacters) {
    EXPECT_NE(mcmsp_set_aes_cbc_iv(nullptr), 0);
    EXPECT_NE(mcmsp_set_aes_cbc_iv("short"), 0);
    EXPECT_NE(mcmsp_set_aes_cbc_iv("seventeen chars!!"), 0);
    // Exactly 16 characters long, so the tab is the only rule it breaks; the two values before it
    // have 5 and 17.
    EXPECT_NE(mcmsp_set_aes_cbc_iv("tab\tin the value"), 0);
    EXPECT_EQ(mcmsp_set_aes_cbc_iv(kCbcIv), 0);
    EXPECT_EQ(mcmsp_set_aes_cbc_iv(kCbcIv), 0);  // the same value again is fine
    // Well formed, with 16 printable characters: it is refused because another value is already in
    // force.
    EXPECT_NE(mcmsp_set_aes_cbc_iv("another value 16"), 0);
}

// Runs in a child process of its own, where no value was ever set.
void cbc_without_setting(const char* env) {
    // Failed expectations in a death test's child are not reported to the parent as such, so the
    // outcome is gathered in booleans and handed back as the exit code.
    if (env)
        test_support::set_env("ZOR_CONF_AES_CBC_IV", env);
    else
        test_support::unset_env("ZOR_CONF_AES_CBC_IV");
    Trace_Capture trace(1);
    Bytes d = data_of(16);
    Packet p = Packet::adopt(MSPUDPPacket::create());
    bool sent = p->encrypt_user_data(d.data(), 16, 0, nullptr, kCbcKey.data());
    // A well-formed packet, one block with 8 + 16 = 24 and the even flag set, so the missing IV is
    // the only thing that can stop its decryption.
    Packet q = received(MSPUDPPacket::FLAG_ENCRYPTED | MSPUDPPacket::FLAG_EVEN_LENGTH, Bytes(16, 9));
    u8* out = nullptr;
    u16 out_len = 0;
    bool delivered = q->decrypt_user_data(&out, &out_len, 0, nullptr, kCbcKey.data());
    bool traced = trace.count("] encrypt_user_data aes_cbc_iv is not configured.") == 1 &&
                  trace.count("] decrypt_user_data aes_cbc_iv is not configured.") == 1;
    std::exit(!sent && !delivered && traced ? 0 : 1);
}

TEST(AesCbcIvDeathTest, WithoutAValidSettingCbcFailsWithATraceLine) {
    // The threadsafe style starts the test binary afresh for the child instead of only forking. A
    // forked child would inherit a CBC IV set by tests that ran before in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(cbc_without_setting(nullptr), ::testing::ExitedWithCode(0), "");
    // Fifteen characters: an invalid value in the environment has to behave just like none, down
    // to the same two trace lines.
    EXPECT_EXIT(cbc_without_setting("only fifteen ch"), ::testing::ExitedWithCode(0), "");
}

TEST(AesCbcIvDeathTest, TheEnvironmentSuppliesItWhenNoCallDid) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The IV is mixed into the first block, so the leading bytes d0 2a of the known CBC answer
    // show that the value from the environment was really used, not merely that encryption
    // succeeded.
    EXPECT_EXIT(
        {
            test_support::set_env("ZOR_CONF_AES_CBC_IV", kCbcIv);
            Bytes d(kData17, kData17 + 17);
            Packet p = Packet::adopt(MSPUDPPacket::create());
            bool ok = p->encrypt_user_data(d.data(), 17, 0, nullptr, kCbcKey.data()) && p->buffer[8] == 0xd0 &&
                      p->buffer[9] == 0x2a;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
