// What the socket never gives away or lets through: key material in trace
// lines, and GCM data whose tag does not check.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mspudp_config.h"
#include "msp_harness.h"
#include "test_keys.h"

namespace {

// Every 4-byte window of secret, as raw bytes and as hex in either case:
// enough of a key or an IV to matter, in the forms a careless line would use.
std::vector<std::string> fragments(const u8* secret, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i + 4 <= n; ++i) {
        out.emplace_back(reinterpret_cast<const char*>(secret + i), 4);
        for (const char* fmt : {"%02x%02x%02x%02x", "%02X%02X%02X%02X"}) {
            char hex[16];
            std::snprintf(hex, sizeof hex, fmt, secret[i], secret[i + 1], secret[i + 2], secret[i + 3]);
            out.emplace_back(hex);
        }
    }
    return out;
}

class Security : public ::testing::Test {
protected:
    void SetUp() override {
        tag = h.api()->attach_user(&sink, 7, 9, 3, 44, "192.0.2.50", 5000, nullptr);
        ASSERT_EQ(tag, 1);
        h.settle();
        ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(tag, 258), server));
    }
    Recording_Sink sink;
    Msp_Harness h;  // traces at level 3, the most the library writes
    const sockaddr_storage server = Msp_Harness::address("192.0.2.50", 5000);
    u16 tag = 0;
};

TEST_F(Security, NoTraceLineShowsKeyOrIvBytesAtLevelThree) {
    const char* const CBC_IV = TEST_CBC_IV;
    ASSERT_EQ(mcmsp_set_aes_cbc_iv(CBC_IV), 0);
    sink.key = KEY_A;
    sink.iv = IV_A;
    const std::vector<u8> bytes(300, 0x5A);
    for (u8 alg : {ENCRYPT_ALG_AES_256_CBC, ENCRYPT_ALG_AES_256_GCM}) {
        sink.alg = alg;
        // Sending, receiving, and the failures of both: a wrong key on
        // receipt, and a key the cipher cannot use for sending.
        for (u16 seq = 0; seq < 5; ++seq) {
            h.api()->send_data(tag, 1, 2, bytes.data(), static_cast<u16>(bytes.size()), alg, IV_A, KEY_A);
            ASSERT_TRUE(h.deliver(Msp_Harness::data_packet(tag, seq, 1, 2, bytes, alg, IV_A, KEY_A), server));
        }
        ASSERT_TRUE(h.deliver(Msp_Harness::data_packet(tag, 9, 1, 2, bytes, alg, IV_B, KEY_B), server));
        const std::vector<u8> too_long(1430, 0x5A);  // refused
        h.api()->send_data(tag, 1, 2, too_long.data(), static_cast<u16>(too_long.size()), alg, IV_A, KEY_A);
        h.settle();
    }
    ASSERT_GE(sink.count("data "), 10u) << "the traffic went through";
    ASSERT_GT(h.trace.lines().size(), 20u);

    std::vector<std::string> secrets = fragments(KEY_A, sizeof KEY_A);
    for (const std::string& f : fragments(IV_A, sizeof IV_A)) secrets.push_back(f);
    for (const std::string& f : fragments(KEY_B, sizeof KEY_B)) secrets.push_back(f);
    for (const std::string& f : fragments(reinterpret_cast<const u8*>(CBC_IV), sizeof TEST_CBC_IV - 1))
        secrets.push_back(f);
    for (const std::string& line : h.trace.lines()) {
        for (const std::string& s : secrets) ASSERT_EQ(line.find(s), std::string::npos) << line;
    }
}

TEST_F(Security, GcmDataWithAnyByteChangedIsNeverDelivered) {
    sink.key = KEY_A;
    sink.iv = IV_A;
    sink.alg = ENCRYPT_ALG_AES_256_GCM;
    const std::vector<u8> good =
        Msp_Harness::data_packet(tag, 1, 1, 2, std::vector<u8>(40, 0x33), ENCRYPT_ALG_AES_256_GCM, IV_A, KEY_A);
    // Every byte behind the header: ciphertext and tag, one flipped at a time.
    for (size_t i = MSPUDPPacket::HEADER_SIZE; i < good.size(); ++i) {
        std::vector<u8> bad = good;
        bad[i] ^= 0x80;
        ASSERT_TRUE(h.deliver(bad, server));
    }
    EXPECT_EQ(sink.count("data "), 0u);
    // A packet whose tag is cut off entirely is not delivered either.
    std::vector<u8> cut(good.begin(), good.end() - 16);
    cut[0] ^= MSPUDPPacket::FLAG_EVEN_LENGTH * ((good.size() - cut.size()) % 2);
    ASSERT_TRUE(h.deliver(cut, server));
    EXPECT_EQ(sink.count("data "), 0u);
    // The untouched one is.
    ASSERT_TRUE(h.deliver(good, server));
    EXPECT_EQ(sink.count("data "), 1u);
}

}  // namespace
