// Timers: a min-heap by (deadline, sequence) of the engine's own, read
// against mc_tick_count64 so that the manual test clock drives them.
#include <algorithm>
#include <new>

#include "mc_engine_core.h"
#include "vazerir/mc_tick.h"

using mc_engine::FOREVER;
using mc_engine::Heap_Entry;
using mc_engine::Later;
using mc_engine::Timer;

namespace {

int clamp_timeout(u64 ms) { return ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms); }

}  // namespace

u32 MC_Engine_Core::schedule(MC_Object* target, u32 period_ms, void* param, u32 count) {
    if (target == nullptr || count == 0) return 0;
    if (period_ms == 0) period_ms = 1;
    u32 id = 0;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!initialised || stopping) return 0;
        do {
            id = ++last_timer_id;
        } while (id == 0 || timers.count(id) != 0);
        u64 seq = ++timer_seq;
        u64 deadline = mc_tick_count64() + period_ms;
        try {
            heap.push_back(Heap_Entry{deadline, seq, id});
            std::push_heap(heap.begin(), heap.end(), Later());
            try {
                timers.emplace(id, Timer{target, param, period_ms, count, seq, deadline});
            } catch (const std::bad_alloc&) {
                // The heap entry stays behind as a stale entry: harmless.
                return 0;
            }
        } catch (const std::bad_alloc&) {
            return 0;
        }
        target->add_reference();
    }
    // The loop may be sleeping past the new deadline.
    wake();
    return id;
}

int MC_Engine_Core::cancel(u32 timer_id) {
    MC_Object* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = timers.find(timer_id);
        if (it == timers.end()) return -1;
        target = it->second.target;
        timers.erase(it);
        // Stale heap entries are skipped when they surface; keep the heap from
        // filling up with them when timers come and go without firing.
        if (heap.size() > 64 && heap.size() > 4 * timers.size()) {
            heap.clear();
            for (const auto& t : timers) heap.push_back(Heap_Entry{t.second.deadline, t.second.seq, t.first});
            std::make_heap(heap.begin(), heap.end(), Later());
        }
    }
    target->release_reference();
    return 0;
}

void MC_Engine_Core::drop_stale_heap_top() {
    while (!heap.empty()) {
        auto t = timers.find(heap.front().id);
        if (t != timers.end() && t->second.seq == heap.front().seq) break;
        std::pop_heap(heap.begin(), heap.end(), Later());
        heap.pop_back();
    }
}

int MC_Engine_Core::next_timer_wait(int wait_ms) {
    drop_stale_heap_top();
    if (heap.empty()) return wait_ms;
    const u64 now = mc_tick_count64();
    const u64 due = heap.front().deadline;
    const int until = due <= now ? 0 : clamp_timeout(due - now);
    return wait_ms < 0 || until < wait_ms ? until : wait_ms;
}

// Takes the earliest timer due by now off the heap and re-arms it (before its
// callback runs, so the callback may cancel it). found is false for a stale
// entry; false is returned when no timer is due.
bool MC_Engine_Core::pop_due_timer(u64 now, MC_Object*& target, void*& param, u32& id, u32& left, bool& found) {
    found = false;
    if (stopping || heap.empty() || heap.front().deadline > now) return false;
    Heap_Entry e = heap.front();
    std::pop_heap(heap.begin(), heap.end(), Later());
    heap.pop_back();
    auto t = timers.find(e.id);
    if (t == timers.end() || t->second.seq != e.seq) return true;
    found = true;
    Timer& tm = t->second;
    target = tm.target;
    param = tm.param;
    id = e.id;
    if (tm.left != FOREVER) --tm.left;
    left = tm.left;
    if (left == 0) {
        // The call takes over the timer's reference.
        timers.erase(t);
        return true;
    }
    tm.seq = ++timer_seq;
    tm.deadline = now + tm.period;
    try {
        heap.push_back(Heap_Entry{tm.deadline, tm.seq, id});
        std::push_heap(heap.begin(), heap.end(), Later());
        // The call takes its own reference; the timer keeps its one.
        target->add_reference();
    } catch (const std::bad_alloc&) {
        // Cannot re-arm: the timer ends and the call takes its reference.
        timers.erase(t);
    }
    return true;
}

int MC_Engine_Core::fire_due_timers() {
    if (stop_seen) return 0;
    int calls = 0;
    const u64 now = mc_tick_count64();
    for (;;) {
        MC_Object* target = nullptr;
        void* param = nullptr;
        u32 id = 0;
        u32 left = 0;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (!pop_due_timer(now, target, param, id, left, found)) break;
        }
        if (!found) continue;
        target->on_schedule(id, param, left);
        target->release_reference();
        ++calls;
    }
    return calls;
}
