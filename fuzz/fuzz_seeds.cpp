// Writes the seed corpora of the fuzz targets: real PDUs and packets, made
// by the library's own encoders and ciphers, in each target's input format.
//   fuzz_seeds DIR  ->  DIR/fuzz_pdu/*, DIR/fuzz_decrypt/*, DIR/fuzz_receive/*, DIR/fuzz_encrypted/*
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <vazerir/mc_byte_stream.h>
#include <vazerir/mc_object.h>

#include "fuzz_common.h"
#include "mspudppacket/msp_sbc_header.h"
#include "mspudppacket/msp_udp_packet.h"
#include "mspudppacket/msp_udp_pdu.h"

namespace {

using Bytes = std::vector<u8>;

// True only when every byte went out and the close succeeded; buffered data may reach the disk
// only in fclose, so a full disk can first show there.
bool write_file(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    // fclose stands first in the condition, so the file is closed after a short write too.
    return std::fclose(f) == 0 && ok;
}

Bytes with_prefix(std::initializer_list<u8> prefix, const MC_Byte_Stream& s) {
    Bytes b(prefix);
    b.insert(b.end(), s.data(), s.data() + s.length());
    return b;
}

// Gives seven seeds: three for each of the two addresses and one keep-alive. The prefix is the
// selector that fuzz_pdu takes modulo 4, so these numbers must stay in step with its switch.
std::vector<Bytes> pdu_seeds() {
    std::vector<Bytes> out;
    // One IPv4 and one IPv6 address, so that both address families are in the corpus.
    for (const char* ip : {"192.0.2.10", "2001:db8::7"}) {
        MSP_UDP_Transport_Address a;
        make_transport_address(ip, 40000, a);
        MC_Byte_Stream s(64);
        s << a;
        out.push_back(with_prefix({0}, s));

        MSP_UDP_Pdu_Binding_Req req;
        req.addr = a;
        req.conf_id = 7;
        req.node_id = 9;
        req.client_tag = 3;
        req.send_seq = 5;
        MC_Byte_Stream r(64);
        req.encode(r);
        out.push_back(with_prefix({1}, r));

        MSP_UDP_Pdu_Binding_Rsp rsp;
        rsp.addr = a;
        rsp.server_tag = 1234;
        MC_Byte_Stream q(64);
        rsp.encode(q);
        out.push_back(with_prefix({2}, q));
    }
    MSP_UDP_Pdu_Keep_Alive ka;
    MC_Byte_Stream k(8);
    ka.encode(k);
    out.push_back(with_prefix({3}, k));
    return out;
}

std::vector<Bytes> decrypt_seeds() {
    std::vector<Bytes> out;
    const u8 text[] = "a conference's data, some of it, to be encrypted by the library itself";
    // fuzz_decrypt reads bits 0-1 as the algorithm and bit 2 as "no key". Mode 4 therefore names
    // CBC but hands over null key and IV, which is how the packet is made below.
    for (u8 mode : {u8{0}, u8{1}, u8{4}}) {  // CBC, GCM, no key (plain)
        // 15 and 16 lie on either side of the AES block size. No length may exceed the 70
        // characters of text, since len bytes are read from it.
        for (u16 len : {u16{1}, u16{15}, u16{16}, u16{64}, static_cast<u16>(sizeof text - 1)}) {
            MC_Ref<MSPUDPPacket> p = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
            const bool key = mode != 4;
            const u8 alg = mode == 1 ? ENCRYPT_ALG_AES_256_GCM : ENCRYPT_ALG_AES_256_CBC;
            if (!p || !p->encrypt_user_data(text, len, alg, key ? FUZZ_IV : nullptr, key ? FUZZ_KEY : nullptr))
                continue;
            p->set_packet_type(MSPUDPPacket::USER_DATA_TYPE_OFFSET + 1);
            // Bytes 1 and 2 stay zero because bit 3 of mode is clear: the target then takes the
            // length from the input itself, which is the whole packet after these three bytes.
            Bytes b = {mode, 0, 0};
            b.insert(b.end(), p->buffer, p->buffer + p->data_length);
            out.push_back(b);
        }
    }
    return out;
}

// For fuzz_receive: what a server sends the three users (tags 1, 2, 3 with
// GCM, CBC and no encryption), as datagrams and as plain packets to encrypt.
std::vector<Bytes> receive_seeds() {
    std::vector<Bytes> out;
    const u8 text[] = "media for a user of the conference";
    const u8 algs[3] = {ENCRYPT_ALG_AES_256_GCM, ENCRYPT_ALG_AES_256_CBC, ENCRYPT_ALG_AES_256_CBC};
    for (u8 user = 0; user < 3; ++user) {
        MC_Ref<MSPUDPPacket> p = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
        // User 2 gets no key, as the target's third sink returns a null one.
        const bool key = user != 2;
        if (!p ||
            !p->encrypt_user_data(text, sizeof text - 1, algs[user], key ? FUZZ_IV : nullptr, key ? FUZZ_KEY : nullptr))
            continue;
        p->set_packet_type(MSPUDPPacket::USER_DATA_TYPE_OFFSET + 5);
        p->set_channel_id(2);
        // The datagram form carries a literal tag, so it reaches a user only if the target's
        // attach_user gave out that number. The plain form below names the user by index and
        // doesn't depend on this.
        p->set_tag(static_cast<u16>(user + 1));
        p->set_seq(300);
        Bytes raw = {0};
        raw.insert(raw.end(), p->buffer, p->buffer + p->data_length);
        out.push_back(raw);
        // 4 sets bit 2 (encrypt first) and leaves source 0, the server. Then come user, type,
        // channel 2, flags mask 0 and the sequence number, high byte first: 0x012C is 300, as in
        // the datagram above.
        Bytes plain = {4, user, MSPUDPPacket::USER_DATA_TYPE_OFFSET + 5, 2, 0, 0x01, 0x2C};
        plain.insert(plain.end(), text, text + sizeof text - 1);
        out.push_back(plain);
    }
    // Control packets: a binding response and a keep-alive for tag 1, and an
    // SBC-framed binding request.
    MSP_UDP_Pdu_Binding_Rsp rsp;
    make_transport_address("198.51.100.9", 40000, rsp.addr);
    rsp.server_tag = 555;
    MC_Byte_Stream r(32);
    rsp.encode(r);
    MSP_UDP_Pdu_Keep_Alive ka;
    MC_Byte_Stream k(8);
    ka.encode(k);
    MSP_UDP_Pdu_Binding_Req req;
    make_transport_address("10.0.0.2", 41000, req.addr);
    req.client_tag = 9;
    MC_Byte_Stream q(64);
    req.encode(q);
    struct Control {
        u8 type;
        const MC_Byte_Stream* pdu;
        bool sbc;
    };
    for (const Control& c :
         {Control{MSPUDPPacket::MSP_UDP_Binding_Rsp, &r, false}, Control{MSPUDPPacket::MSP_UDP_Keep_Alive, &k, false},
          Control{MSPUDPPacket::MSP_UDP_Binding_Req, &q, true}}) {
        MC_Ref<MSPUDPPacket> p = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
        if (!p || !p->encrypt_user_data(c.pdu->data(), static_cast<u16>(c.pdu->length()), 0, nullptr, nullptr))
            continue;
        p->set_packet_type(c.type);
        p->set_tag(1);
        // 3 picks the SBC's address as the source, 0 the server's; bit 2 is clear in both, so the
        // bytes are fed as they are.
        Bytes b = {static_cast<u8>(c.sbc ? 3 : 0)};
        if (c.sbc) {
            MC_Byte_Stream sbc(MSP_SBC_HEADER_SIZE);
            if (encode_sbc_header(sbc, "10.0.0.2") != MSP_SBC_HEADER_SIZE) continue;
            b.insert(b.end(), sbc.data(), sbc.data() + sbc.length());
        }
        b.insert(b.end(), p->buffer, p->buffer + p->data_length);
        out.push_back(b);
    }
    return out;
}

// For fuzz_encrypted: the plain-packet inputs of receive_seeds.
std::vector<Bytes> encrypted_seeds() {
    std::vector<Bytes> out;
    // Bit 2 marks the plain-packet form. The first byte is kept, since fuzz_encrypted still takes
    // the source from its low two bits.
    for (const Bytes& b : receive_seeds())
        if (!b.empty() && (b[0] & 4) != 0) out.push_back(b);
    return out;
}

// A folder that exists already is fine; one that cannot be made fails the writes.
void make_folder(const std::string& dir) {
    std::error_code ec;
    // Makes one level only, so the parent must exist already. With ec given, a failure is not
    // thrown.
    std::filesystem::create_directory(dir, ec);
}

// Names files by position, seed_0 onwards, replacing those of the same name, and stops at the
// first failed write.
bool write_corpus(const std::string& dir, const std::vector<Bytes>& seeds) {
    make_folder(dir);
    for (size_t i = 0; i < seeds.size(); ++i) {
        if (!write_file(dir + "/seed_" + std::to_string(i), seeds[i])) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    // Must run before any seed is made: it sets the CBC IV that the targets set too.
    fuzz_setup();
    const std::string dir = argv[1];
    make_folder(dir);
    if (!write_corpus(dir + "/fuzz_pdu", pdu_seeds()) || !write_corpus(dir + "/fuzz_decrypt", decrypt_seeds()) ||
        !write_corpus(dir + "/fuzz_receive", receive_seeds()) ||
        !write_corpus(dir + "/fuzz_encrypted", encrypted_seeds())) {
        std::fprintf(stderr, "fuzz_seeds: cannot write under %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
