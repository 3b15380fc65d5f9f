// The name registry of engines: the static post_message finds an engine by
// name, and the test clock wakes every engine through it.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "mc_engine_core.h"

namespace mc_engine {

namespace {

// Every initialised engine, in initialisation order; the static post_message
// finds a name from the back, so the most recent engine of a name wins.
std::mutex g_registry_mu;
std::vector<MC_Engine_Core*>* g_registry = nullptr;  // guarded by g_registry_mu; each entry holds a core reference

}  // namespace

void registry_add(MC_Engine_Core* core) {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    try {
        if (g_registry == nullptr) g_registry = new std::vector<MC_Engine_Core*>();
        g_registry->push_back(core);
        core->add_ref();
    } catch (const std::bad_alloc&) {
        // Unregistered engines work; only the lookup by name cannot find them.
    }
}

void registry_remove(MC_Engine_Core* core) {
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(g_registry_mu);
        if (g_registry == nullptr) return;
        auto it = std::find(g_registry->begin(), g_registry->end(), core);
        if (it != g_registry->end()) {
            g_registry->erase(it);
            found = true;
        }
    }
    if (found) core->release();
}

MC_Engine_Core* registry_find(const char* name) {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    if (g_registry == nullptr || name == nullptr) return nullptr;
    for (auto it = g_registry->rbegin(); it != g_registry->rend(); ++it) {
        if (std::strncmp((*it)->name, name, sizeof((*it)->name)) == 0) {
            (*it)->add_ref();
            return *it;
        }
    }
    return nullptr;
}

}  // namespace mc_engine

void mc_engine_wake_all() {
    std::lock_guard<std::mutex> lock(mc_engine::g_registry_mu);
    if (mc_engine::g_registry == nullptr) return;
    for (MC_Engine_Core* core : *mc_engine::g_registry) core->wake();
}
