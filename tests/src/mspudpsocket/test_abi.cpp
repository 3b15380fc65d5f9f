// The binary interface as a caller built by another compiler sees it: a
// socket from mcmsp_create_socket is driven only through its vtable slots,
// read by index and called through plain function pointers with the object
// as first argument, and the caller's sink is a hand-made table of plain
// functions behind a pointer at the object's start. So slot N of each
// interface must be the operation that the header declares N-th, with no
// slot before them (the socket's interface has no virtual destructor, the
// sink's destructor comes after its operations), and the stats structs must
// keep the offsets that every compiler gives them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <typeinfo>
#include <vector>

#include "imspudpsocket.h"
#include "msp_harness.h"
#include "mspudp_listener.h"
#include "mspudp_stats.h"
#include "test_keys.h"

// Member functions on 32-bit Windows take the object in ECX (__thiscall)
// with every compiler there; elsewhere it is an ordinary first argument.
#if defined(_WIN32) && defined(__i386__)
#define MEMBER_CALL __attribute__((thiscall))
#elif defined(_MSC_VER) && defined(_M_IX86)
#define MEMBER_CALL __thiscall
#else
#define MEMBER_CALL
#endif

namespace {

// The documented layout of the stats structs: only fixed-size fields,
// aligned so that no compiler pads them differently.
static_assert(offsetof(MSPUDPSocketStats, version) == 4, "socket stats layout");
static_assert(offsetof(MSPUDPSocketStats, datagrams_sent) == 8, "socket stats layout");
static_assert(offsetof(MSPUDPSocketStats, open_failures) == 8 + 18 * 8, "socket stats layout");
static_assert(offsetof(MSPUDPSocketStats, send_queue_length) == 160, "socket stats layout");
static_assert(offsetof(MSPUDPSocketStats, users) == 164, "socket stats layout");
static_assert(offsetof(MSPUDPSocketStats, delivery_drops) == 168, "socket stats layout");
static_assert(offsetof(MSPUDPSocketStats, delivery_queue_length) == 176, "socket stats layout");
static_assert(offsetof(MSPUDPSocketStats, binding_responses_dropped) == 184, "socket stats layout");
static_assert(sizeof(MSPUDPSocketStats) == 192, "socket stats layout");
static_assert(offsetof(MSPUDPUserStats, datagrams_sent) == 8, "user stats layout");
static_assert(offsetof(MSPUDPUserStats, timeouts) == 72, "user stats layout");
static_assert(sizeof(MSPUDPUserStats) == 80, "user stats layout");
static_assert(offsetof(MSPUDPSocketState, port_open) == 8, "socket state layout");
static_assert(offsetof(MSPUDPSocketState, bound_port) == 12, "socket state layout");
static_assert(offsetof(MSPUDPSocketState, bound_ip) == 16, "socket state layout");
static_assert(offsetof(MSPUDPSocketState, last_error) == 144, "socket state layout");
static_assert(offsetof(MSPUDPSocketState, last_error_text) == 148, "socket state layout");
static_assert(offsetof(MSPUDPSocketState, last_close_reason) == 276, "socket state layout");
static_assert(offsetof(MSPUDPSocketState, failed_opens_in_row) == 280, "socket state layout");
static_assert(sizeof(MSPUDPSocketState) == 284, "socket state layout");

// IMSPUDPSocket's slots, as a foreign caller declares them.
using Destroy_Fn = void(MEMBER_CALL*)(void* self);
using Reset_Local_Ip_Fn = void(MEMBER_CALL*)(void* self, const char* new_ip);
using Attach_User_Fn = u16(MEMBER_CALL*)(void* self, void* sink, u32 conf_id, u32 node_id, u32 site_num,
                                         u32 user_context, const char* remote_addr, u16 remote_port,
                                         const char* remote_nat_ip);
using Detach_User2_Fn = void(MEMBER_CALL*)(void* self, u32 conf_id, u32 node_id);
using Detach_User_Fn = void(MEMBER_CALL*)(void* self, u16 local_tag);
using Detach_Conf_Fn = void(MEMBER_CALL*)(void* self, u32 conf_id);
using Send_Data_Fn = void(MEMBER_CALL*)(void* self, u16 tag, u8 channel_id, u8 data_type, const u8* data, u16 data_len,
                                        u8 alg, const u8* iv, const u8* key);

// Any function pointer type fits a slot; this one converts to the others
// without a warning.
using Slot = void (*)();

template <class Fn>
Fn slot(void* object, int index) {
    const Slot* table = *static_cast<const Slot* const*>(object);
    return reinterpret_cast<Fn>(table[index]);
}

// A socket seen only as the pointer the factory returned.
struct Foreign_Socket {
    void* self;

    void destroy() { slot<Destroy_Fn>(self, 0)(self); }
    void reset_local_ip(const char* ip) { slot<Reset_Local_Ip_Fn>(self, 1)(self, ip); }
    u16 attach_user(void* sink, u32 conf_id, u32 node_id, u32 site_num, u32 user_context) {
        return slot<Attach_User_Fn>(self, 2)(self, sink, conf_id, node_id, site_num, user_context, SERVER_IP,
                                             SERVER_PORT, nullptr);
    }
    void detach_user2(u32 conf_id, u32 node_id) { slot<Detach_User2_Fn>(self, 3)(self, conf_id, node_id); }
    void detach_user(u16 tag) { slot<Detach_User_Fn>(self, 4)(self, tag); }
    void detach_conf(u32 conf_id) { slot<Detach_Conf_Fn>(self, 5)(self, conf_id); }
    void send_data(u16 tag, u8 channel_id, u8 data_type, const std::vector<u8>& data, u8 alg, const u8* iv,
                   const u8* key) {
        slot<Send_Data_Fn>(self, 6)(self, tag, channel_id, data_type, data.data(), static_cast<u16>(data.size()), alg,
                                    iv, key);
    }

    MSPUDPSocketStats stats() const {
        MSPUDPSocketStats st;
        std::memset(&st, 0, sizeof st);
        st.struct_size = sizeof st;
        EXPECT_EQ(mcmsp_get_socket_stats(static_cast<IMSPUDPSocket*>(self), &st), 0);
        return st;
    }
    bool has_user(u16 tag) const {
        MSPUDPUserStats st;
        std::memset(&st, 0, sizeof st);
        st.struct_size = sizeof st;
        return mcmsp_get_user_stats(static_cast<IMSPUDPSocket*>(self), tag, &st) == 0;
    }
};

// A sink as a caller of another compiler lays it out: a pointer to a table
// of plain functions, in IMSPUDPUserSink's order, then the caller's data.
struct Table_Sink;
struct Table_Sink_Vtable {
    void(MEMBER_CALL* on_user_data)(Table_Sink* self, u16 local_tag, u32 site_num, u32 user_context, u8 channel_id,
                                    u8 data_type, const u8* data, u32 data_len);
    void(MEMBER_CALL* on_user_bound)(Table_Sink* self, u16 local_tag, u32 site_num);
    void(MEMBER_CALL* on_user_error)(Table_Sink* self, u16 local_tag, u32 site_num, u32 reason);
    const u8*(MEMBER_CALL* get_encrypt_key)(Table_Sink* self, u32 conf_id);
    u8(MEMBER_CALL* get_encrypt_alg)(Table_Sink* self, u32 conf_id);
    const u8*(MEMBER_CALL* get_encrypt_iv)(Table_Sink* self, u32 conf_id);
    // The destructor's entries (one with MSVC, two with GCC and clang); the
    // socket never calls them.
    void(MEMBER_CALL* destructor[2])(Table_Sink* self);
};

struct Table_Sink {
    const Table_Sink_Vtable* vtable;
    std::vector<std::string> calls;
    std::vector<u8> data;

    static std::string n(u32 v) { return std::to_string(v); }

    static void MEMBER_CALL on_user_data(Table_Sink* self, u16 local_tag, u32 site_num, u32 user_context, u8 channel_id,
                                         u8 data_type, const u8* data, u32 data_len) {
        self->calls.push_back("data tag=" + n(local_tag) + " site=" + n(site_num) + " ctx=" + n(user_context) +
                              " ch=" + n(channel_id) + " type=" + n(data_type) + " len=" + n(data_len));
        self->data.assign(data, data + data_len);
    }
    static void MEMBER_CALL on_user_bound(Table_Sink* self, u16 local_tag, u32 site_num) {
        self->calls.push_back("bound tag=" + n(local_tag) + " site=" + n(site_num));
    }
    static void MEMBER_CALL on_user_error(Table_Sink* self, u16 local_tag, u32 site_num, u32 reason) {
        self->calls.push_back("error tag=" + n(local_tag) + " site=" + n(site_num) + " reason=" + n(reason));
    }
    static const u8* MEMBER_CALL get_encrypt_key(Table_Sink* self, u32 conf_id) {
        self->calls.push_back("key conf=" + n(conf_id));
        return KEY_A;
    }
    static u8 MEMBER_CALL get_encrypt_alg(Table_Sink* self, u32 conf_id) {
        self->calls.push_back("alg conf=" + n(conf_id));
        return ENCRYPT_ALG_AES_256_GCM;
    }
    static const u8* MEMBER_CALL get_encrypt_iv(Table_Sink* self, u32 conf_id) {
        self->calls.push_back("iv conf=" + n(conf_id));
        return IV_A;
    }
    static void MEMBER_CALL destructor(Table_Sink* self) { self->calls.push_back("destructor"); }

    // The two words in front of the table are those of the Itanium C++ ABI
    // (offset to the whole object, type info). The library never reads
    // them; UBSan's check of every virtual call does, and finds the sink's
    // interface there.
    struct Prefixed_Vtable {
        std::ptrdiff_t offset_to_top;
        const std::type_info* type;
        Table_Sink_Vtable table;
    };
    static const Prefixed_Vtable VTABLE;

    Table_Sink() : vtable(&VTABLE.table) {}
};

const Table_Sink::Prefixed_Vtable Table_Sink::VTABLE = {0,
                                                        &typeid(IMSPUDPUserSink),
                                                        {on_user_data,
                                                         on_user_bound,
                                                         on_user_error,
                                                         get_encrypt_key,
                                                         get_encrypt_alg,
                                                         get_encrypt_iv,
                                                         {destructor, destructor}}};

TEST(MspAbi, ASocketAndASinkWorkThroughTheirSlotsByIndex) {
    Msp_Harness h;
    Foreign_Socket s{static_cast<void*>(h.api())};
    Table_Sink sink;

    // Slot 2: attach_user, with the sink as nothing but its address.
    const u16 tag = s.attach_user(&sink, 7, 8, 9, 10);
    ASSERT_EQ(tag, 1);
    h.settle();
    std::vector<Sent_Packet> sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, MSPUDPPacket::MSP_UDP_Binding_Req);
    EXPECT_EQ(request_client_tag(sent[0]), tag);
    EXPECT_TRUE(s.has_user(tag));

    // The sink's slot 1: on_user_bound.
    ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(tag, 300), server()));
    EXPECT_EQ(sink.calls, std::vector<std::string>{"bound tag=1 site=9"});

    // Slot 6: send_data, encrypted with the arguments as given.
    const std::vector<u8> out = {1, 2, 3, 4, 5};
    h.clear_sent();
    s.send_data(tag, 3, 4, out, ENCRYPT_ALG_AES_256_GCM, IV_A, KEY_A);
    h.settle();
    sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 4 + MSPUDPPacket::USER_DATA_TYPE_OFFSET);
    EXPECT_EQ(sent[0].channel, 3);
    EXPECT_EQ(sent[0].tag, 300);
    EXPECT_NE(sent[0].flags & MSPUDPPacket::FLAG_ENCRYPTED, 0);

    // The sink's slots 3, 5 and 4 (key, IV, algorithm), then 0: on_user_data.
    sink.calls.clear();
    const std::vector<u8> in = {9, 8, 7};
    ASSERT_TRUE(h.deliver(Msp_Harness::data_packet(tag, 1, 5, 6, in, ENCRYPT_ALG_AES_256_GCM, IV_A, KEY_A), server()));
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"key conf=7", "iv conf=7", "alg conf=7",
                                                    "data tag=1 site=9 ctx=10 ch=5 type=6 len=3"}));
    EXPECT_EQ(sink.data, in);

    // The exported stats function on the same pointer.
    MSPUDPSocketStats st = s.stats();
    EXPECT_EQ(st.version, static_cast<u32>(MSPUDP_STATS_VERSION));
    EXPECT_EQ(st.users, 1u);
    EXPECT_EQ(st.deliveries, 1u);
    EXPECT_EQ(st.binding_requests_sent, 1u);
    EXPECT_EQ(st.binding_responses_received, 1u);
    EXPECT_EQ(st.datagrams_sent, 2u);

    // Slot 1: reset_local_ip; the sink's slot 2: on_user_error.
    sink.calls.clear();
    const int binds = h.net.bind_count();
    s.reset_local_ip("127.0.0.1");
    h.settle();
    EXPECT_EQ(h.net.bind_count(), binds + 1);
    EXPECT_EQ(sink.calls, std::vector<std::string>{"error tag=0 site=0 reason=0"});

    // Slots 3, 4 and 5: each detach takes its own user away.
    const u16 by_node = s.attach_user(&sink, 20, 1, 0, 0);
    const u16 by_tag = s.attach_user(&sink, 20, 2, 0, 0);
    const u16 by_conf = s.attach_user(&sink, 21, 1, 0, 0);
    ASSERT_TRUE(s.has_user(by_node) && s.has_user(by_tag) && s.has_user(by_conf));
    s.detach_user2(20, 1);
    EXPECT_FALSE(s.has_user(by_node));
    EXPECT_TRUE(s.has_user(by_tag));
    s.detach_user(by_tag);
    EXPECT_FALSE(s.has_user(by_tag));
    EXPECT_TRUE(s.has_user(by_conf));
    s.detach_conf(21);
    EXPECT_FALSE(s.has_user(by_conf));
    EXPECT_TRUE(s.has_user(tag));
    EXPECT_EQ(s.stats().users, 1u);

    // Slot 0: destroy.
    s.destroy();
    EXPECT_EQ(h.socket()->wait_stopped(20000), 0);
    EXPECT_EQ(exact_lines(h.trace, 2, "destroy socket."), 1u);
    h.settle();
    for (const std::string& c : sink.calls) EXPECT_NE(c, "destructor");
}

// A listener as a caller of another compiler lays it out: the five
// operations in IMSPUDPSocketListener's order and no destructor entry (its
// destructor is not virtual).
struct Table_Listener;
struct Table_Listener_Vtable {
    void(MEMBER_CALL* on_port_opened)(Table_Listener* self, const char* ip, u16 port);
    void(MEMBER_CALL* on_port_failed)(Table_Listener* self, const char* ip, u16 port, int error, const char* text);
    void(MEMBER_CALL* on_port_closed)(Table_Listener* self, u32 reason);
    void(MEMBER_CALL* on_user_binding)(Table_Listener* self, u16 tag, u32 site, u32 state);
    void(MEMBER_CALL* on_decrypt_failures)(Table_Listener* self, u16 tag, u32 site, u32 count);
};

struct Table_Listener {
    const Table_Listener_Vtable* vtable;
    std::vector<std::string> calls;

    static std::string n(u32 v) { return std::to_string(v); }
    static void MEMBER_CALL on_port_opened(Table_Listener* self, const char* ip, u16) {
        self->calls.push_back(std::string("opened ") + ip);
    }
    static void MEMBER_CALL on_port_failed(Table_Listener* self, const char* ip, u16, int error, const char*) {
        self->calls.push_back(std::string("failed ") + ip + " error=" + std::to_string(error));
    }
    static void MEMBER_CALL on_port_closed(Table_Listener* self, u32 reason) {
        self->calls.push_back("closed reason=" + n(reason));
    }
    static void MEMBER_CALL on_user_binding(Table_Listener* self, u16 tag, u32 site, u32 state) {
        self->calls.push_back("binding tag=" + n(tag) + " site=" + n(site) + " state=" + n(state));
    }
    static void MEMBER_CALL on_decrypt_failures(Table_Listener* self, u16 tag, u32 site, u32 count) {
        self->calls.push_back("decrypt tag=" + n(tag) + " site=" + n(site) + " count=" + n(count));
    }

    struct Prefixed_Vtable {
        std::ptrdiff_t offset_to_top;
        const std::type_info* type;
        Table_Listener_Vtable table;
    };
    static const Prefixed_Vtable VTABLE;

    Table_Listener() : vtable(&VTABLE.table) {}
};

const Table_Listener::Prefixed_Vtable Table_Listener::VTABLE = {
    0,
    &typeid(IMSPUDPSocketListener),
    {on_port_opened, on_port_failed, on_port_closed, on_user_binding, on_decrypt_failures}};

TEST(MspAbi, AListenerWorksThroughItsSlotsByIndex) {
    Msp_Harness h;
    Table_Sink sink;
    Table_Listener listener;
    ASSERT_EQ(mcmsp_set_socket_listener(h.api(), reinterpret_cast<IMSPUDPSocketListener*>(&listener)), 0);
    const u16 tag =
        h.api()->attach_user(reinterpret_cast<IMSPUDPUserSink*>(&sink), 7, 8, 9, 10, SERVER_IP, SERVER_PORT, nullptr);
    h.settle();
    ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(tag, 300), server()));  // slot 3
    // The sink has a key: plain data fails to decrypt (slot 4).
    ASSERT_TRUE(h.deliver(Msp_Harness::data_packet(tag, 1, 5, 6, {1, 2}), server()));
    h.net.fail_next_binds(1, 0);
    h.read_error();        // slots 2 and 3
    h.advance(500, 500);   // slot 1
    h.advance(3000, 500);  // slot 0
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"binding tag=1 site=9 state=1", "decrypt tag=1 site=9 count=1",
                                                        "closed reason=1", "binding tag=1 site=9 state=3",
                                                        "failed 127.0.0.1 error=0", "opened 127.0.0.1"}));
}

}  // namespace
