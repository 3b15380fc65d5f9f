/*
 * Gives objects an intrusive reference count. The creator starts with one reference, add_reference
 * and release_reference move the atomic count, and the release that reaches zero deletes the
 * object, so instances must come from new. A magic word marks live objects for check_object_valid,
 * and the message hooks do nothing here.
 */
#include "vazerir/mc_object.h"

#include <cassert>

namespace {
constexpr u32 LIVE_MAGIC = 0x4D434F42u;  // "MCOB"
constexpr u32 DEAD_MAGIC = 0xDEADC0DEu;
}  // namespace

MC_Object::MC_Object() : ref_cnt_(1), magic_(LIVE_MAGIC), obj_class_("MC_Object") { obj_key_[0] = '\0'; }

MC_Object::~MC_Object() { magic_ = DEAD_MAGIC; }

u32 MC_Object::add_reference() { return ref_cnt_.fetch_add(1, std::memory_order_relaxed) + 1; }

u32 MC_Object::release_reference() {
    // Acquire-release lets the thread that deletes the object see the writes other owners made
    // before their releases.
    u32 before = ref_cnt_.fetch_sub(1, std::memory_order_acq_rel);
    assert(before != 0 && "released an object that has no reference left");
    if (before == 1) {
        delete this;
        return 0;
    }
    return before - 1;
}

void MC_Object::on_post_message(u32, void*) {}

void MC_Object::on_schedule(u32, void*, u32) {}

void MC_Object::on_message_dropped(u32, void*) {}

bool MC_Object::check_object_valid() const { return magic_ == LIVE_MAGIC; }

void MC_Object::set_obj_key(const char* key) {
    u32 i = 0;
    if (key != nullptr) {
        for (; i + 1 < KEY_SIZE && key[i] != '\0'; ++i) obj_key_[i] = key[i];
    }
    obj_key_[i] = '\0';
}

const char* MC_Object::get_obj_key() const { return obj_key_; }

// Keeps the pointer without copying the text, so name must outlive its use here.
void MC_Object::set_obj_class(const char* name) { obj_class_ = name != nullptr ? name : "MC_Object"; }

const char* MC_Object::get_obj_class() const { return obj_class_; }

u32 MC_Object::get_ref_cnt() const { return ref_cnt_.load(std::memory_order_acquire); }

void MC_Object::safe_release_reference(MC_Object* obj) {
    if (obj != nullptr) obj->release_reference();
}
