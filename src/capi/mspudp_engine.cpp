// The C interface's engines: the thread on which a caller hears its
// callbacks, run by a thread of its own, pumped by the caller, or driven by
// another event loop.
#include <new>

#include "capi/mspudp_capi.h"

namespace {
// Events taken per wait, as every engine of the library uses.
constexpr u32 MSPC_ENGINE_EVENTS = 64;
}  // namespace

mspudp_engine::mspudp_engine(MC_Server_Engine* e, int m) : engine(e), mode(m) { set_obj_class("mspudp_engine"); }

mspudp_engine::~mspudp_engine() {
    engine->destroy();
    delete engine;
}

extern "C" MSP_API int MSPUDP_CALL mspudp_engine_create(const char* name, int mode, mspudp_engine** out) {
    if (out == nullptr) return MSPUDP_ERR_INVALID;
    if (mode != MSPUDP_ENGINE_THREAD && mode != MSPUDP_ENGINE_PUMPED && mode != MSPUDP_ENGINE_EXTERNAL)
        return MSPUDP_ERR_INVALID;
    if (name == nullptr) name = "";
    MC_Server_Engine* e = mode == MSPUDP_ENGINE_THREAD ? new (std::nothrow) MC_Detached_Server_EngineEx(name)
                                                       : new (std::nothrow) MC_Server_Engine(name);
    if (e == nullptr) return MSPUDP_ERR_NO_MEMORY;
    mspudp_engine* h = new (std::nothrow) mspudp_engine(e, mode);
    if (h == nullptr) {
        delete e;
        return MSPUDP_ERR_NO_MEMORY;
    }
    // A pumped engine's start() only checks init; a threaded one's starts its thread.
    const bool ok = mode == MSPUDP_ENGINE_EXTERNAL ? e->open_external(MSPC_ENGINE_EVENTS) == 0
                                                   : e->init(MSPC_ENGINE_EVENTS) == 0 && e->start() == 0;
    if (!ok) {
        h->release_reference();
        return MSPUDP_ERR_SYSTEM;
    }
    *out = h;
    return MSPUDP_OK;
}

extern "C" MSP_API int MSPUDP_CALL mspudp_engine_run(mspudp_engine* engine, int timeout_ms) {
    if (engine == nullptr || engine->mode == MSPUDP_ENGINE_THREAD || timeout_ms < -1) return MSPUDP_ERR_INVALID;
    if (engine->mode == MSPUDP_ENGINE_EXTERNAL && timeout_ms != 0) return MSPUDP_ERR_INVALID;
    // A turn inside a turn would run callbacks inside a callback.
    if (MC_Server_Engine::running_loop_id() == engine->engine->loop_id()) return MSPUDP_ERR_BUSY;
    // A callback may destroy the engine: the handle lives until the turn is over.
    MC_Ref<mspudp_engine> hold = MC_Ref<mspudp_engine>::share(engine);
    {
        MC_Auto_Lock lock(engine->lock);
        if (engine->closing) return MSPUDP_ERR_CLOSED;
    }
    const int r = engine->mode == MSPUDP_ENGINE_EXTERNAL ? engine->engine->run_once_nowait()
                                                         : engine->engine->poller_wait_event(timeout_ms);
    return r < 0 ? MSPUDP_ERR_CLOSED : MSPUDP_OK;
}

extern "C" MSP_API int MSPUDP_CALL mspudp_engine_backend_fd(mspudp_engine* engine, intptr_t* fd_out) {
    if (engine == nullptr || fd_out == nullptr) return MSPUDP_ERR_INVALID;
    const mc_fd_t fd = engine->engine->backend_fd();
    // Windows' INVALID_SOCKET (all bits set) reads as -1, as POSIX's does.
    *fd_out = fd == MC_INVALID_FD ? -1 : static_cast<intptr_t>(fd);
    return MSPUDP_OK;
}

extern "C" MSP_API int MSPUDP_CALL mspudp_engine_next_timeout_ms(mspudp_engine* engine, int* timeout_out) {
    if (engine == nullptr || timeout_out == nullptr) return MSPUDP_ERR_INVALID;
    *timeout_out = engine->engine->next_timeout_ms();
    return MSPUDP_OK;
}

extern "C" MSP_API int MSPUDP_CALL mspudp_engine_destroy(mspudp_engine* engine) {
    if (engine == nullptr) return MSPUDP_ERR_INVALID;
    {
        MC_Auto_Lock lock(engine->lock);
        if (engine->sockets > 0) return MSPUDP_ERR_BUSY;
        if (engine->closing) return MSPUDP_ERR_CLOSED;
        engine->closing = true;
    }
    // Stopped now, so that it takes no more work; freed with the last
    // reference (a turn in progress holds one).
    engine->engine->stop(0xFFFFFFFF);
    engine->release_reference();
    return MSPUDP_OK;
}
