// Engine message round trips, against a plain std::mutex + std::deque +
// std::condition_variable queue doing the same work.
//
// - PostDispatch/N: the benchmark thread posts N messages to an
//   MC_Server_Engine and pumps it until all N have been dispatched.
// - CrossThreadRoundTrip: the benchmark thread posts one message to an
//   MC_Detached_Server_EngineEx, whose handler posts a reply back to an
//   MC_Server_Engine that the benchmark thread pumps until it arrives.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include <vazerir/mc_engine.h>
#include <vazerir/mc_object.h>

namespace {

constexpr u32 MSG_PING = 1;
constexpr u32 STOP_ALL = 0xFFFFFFFF;
// How long a reply may take before the benchmark gives up: a reply that
// must come, so generous enough for a sanitizer build on a loaded machine.
constexpr int PUMP_TIMEOUT_MS = 10000;

// Counts the messages dispatched to it. Threads: count is touched only on the
// thread that pumps the engine the messages go to (the benchmark thread).
struct Counter : MC_Object {
    void on_post_message(u32, void*) override { ++count; }
    u64 count = 0;
};

// Sends every message it gets straight back as a reply. Runs on the detached
// engine's thread; reply and reply_to are set before the first post.
struct Echo : MC_Object {
    void on_post_message(u32 message, void* param) override {
        if (reply->post_message(reply_to, message, param) != 0) failed = true;
    }
    MC_Server_Engine* reply = nullptr;
    MC_Object* reply_to = nullptr;
    bool failed = false;  // read by the benchmark thread only after the engine has stopped
};

// Pumps engine on this thread until counter has seen target messages, or
// PUMP_TIMEOUT_MS has passed. A turn may end before its time-out with nothing
// dispatched (it consumed a wake-up left by an earlier turn that had no need
// to poll), so an empty turn alone is no time-out. The clock is read only
// after one, to keep it out of the measured round trip.
bool pump_until(MC_Server_Engine& engine, const Counter& counter, u64 target) {
    std::chrono::steady_clock::time_point deadline;
    bool waiting = false;
    while (counter.count < target) {
        if (engine.poller_wait_event(PUMP_TIMEOUT_MS) < 0) return false;
        if (counter.count >= target) break;
        const auto now = std::chrono::steady_clock::now();
        if (!waiting) {
            deadline = now + std::chrono::milliseconds(PUMP_TIMEOUT_MS);
            waiting = true;
        } else if (now >= deadline) {
            return false;
        }
    }
    return true;
}

// Stops a pumped engine and dispatches what it still holds.
void drain(MC_Server_Engine& engine) {
    engine.stop(STOP_ALL);
    while (engine.poller_wait_event(0) >= 0) {
    }
}

void BM_Engine_PostDispatch(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    MC_Server_Engine engine("bench_pumped");
    Counter* counter = new (std::nothrow) Counter();
    if (counter == nullptr || engine.init(64) != 0 || engine.start() != 0) {
        MC_Object::safe_release_reference(counter);
        return state.SkipWithError("engine setup failed");
    }
    u64 target = 0;
    for (auto _ : state) {
        int posted = 0;
        while (posted < n && engine.post_message(counter, MSG_PING, nullptr) == 0) ++posted;
        target += static_cast<u64>(posted);
        if (posted < n) {
            state.SkipWithError("post failed");
            break;
        }
        if (!pump_until(engine, *counter, target)) {
            state.SkipWithError("messages not dispatched");
            break;
        }
    }
    drain(engine);
    counter->release_reference();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_Engine_CrossThreadRoundTrip(benchmark::State& state) {
    MC_Server_Engine reply("bench_reply");
    MC_Detached_Server_EngineEx worker("bench_worker");
    Counter* counter = new (std::nothrow) Counter();
    Echo* echo = new (std::nothrow) Echo();
    if (counter == nullptr || echo == nullptr || reply.init(64) != 0 || reply.start() != 0 || worker.init(64) != 0 ||
        worker.start() != 0) {
        MC_Object::safe_release_reference(counter);
        MC_Object::safe_release_reference(echo);
        return state.SkipWithError("engine setup failed");
    }
    echo->reply = &reply;
    echo->reply_to = counter;
    u64 target = 0;
    for (auto _ : state) {
        if (worker.post_message(echo, MSG_PING, nullptr) != 0) {
            state.SkipWithError("post failed");
            break;
        }
        if (!pump_until(reply, *counter, ++target)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    worker.stop(STOP_ALL);
    worker.wait_stopped(10000);
    if (echo->failed) state.SkipWithError("reply post failed");
    drain(reply);
    echo->release_reference();
    counter->release_reference();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// --- baseline ------------------------------------------------------------------

struct Msg {
    MC_Object* target;
    u32 id;
    void* param;
};

// The plainest thread-safe message queue: a lock, a deque and a wake-up.
// Threads: any thread posts; one thread at a time takes.
class Plain_Queue {
public:
    void post(const Msg& m) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(m);
        }
        cv_.notify_one();
    }
    // Waits until something is queued and takes all of it into out.
    void take_all(std::deque<Msg>& out) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        out.swap(queue_);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Msg> queue_;
};

// Takes and dispatches until counter has seen target messages.
void plain_pump_until(Plain_Queue& q, std::deque<Msg>& batch, const Counter& counter, u64 target) {
    while (counter.count < target) {
        q.take_all(batch);
        for (const Msg& m : batch) m.target->on_post_message(m.id, m.param);
        batch.clear();
    }
}

void BM_Baseline_Queue_PostDispatch(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Plain_Queue q;
    std::deque<Msg> batch;
    Counter counter;
    u64 target = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) q.post(Msg{&counter, MSG_PING, nullptr});
        target += static_cast<u64>(n);
        plain_pump_until(q, batch, counter, target);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_Baseline_Queue_CrossThreadRoundTrip(benchmark::State& state) {
    Plain_Queue requests;
    Plain_Queue replies;
    Counter counter;
    // The worker echoes every request as a reply; a null target ends it.
    std::thread worker([&] {
        std::deque<Msg> batch;
        for (;;) {
            requests.take_all(batch);
            for (const Msg& m : batch) {
                if (m.target == nullptr) return;
                replies.post(m);
            }
            batch.clear();
        }
    });
    std::deque<Msg> batch;
    u64 target = 0;
    for (auto _ : state) {
        requests.post(Msg{&counter, MSG_PING, nullptr});
        plain_pump_until(replies, batch, counter, ++target);
    }
    requests.post(Msg{nullptr, 0, nullptr});
    worker.join();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_Engine_PostDispatch)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(BM_Baseline_Queue_PostDispatch)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(BM_Engine_CrossThreadRoundTrip)->UseRealTime();
BENCHMARK(BM_Baseline_Queue_CrossThreadRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
