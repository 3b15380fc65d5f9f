// Threads: MC_Thread and the engine that runs its loop on a thread of its own.

#include "mc_engine_core.h"
#include "mc_platform.h"

MC_Thread::MC_Thread() = default;

MC_Thread::~MC_Thread() { end_thread(); }

int MC_Thread::start_thread() {
    if (thread_.joinable()) return -1;
    try {
        thread_ = std::thread([this] { thread_run(); });
    } catch (...) {
        return -1;
    }
    return 0;
}

bool MC_Thread::is_thread_current() const { return thread_.get_id() == std::this_thread::get_id(); }

void MC_Thread::end_thread() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

// ---------------------------------------------------------------------------

MC_Detached_Server_EngineEx::MC_Detached_Server_EngineEx(const char* name) : MC_Server_Engine(name) {}

MC_Detached_Server_EngineEx::~MC_Detached_Server_EngineEx() {
    if (core_ != nullptr) core_->stop();
    end_thread();
}

int MC_Detached_Server_EngineEx::init(u32 max_events) { return MC_Server_Engine::init(max_events); }

void MC_Detached_Server_EngineEx::destroy() {
    MC_Server_Engine::stop(mc_engine::FOREVER);
    if (!is_thread_current()) end_thread();
}

int MC_Detached_Server_EngineEx::stop(u32 wait_ms) { return MC_Server_Engine::stop(wait_ms); }

int MC_Detached_Server_EngineEx::attach_poller(mc_fd_t fd, u32 events, MC_Poller_Handler* handler) {
    return MC_Server_Engine::attach_poller(fd, events, handler);
}

int MC_Detached_Server_EngineEx::detach_poller(mc_fd_t fd) { return MC_Server_Engine::detach_poller(fd); }

bool MC_Detached_Server_EngineEx::overlap() const { return MC_Server_Engine::overlap(); }

int MC_Detached_Server_EngineEx::poller_wait_event(int timeout_ms) {
    return MC_Server_Engine::poller_wait_event(timeout_ms);
}

int MC_Detached_Server_EngineEx::start() {
    if (MC_Server_Engine::start() != 0) return -1;
    // Another loop drives it: a thread of its own would only spin.
    if (core_->external.load(std::memory_order_relaxed)) return -1;
    // The thread's own reference: the loop outlives this object when the
    // object is destroyed from one of the loop's callbacks.
    core_->add_ref();
    if (start_thread() != 0) {
        core_->release();
        return -1;
    }
    return 0;
}

void MC_Detached_Server_EngineEx::thread_run() {
    MC_Engine_Core* core = core_;
    // From here on only core is touched: this object may be destroyed by a
    // callback of the loop.
    core->loop_thread.store(std::this_thread::get_id(), std::memory_order_release);
    // Named after the engine, so that top, perf, gdb and the Windows
    // debuggers tell the loops apart.
    mc_platform::set_thread_name(core->name);
    core->run_until_stopped();
    core->loop_thread.store(std::thread::id(), std::memory_order_release);
    core->release();
}
