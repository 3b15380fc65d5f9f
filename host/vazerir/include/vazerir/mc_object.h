// Reference-counted object with message and timer callbacks.
#pragma once

#include <atomic>

#include "mc_base.h"

// Base of everything that is posted to or scheduled on an engine.
//
// Reference rules: an object is born with one reference, its creator's. The
// count is atomic, so any thread may add or release; the release that takes it
// to zero deletes the object on that thread. A message queued on an engine and
// a timer that is running each hold one reference on their target, released
// after dispatch, on cancel, or when the engine stops, so a callback never
// reaches a freed object. A message that its engine will never dispatch
// reaches on_message_dropped instead, so that its parameter can be given back.
class MC_API MC_Object {
public:
    MC_Object();

    // Slot order is part of the interface: destructor first, then the rest.
    virtual ~MC_Object();
    virtual u32 add_reference();
    // Returns the count left; at 0 the object has been deleted.
    virtual u32 release_reference();
    // Runs on the thread of the engine the message was posted to.
    virtual void on_post_message(u32 message, void* param);
    // Runs on the engine's thread at every period of timer timer_id; extra is
    // the number of ticks left (0xFFFFFFFF for a timer without end).
    virtual void on_schedule(u32 timer_id, void* param, u32 extra);
    // True between construction and destruction (a marker, for debugging).
    virtual bool check_object_valid() const;
    // Key text shown by every trace line of the object: at most 63 characters
    // are kept, always terminated.
    virtual void set_obj_key(const char* key);
    virtual const char* get_obj_key() const;
    // Class name for diagnostics; the text is not copied and must outlive the object.
    virtual void set_obj_class(const char* name);
    virtual const char* get_obj_class() const;
    virtual u32 get_ref_cnt() const;
    // Called instead of on_post_message, once, for a message queued for this
    // object that will never be dispatched: its engine was destroyed before
    // its loop ran the message. Runs on the thread that destroys the engine,
    // before the message's reference on this object is released. Give back
    // what param carries and nothing more: post nothing (the dying engine
    // refuses it anyway) and do not wait for the engine. The default does
    // nothing, which suits messages whose parameter owns nothing. Last in the
    // slot order, so the slots before it keep their places.
    virtual void on_message_dropped(u32 message, void* param);

    // Releases obj if it is not null.
    static void safe_release_reference(MC_Object* obj);

    MC_Object(const MC_Object&) = delete;
    MC_Object& operator=(const MC_Object&) = delete;

    static constexpr u32 KEY_SIZE = 64;

protected:
    char obj_key_[KEY_SIZE];

private:
    std::atomic<u32> ref_cnt_;
    u32 magic_;
    const char* obj_class_;
};

// Holds one reference and gives it back on every way out of a scope.
template <class T>
class MC_Ref {
public:
    MC_Ref() = default;
    // Adopts a reference the caller already owns (for example a new object's).
    static MC_Ref adopt(T* p) {
        MC_Ref r;
        r.p_ = p;
        return r;
    }
    // Takes a reference of its own.
    static MC_Ref share(T* p) {
        if (p) p->add_reference();
        return adopt(p);
    }
    ~MC_Ref() { reset(); }
    MC_Ref(MC_Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    MC_Ref& operator=(MC_Ref&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    MC_Ref(const MC_Ref&) = delete;
    MC_Ref& operator=(const MC_Ref&) = delete;

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the reference over to the caller.
    T* detach() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() {
        if (p_) {
            T* p = p_;
            p_ = nullptr;
            p->release_reference();
        }
    }

private:
    T* p_ = nullptr;
};
