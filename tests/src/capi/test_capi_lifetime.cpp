// The C interface's handles and adapters when callbacks change what they
// run inside: a user detached, a socket or engine destroyed, a listener
// replaced from its own callback. Run over loopback against the relay; the
// sanitizer builds turn a freed adapter that is still used into a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "held_call.h"
#include "mspudp.h"
#include "relay_server.h"
#include "test_keys.h"

namespace {

constexpr u32 CONF = 7;

// A socket on engine at 127.0.0.1, any port.
mspudp_socket_config socket_config(mspudp_engine* engine, const char* name) {
    mspudp_socket_config c;
    std::memset(&c, 0, sizeof(c));
    c.struct_size = sizeof(c);
    c.name = name;
    c.engine = engine;
    c.local_ip = "127.0.0.1";
    return c;
}

// A user of conference CONF, node node, at the relay on loopback.
mspudp_user_config user_config(u32 node, u16 relay_port) {
    mspudp_user_config u;
    std::memset(&u, 0, sizeof(u));
    u.struct_size = sizeof(u);
    u.conf_id = CONF;
    u.node_id = node;
    u.site_num = node * 10;
    u.server_ip = "127.0.0.1";
    u.server_port = relay_port;
    return u;
}

struct Capi_Conference : ::testing::Test {
    void SetUp() override {
        Relay_Options o;
        o.verbosity = 0;
        o.keep_alive_ms = 0;
        relay = new Relay_Server(o);
        ASSERT_EQ(relay->start(), 0);
        ASSERT_EQ(mspudp_engine_create("capi_business", MSPUDP_ENGINE_PUMPED, &engine), MSPUDP_OK);
        const mspudp_socket_config c = socket_config(engine, "capi");
        ASSERT_EQ(mspudp_socket_create(&c, &socket), MSPUDP_OK);
    }
    void TearDown() override {
        if (socket != nullptr) {
            EXPECT_EQ(mspudp_socket_destroy(socket), MSPUDP_OK);
        }
        if (engine != nullptr) {
            EXPECT_EQ(mspudp_engine_destroy(engine), MSPUDP_OK);
        }
        relay->stop();
        delete relay;
    }

    // Pumps the engine until done() holds, for at most 10 s.
    bool pump_until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            if (engine == nullptr || mspudp_engine_run(engine, 10) != MSPUDP_OK) return done();
        }
        return true;
    }

    u16 attach(u32 node, const mspudp_user_callbacks* cb) {
        const mspudp_user_config u = user_config(node, relay->port());
        u16 tag = 0;
        EXPECT_EQ(mspudp_socket_attach_user(socket, &u, cb, &tag), MSPUDP_OK);
        return tag;
    }

    int send_gcm(u16 tag, const char* text) {
        return mspudp_socket_send(socket, tag, 1, 5, reinterpret_cast<const uint8_t*>(text),
                                  static_cast<uint16_t>(std::strlen(text)), MSPUDP_ALG_AES_256_GCM, IV_A, KEY_A);
    }

    Relay_Server* relay = nullptr;
    mspudp_engine* engine = nullptr;
    mspudp_socket* socket = nullptr;
};

// What each user's callbacks see, with an action a test runs inside one.
struct User_Probe {
    Capi_Conference* t = nullptr;
    u16 tag = 0;
    int bound = 0;
    int data = 0;
    int keys = 0, algs = 0, ivs = 0;
    std::function<void()> in_key;
    std::function<void()> in_data;
};

mspudp_user_callbacks callbacks_of(User_Probe* p) {
    mspudp_user_callbacks cb;
    std::memset(&cb, 0, sizeof(cb));
    cb.struct_size = sizeof(cb);
    cb.user_data = p;
    cb.on_bound = [](void* ud, uint16_t, uint32_t) { ++static_cast<User_Probe*>(ud)->bound; };
    cb.on_data = [](void* ud, uint16_t, uint32_t, uint32_t, uint8_t, uint8_t, const uint8_t*, uint32_t) {
        User_Probe* u = static_cast<User_Probe*>(ud);
        ++u->data;
        if (u->in_data) u->in_data();
    };
    cb.get_key = [](void* ud, uint32_t) -> const uint8_t* {
        User_Probe* u = static_cast<User_Probe*>(ud);
        ++u->keys;
        if (u->in_key) u->in_key();
        return KEY_A;
    };
    cb.get_alg = [](void* ud, uint32_t) -> int {
        ++static_cast<User_Probe*>(ud)->algs;
        return MSPUDP_ALG_AES_256_GCM;
    };
    cb.get_iv = [](void* ud, uint32_t) -> const uint8_t* {
        ++static_cast<User_Probe*>(ud)->ivs;
        return IV_A;
    };
    return cb;
}

// Two bound users of one conference: what one sends the relay hands the other.
struct Capi_Two_Users : Capi_Conference {
    void SetUp() override {
        Capi_Conference::SetUp();
        if (HasFatalFailure()) return;
        a.t = b.t = this;
        mspudp_user_callbacks ca = callbacks_of(&a), cb = callbacks_of(&b);
        a.tag = attach(1, &ca);
        b.tag = attach(2, &cb);
        ASSERT_TRUE(pump_until([&] { return a.bound > 0 && b.bound > 0; }));
    }
    User_Probe a, b;
};

TEST_F(Capi_Two_Users, AUserDetachedInsideItsKeyCallbackIsStillAskedTheRestOfThatPacket) {
    // The socket asks key, IV and algorithm of the same sink in one go: the
    // adapter must outlive the detach that the first question made.
    b.in_key = [this] { EXPECT_EQ(mspudp_socket_detach_user(socket, b.tag), MSPUDP_OK); };
    ASSERT_EQ(send_gcm(a.tag, "hello"), MSPUDP_OK);
    ASSERT_TRUE(pump_until([&] { return b.keys > 0; }));
    EXPECT_EQ(b.ivs, 1);
    EXPECT_EQ(b.algs, 1);
    EXPECT_EQ(mspudp_socket_detach_user(socket, b.tag), MSPUDP_ERR_NOT_FOUND);
    // The adapter is freed by a later turn; the user hears nothing more.
    ASSERT_EQ(send_gcm(a.tag, "hello"), MSPUDP_OK);
    pump_until([] { return false; });
    EXPECT_EQ(b.keys, 1);
}

TEST_F(Capi_Two_Users, SocketAndEngineDestroyedInsideADataCallback) {
    b.in_data = [this] {
        EXPECT_EQ(mspudp_engine_destroy(engine), MSPUDP_ERR_BUSY);
        EXPECT_EQ(mspudp_socket_destroy(socket), MSPUDP_OK);
        EXPECT_EQ(mspudp_engine_destroy(engine), MSPUDP_OK);
        socket = nullptr;
        engine = nullptr;
    };
    ASSERT_EQ(send_gcm(a.tag, "hello"), MSPUDP_OK);
    EXPECT_TRUE(pump_until([&] { return engine == nullptr; }));
    EXPECT_EQ(b.data, 1);
}

TEST_F(Capi_Two_Users, AnEngineTurnInsideAnEngineCallbackIsRefused) {
    int nested = MSPUDP_OK;
    b.in_data = [&] { nested = mspudp_engine_run(engine, 0); };
    ASSERT_EQ(send_gcm(a.tag, "hello"), MSPUDP_OK);
    ASSERT_TRUE(pump_until([&] { return b.data > 0; }));
    EXPECT_EQ(nested, MSPUDP_ERR_BUSY);
}

TEST(Capi_Threaded, AUserDetachedFromAnotherThreadWhileItsDataArrivesIsFreedSafely) {
    // The engine's own thread delivers; the test thread detaches the
    // receiver in the middle of the stream, then destroys everything.
    Relay_Options o;
    o.verbosity = 0;
    o.keep_alive_ms = 0;
    Relay_Server relay(o);
    ASSERT_EQ(relay.start(), 0);
    mspudp_engine* engine = nullptr;
    ASSERT_EQ(mspudp_engine_create("capi_thread", MSPUDP_ENGINE_THREAD, &engine), MSPUDP_OK);
    const mspudp_socket_config c = socket_config(engine, "capi_thread");
    mspudp_socket* socket = nullptr;
    ASSERT_EQ(mspudp_socket_create(&c, &socket), MSPUDP_OK);

    struct Counts {
        std::atomic<int> bound{0};
        std::atomic<int> data{0};
    } counts;
    mspudp_user_callbacks cb;
    std::memset(&cb, 0, sizeof(cb));
    cb.struct_size = sizeof(cb);
    cb.user_data = &counts;
    cb.on_bound = [](void* ud, uint16_t, uint32_t) { ++static_cast<Counts*>(ud)->bound; };
    cb.on_data = [](void* ud, uint16_t, uint32_t, uint32_t, uint8_t, uint8_t, const uint8_t*, uint32_t) {
        ++static_cast<Counts*>(ud)->data;
    };
    u16 sender = 0, receiver = 0;
    mspudp_user_config u = user_config(1, relay.port());
    ASSERT_EQ(mspudp_socket_attach_user(socket, &u, &cb, &sender), MSPUDP_OK);
    u = user_config(2, relay.port());
    ASSERT_EQ(mspudp_socket_attach_user(socket, &u, &cb, &receiver), MSPUDP_OK);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counts.bound.load() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(counts.bound.load(), 2);

    const uint8_t line[] = "a line";
    for (int i = 0; i < 400; ++i) {
        if (i == 200) {
            EXPECT_EQ(mspudp_socket_detach_user(socket, receiver), MSPUDP_OK);
        }
        const int r = mspudp_socket_send(socket, sender, 0, 0, line, sizeof(line), 0, nullptr, nullptr);
        EXPECT_EQ(r, MSPUDP_OK);
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // paces the relay
    }
    const int heard = counts.data.load();
    EXPECT_LE(heard, 400);
    EXPECT_EQ(mspudp_socket_send(socket, receiver, 0, 0, line, sizeof(line), 0, nullptr, nullptr),
              MSPUDP_ERR_NOT_FOUND);
    EXPECT_EQ(mspudp_socket_destroy(socket), MSPUDP_OK);
    EXPECT_EQ(mspudp_engine_destroy(engine), MSPUDP_OK);
    relay.stop();
}

struct Listener_Probe {
    Capi_Conference* t = nullptr;
    int opened = 0, closed = 0;
    uint16_t opened_port = 0;
    Listener_Probe* next = nullptr;  // set as the listener from inside on_port_closed
};

mspudp_listener_callbacks listener_of(Listener_Probe* p) {
    mspudp_listener_callbacks cb;
    std::memset(&cb, 0, sizeof(cb));
    cb.struct_size = sizeof(cb);
    cb.user_data = p;
    cb.on_port_opened = [](void* ud, const char*, uint16_t port) {
        Listener_Probe* l = static_cast<Listener_Probe*>(ud);
        ++l->opened;
        l->opened_port = port;
    };
    cb.on_port_closed = [](void* ud, uint32_t) {
        Listener_Probe* l = static_cast<Listener_Probe*>(ud);
        ++l->closed;
        if (l->next != nullptr) {
            mspudp_listener_callbacks n = listener_of(l->next);
            EXPECT_EQ(mspudp_socket_set_listener(l->t->socket, &n), MSPUDP_OK);
        }
    };
    return cb;
}

TEST_F(Capi_Conference, AListenerReplacedFromItsOwnCallbackHearsTheEventsAfterIt) {
    // Opened before any listener: the first event told is the reset's close.
    mspudp_socket_state st;
    std::memset(&st, 0, sizeof(st));
    st.struct_size = sizeof(st);
    ASSERT_TRUE(pump_until([&] { return mspudp_socket_get_state(socket, &st) == MSPUDP_OK && st.port_open == 1; }));
    Listener_Probe second, first;
    second.t = first.t = this;
    first.next = &second;
    mspudp_listener_callbacks l = listener_of(&first);
    ASSERT_EQ(mspudp_socket_set_listener(socket, &l), MSPUDP_OK);
    ASSERT_EQ(mspudp_socket_reset_local_ip(socket, "127.0.0.1"), MSPUDP_OK);
    ASSERT_TRUE(pump_until([&] { return first.closed > 0; }));
    // The reopen that follows goes to the new listener or, posted before the
    // change, nowhere; a second reset is told to the new listener alone.
    ASSERT_TRUE(pump_until([&] { return mspudp_socket_get_state(socket, &st) == MSPUDP_OK && st.port_open == 1; }));
    ASSERT_EQ(mspudp_socket_reset_local_ip(socket, "127.0.0.1"), MSPUDP_OK);
    ASSERT_TRUE(pump_until([&] {
        return second.closed > 0 && mspudp_socket_get_state(socket, &st) == MSPUDP_OK && st.port_open == 1 &&
               second.opened_port == st.bound_port;
    }));
    EXPECT_EQ(second.closed, 1);
    EXPECT_EQ(first.closed, 1);
    EXPECT_EQ(first.opened, 0);
}

// A call that passed the handle's own check just before a destroy on
// another thread began, held inside the socket until the destroy has
// returned: the socket refuses it, the call says MSPUDP_ERR_CLOSED (having
// freed the callbacks it copied, which the socket never saw), and nothing
// is ever called.
TEST_F(Capi_Conference, ACallOvertakenByADestroyIsRefusedAsClosed) {
    User_Probe user;
    user.t = this;
    Listener_Probe listener;
    listener.t = this;
    struct Case {
        const char* name;
        MSPUDPCallPoint point;
        std::function<int(mspudp_socket*)> call;
    };
    const Case cases[] = {
        {"set_listener", MSPUDPCallPoint::SET_LISTENER,
         [&](mspudp_socket* s) {
             const mspudp_listener_callbacks cb = listener_of(&listener);
             return mspudp_socket_set_listener(s, &cb);
         }},
        {"attach_user", MSPUDPCallPoint::ATTACH_USER,
         [&](mspudp_socket* s) {
             const mspudp_user_callbacks cb = callbacks_of(&user);
             const mspudp_user_config u = user_config(9, relay->port());
             u16 tag = 0;
             return mspudp_socket_attach_user(s, &u, &cb, &tag);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const mspudp_socket_config sc = socket_config(engine, "capi_held");
        mspudp_socket* s = nullptr;
        ASSERT_EQ(mspudp_socket_create(&sc, &s), MSPUDP_OK);
        int status = MSPUDP_OK;
        {
            Held_Call held(c.point, [&] { status = c.call(s); });
            ASSERT_TRUE(held.reached());
            EXPECT_EQ(mspudp_socket_destroy(s), MSPUDP_OK);
            held.let_go();
        }
        EXPECT_EQ(status, MSPUDP_ERR_CLOSED) << mspudp_status_text(status);
        // What the engine still holds for the socket runs (and calls nobody).
        for (int i = 0; i < 10; ++i) ASSERT_EQ(mspudp_engine_run(engine, 0), MSPUDP_OK);
    }
    EXPECT_EQ(listener.opened + listener.closed, 0);
    EXPECT_EQ(user.bound, 0);
}

TEST_F(Capi_Conference, EngineModesAndTheirRules) {
    mspudp_engine* threaded = nullptr;
    mspudp_engine* external = nullptr;
    ASSERT_EQ(mspudp_engine_create("capi_thread", MSPUDP_ENGINE_THREAD, &threaded), MSPUDP_OK);
    ASSERT_EQ(mspudp_engine_create("capi_external", MSPUDP_ENGINE_EXTERNAL, &external), MSPUDP_OK);
    intptr_t fd = 0;
    int timeout = 0;
    struct Row {
        const char* what;
        int got, want;
    } rows[] = {
        {"run a threaded engine", mspudp_engine_run(threaded, 0), MSPUDP_ERR_INVALID},
        {"run an external engine with a wait", mspudp_engine_run(external, 10), MSPUDP_ERR_INVALID},
        {"run an external engine", mspudp_engine_run(external, 0), MSPUDP_OK},
        {"run with a time-out below -1", mspudp_engine_run(engine, -2), MSPUDP_ERR_INVALID},
        {"unknown mode", mspudp_engine_create("x", 3, &threaded), MSPUDP_ERR_INVALID},
        {"destroy an engine a socket uses", mspudp_engine_destroy(engine), MSPUDP_ERR_BUSY},
        {"next time-out of a pumped engine", mspudp_engine_next_timeout_ms(engine, &timeout), MSPUDP_OK},
        {"descriptor of a pumped engine", mspudp_engine_backend_fd(engine, &fd), MSPUDP_OK},
    };
    for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what << ": " << mspudp_status_text(r.got);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(timeout, -1);
#if !defined(_WIN32)
    ASSERT_EQ(mspudp_engine_backend_fd(external, &fd), MSPUDP_OK);
    EXPECT_GE(fd, 0);
#endif
    EXPECT_EQ(mspudp_engine_destroy(threaded), MSPUDP_OK);
    EXPECT_EQ(mspudp_engine_destroy(external), MSPUDP_OK);
}

}  // namespace
