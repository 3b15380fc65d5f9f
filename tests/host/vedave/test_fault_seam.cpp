// The fault seam: every scripted result reaches the caller, fed datagrams
// arrive through on_read with their made-up source, and a send that returned
// 0 is followed by exactly one on_write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <vedave/mc_net_fault.h>
#include <vedave/mc_socket.h>

#include "net_fault_script.h"
#include "udp_test_util.h"

using namespace udp_test;

namespace {

// One socket on loopback, bound, with the script installed before it exists.
class Fault_Seam : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine_.ok());
        s_ = open_socket(engine_.get(), AF_INET, &h_, "127.0.0.1");
        ASSERT_TRUE(s_);
        self_ = local_address(s_.get());
    }
    void TearDown() override { s_.reset(); }

    int send(const std::string& head, const std::string& data) {
        return s_->send_to(&self_, head.empty() ? nullptr : reinterpret_cast<const u8*>(head.data()),
                           static_cast<u32>(head.size()), reinterpret_cast<const u8*>(data.data()),
                           static_cast<u32>(data.size()));
    }
    int recv() {
        u8 buf[256];
        sockaddr_storage from;
        return s_->recv_from(buf, sizeof(buf), &from);
    }

    Net_Fault_Script script_;
    Pumped_Engine engine_;
    Recording_Handler h_;
    Socket_Ptr s_;
    sockaddr_storage self_{};
};

TEST_F(Fault_Seam, ScriptedReceiveResultsReachTheCallerInOrderBeforeTheSystem) {
    h_.read_hook = [](IMC_Socket*) { return 0; };  // leave reading to the test
    ASSERT_EQ(send("", "real"), 4);
    ASSERT_TRUE(engine_.pump_until([&] { return h_.reads.load() > 0; }));
    script_.fail_next_recv();
    script_.fail_next_recv(-7);
    script_.recv_returns_zero_next(2);
    EXPECT_EQ(recv(), -1);
    EXPECT_EQ(recv(), -7);
    EXPECT_EQ(recv(), 0);
    EXPECT_EQ(recv(), 0);
    // The real datagram waited underneath all along.
    EXPECT_EQ(recv(), 4);
    EXPECT_EQ(recv(), 0);
    EXPECT_EQ(script_.recv_count(), 6);
}

TEST_F(Fault_Seam, ScriptedSendResultsReachTheCallerAndSendNothing) {
    script_.fail_next_sends(2);
    script_.fail_next_sends(1, -3);
    EXPECT_EQ(send("", "a"), -1);
    EXPECT_EQ(send("", "b"), -1);
    EXPECT_EQ(send("", "c"), -3);
    EXPECT_EQ(send("hh", "d"), 3);
    ASSERT_TRUE(engine_.pump_until([&] { return h_.received_count() == 1; }));
    EXPECT_EQ(h_.received[0].bytes, (std::vector<u8>{'h', 'h', 'd'}));

    // Every send is kept, head and data as one datagram, with its target.
    std::vector<Net_Fault_Script::Sent_Datagram> sent = script_.sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_TRUE(sent[0].scripted);
    EXPECT_EQ(sent[2].result, -3);
    EXPECT_FALSE(sent[3].scripted);
    EXPECT_EQ(sent[3].bytes, (std::vector<u8>{'h', 'h', 'd'}));
    EXPECT_EQ(sent[3].socket, s_.get());
    EXPECT_TRUE(same_address(sent[3].to, self_));
}

TEST_F(Fault_Seam, ZeroSendIsFollowedByOneOnWriteThatMaySendAgain) {
    std::vector<int> retried;
    h_.write_hook = [&](IMC_Socket*) {
        retried.push_back(send("", "again"));
        return 0;
    };
    script_.sends_return_zero(2);
    EXPECT_EQ(send("", "first"), 0);
    EXPECT_EQ(send("", "second"), 0);  // already waiting: still one on_write
    ASSERT_TRUE(engine_.pump_until([&] { return h_.writes.load() == 1; }));
    ASSERT_TRUE(engine_.pump_until([&] { return h_.received_count() == 1; }));
    // Writability is not watched any more once on_write ran: no spinning.
    engine_.pump_turns(5);
    EXPECT_EQ(h_.writes.load(), 1);
    EXPECT_EQ(retried, std::vector<int>{5});
    EXPECT_EQ(h_.received[0].bytes, (std::vector<u8>{'a', 'g', 'a', 'i', 'n'}));
}

TEST_F(Fault_Seam, UnwatchedZeroSendIsFollowedByNoOnWrite) {
    script_.watch_writable(false);
    script_.sends_return_zero(1);
    EXPECT_EQ(send("", "first"), 0);
    // The real socket is writable all along; nothing watches for it.
    engine_.pump_turns(5);
    EXPECT_EQ(h_.writes.load(), 0);

    script_.watch_writable(true);
    script_.sends_return_zero(1);
    EXPECT_EQ(send("", "second"), 0);
    ASSERT_TRUE(engine_.pump_until([&] { return h_.writes.load() == 1; }));
}

TEST_F(Fault_Seam, SetOptionsAreRecordedAndStillReachTheSystem) {
    const int small = 4096, odd = 1;
    EXPECT_EQ(s_->set_option(MC_SOL_SOCKET, MC_SO_RCVBUF, &small, sizeof small), 0);
    EXPECT_EQ(s_->set_option(MC_SOL_SOCKET, MC_SO_MAX_MSG_SIZE, &odd, sizeof odd), -1);  // a query only
    std::vector<Net_Fault_Script::Option_Set> sets = script_.option_sets();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].socket, s_.get());
    EXPECT_EQ(sets[0].level, MC_SOL_SOCKET);
    EXPECT_EQ(sets[0].name, MC_SO_RCVBUF);
    EXPECT_EQ(sets[0].value, 4096);
    EXPECT_EQ(sets[0].length, 4u);
    EXPECT_EQ(sets[1].name, MC_SO_MAX_MSG_SIZE);
    int granted = 0;
    u32 length = sizeof granted;
    ASSERT_EQ(s_->get_option(MC_SOL_SOCKET, MC_SO_RCVBUF, &granted, &length), 0);
    // Linux doubles what was asked; Windows grants it as asked.
    EXPECT_TRUE(granted == 4096 || granted == 2 * 4096) << granted;
}

TEST_F(Fault_Seam, FedDatagramsArriveThroughOnReadWithTheirSource) {
    // A made-up source: never sent to, only reported.
    sockaddr_storage fake = make_address("192.0.2.7", 4000);
    h_.capacity = 8;
    ASSERT_EQ(send("", "real"), 4);
    ASSERT_EQ(script_.feed(s_.get(), "fed-one", 7, fake), 0);
    ASSERT_EQ(script_.feed(s_.get(), "too-long-for-8", 14, fake), 0);  // dropped like a real one
    ASSERT_EQ(script_.feed(s_.get(), "fed-two", 7, fake), 0);
    ASSERT_TRUE(engine_.pump_until([&] { return h_.received_count() == 3; }));
    EXPECT_EQ(h_.received[0].bytes, (std::vector<u8>{'f', 'e', 'd', '-', 'o', 'n', 'e'}));
    EXPECT_TRUE(same_address(h_.received[0].from, fake));
    EXPECT_EQ(h_.received[1].bytes.size(), 7u);
    EXPECT_TRUE(same_address(h_.received[2].from, self_));
}

TEST_F(Fault_Seam, RaisedReadableAfterReleaseDoesNothing) {
    sockaddr_storage fake = make_address("192.0.2.7", 4000);
    ASSERT_EQ(script_.feed(s_.get(), "late", 4, fake), 0);
    // The queued message keeps the object; it finds it closed.
    s_.reset();
    engine_.pump_turns(3);
    EXPECT_EQ(h_.reads.load(), 0);
    EXPECT_EQ(script_.released_count(), 1);
    EXPECT_EQ(mcnet_raise_readable(nullptr), -1);
}

TEST_F(Fault_Seam, ReleaseInsideOnWriteIsSafe) {
    IMC_Socket* s = s_.release();  // the handler gives it back
    h_.write_hook = [](IMC_Socket* socket) {
        socket->release();
        return 0;
    };
    script_.sends_return_zero(1);
    const u8 x = 'x';
    EXPECT_EQ(s->send_to(&self_, nullptr, 0, &x, 1), 0);
    ASSERT_TRUE(engine_.pump_until([&] { return h_.writes.load() == 1; }));
    engine_.pump_turns(3);
    EXPECT_EQ(h_.reads.load(), 0);
    EXPECT_EQ(script_.released_count(), 1);
}

TEST(Fault_Seam_Setup, ScriptedCreatesAndBindsFail) {
    Net_Fault_Script script;
    Pumped_Engine engine;
    Recording_Handler h;
    script.fail_next_create(1);
    u8 mode = 0;
    EXPECT_EQ(mcnet_create_socket(2, 0, engine.get(), AF_INET, 1, &mode), nullptr);
    EXPECT_EQ(script.created_count(), 0);
    EXPECT_EQ(script.released_count(), 1);

    Socket_Ptr s(mcnet_create_socket(2, 0, engine.get(), AF_INET, 1, &mode));
    ASSERT_TRUE(s);
    EXPECT_EQ(script.created_count(), 1);
    EXPECT_EQ(script.last_socket(), s.get());
    ASSERT_EQ(s->prepare_step_1(), 0);
    // A datagram waiting for the next bound socket is read without any
    // readable event; a failed bind does not take it.
    sockaddr_storage fake = make_address("192.0.2.7", 4000);
    script.feed_at_next_bind("early", 5, fake);
    script.fail_next_binds(1);
    u16 port = 0;
    EXPECT_EQ(s->bind("127.0.0.1", &port), -1);
    EXPECT_EQ(s->bind("127.0.0.1", &port), 0);
    EXPECT_NE(port, 0);
    EXPECT_EQ(script.bind_count(), 2);
    EXPECT_EQ(script.bind_ports(), (std::vector<u16>{0, 0}));
    u8 buf[16];
    sockaddr_storage from;
    EXPECT_EQ(s->recv_from(buf, sizeof buf, &from), 5);
    EXPECT_TRUE(same_address(from, fake));
    EXPECT_EQ(s->recv_from(buf, sizeof buf, &from), 0);
}

}  // namespace
