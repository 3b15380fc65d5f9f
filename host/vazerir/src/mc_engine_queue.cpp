// The message queue with its wake flag: posts, stop, the batches a turn
// takes and dispatches, and dropping what will never run.
#include <algorithm>
#include <new>

#include "mc_engine_core.h"

using mc_engine::Message;

namespace {

// A message that will never run: its target gives back what the parameter
// carries, then the message's reference on the target goes.
void drop_message(const Message& m) {
    m.target->on_message_dropped(m.id, m.param);
    m.target->release_reference();
}

}  // namespace

void MC_Engine_Core::wake() {
    if (poller == nullptr) return;
    // Only the first wake into a loop that sleeps, or is about to, makes the
    // system call; the loop sets the flag again once it is awake.
    if (!wake_pending.exchange(true, std::memory_order_seq_cst)) mc_engine::poller_signal(poller);
}

int MC_Engine_Core::post(MC_Object* target, u32 id, void* param) {
    if (target == nullptr) return -1;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!initialised || stopping) return -1;
        try {
            queue.push_back(Message{target, id, param});
        } catch (const std::bad_alloc&) {
            return -2;
        }
        target->add_reference();
    }
    wake();
    return 0;
}

u32 MC_Engine_Core::post_many(MC_Object* target, u32 id, void* const* params, u32 count) {
    if (target == nullptr || (params == nullptr && count > 0)) return 0;
    u32 queued = 0;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!initialised || stopping) return 0;
        try {
            queue.reserve(queue.size() + count);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        for (; queued < count; ++queued) {
            queue.push_back(Message{target, id, params[queued]});
            target->add_reference();
        }
    }
    if (queued > 0) wake();
    return queued;
}

u32 MC_Server_Engine::post_messages(MC_Object* target, u32 id, void* const* params, u32 count) {
    return core_ != nullptr ? core_->post_many(target, id, params, count) : 0;
}

// Beside post, so that the call needs no jump into another file.
int MC_Server_Engine::post_message(MC_Object* target, u32 id, void* param) {
    return core_ != nullptr ? core_->post(target, id, param) : -1;
}

int MC_Server_Engine::post_message(const char* engine_name, MC_Object* target, u32 id, void* param) {
    MC_Engine_Core* core = mc_engine::registry_find(engine_name);
    if (core == nullptr) return -1;
    int r = core->post(target, id, param);
    core->release();
    return r;
}

void MC_Engine_Core::stop() {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) return;
        stopping = true;
    }
    wake();
}

bool MC_Engine_Core::take_messages() {
    std::lock_guard<std::mutex> lock(mu);
    if (batch_next >= batch.size()) {
        batch.clear();
        batch_next = 0;
        batch.swap(queue);
    }
    stop_seen = stopping;
    return stop_seen;
}

int MC_Engine_Core::dispatch_messages() {
    int calls = 0;
    const size_t end = std::min(batch.size(), batch_next + mc_engine::MESSAGES_PER_TURN);
    while (batch_next < end) {
        const Message m = batch[batch_next++];
        m.target->on_post_message(m.id, m.param);
        m.target->release_reference();
        ++calls;
    }
    return calls;
}

int MC_Engine_Core::at_turn_end(MC_Object* target, u32 id) {
    if (target == nullptr || !on_loop_thread()) return -1;
    try {
        turn_end.push_back(Message{target, id, nullptr});
    } catch (const std::bad_alloc&) {
        return -1;
    }
    target->add_reference();
    return 0;
}

int MC_Engine_Core::run_turn_end() {
    // What these calls ask for in turn runs at the end of the next turn,
    // which then does not wait.
    if (turn_end.empty()) return 0;
    std::vector<Message> due;
    due.swap(turn_end);
    for (const Message& m : due) {
        m.target->on_post_message(m.id, m.param);
        m.target->release_reference();
    }
    const int calls = static_cast<int>(due.size());
    // Keep the capacity: a steady stream asks every turn.
    if (turn_end.empty()) {
        due.clear();
        turn_end.swap(due);
    }
    return calls;
}

void MC_Engine_Core::drop_pending() {
    std::vector<Message> msgs;
    std::vector<MC_Object*> targets;
    {
        std::lock_guard<std::mutex> lock(mu);
        msgs.swap(queue);
        try {
            targets.reserve(timers.size());
        } catch (const std::bad_alloc&) {
        }
        for (auto& t : timers) {
            if (targets.size() < targets.capacity()) targets.push_back(t.second.target);
        }
        timers.clear();
        heap.clear();
    }
    // Taken but not dispatched (the loop was left with a chunk to go): these
    // would have run first. Moved out before any target code runs.
    std::vector<Message> taken;
    size_t from = 0;
    if (batch_next < batch.size()) {
        taken.swap(batch);
        from = batch_next;
        batch_next = 0;
    }
    // Outside the lock: a target's code, or a release that destroys an
    // object, may call back into this engine (which refuses new work).
    std::vector<Message> ends;
    ends.swap(turn_end);
    for (size_t i = from; i < taken.size(); ++i) drop_message(taken[i]);
    for (const Message& m : msgs) drop_message(m);
    for (const Message& m : ends) drop_message(m);
    for (MC_Object* t : targets) t->release_reference();
}
