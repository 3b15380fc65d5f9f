#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <vazerir/mc_critical_section.h>
#include <vazerir/mc_object.h>
#include <vazerir/mc_thread_checker.h>

namespace {

struct Tracked : MC_Object {
    explicit Tracked(bool* gone) : gone_(gone) {}
    ~Tracked() override { *gone_ = true; }
    bool* gone_;
};

TEST(MCObject, BornWithOneReferenceAndDeletedAtTheLastRelease) {
    bool gone = false;
    auto* o = new Tracked(&gone);
    EXPECT_EQ(o->get_ref_cnt(), 1u);
    EXPECT_TRUE(o->check_object_valid());
    EXPECT_EQ(o->add_reference(), 2u);
    EXPECT_EQ(o->release_reference(), 1u);
    EXPECT_FALSE(gone);
    EXPECT_EQ(o->release_reference(), 0u);
    EXPECT_TRUE(gone);
    MC_Object::safe_release_reference(nullptr);  // a null release does nothing
}

TEST(MCObject, KeyKeepsAtMost63CharactersAndClassNameIsBorrowed) {
    bool gone = false;
    MC_Ref<Tracked> o = MC_Ref<Tracked>::adopt(new Tracked(&gone));
    EXPECT_STREQ(o->get_obj_key(), "");
    o->set_obj_key(std::string(100, 'k').c_str());
    EXPECT_EQ(std::string(o->get_obj_key()), std::string(63, 'k'));
    o->set_obj_key(nullptr);
    EXPECT_STREQ(o->get_obj_key(), "");
    o->set_obj_class("Tracked");
    EXPECT_STREQ(o->get_obj_class(), "Tracked");
}

TEST(MCObject, ReferenceCountingIsSafeAcrossThreads) {
    bool gone = false;
    auto* o = new Tracked(&gone);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([o] {
            for (int i = 0; i < 20000; ++i) {
                o->add_reference();
                o->release_reference();
            }
        });
    }
    for (auto& t : threads) t.join();
    // Each loop turn pairs an add with a release and never drops the first reference, so the count
    // cannot touch 0 before the release below.
    EXPECT_EQ(o->get_ref_cnt(), 1u);
    EXPECT_FALSE(gone);
    o->release_reference();
    EXPECT_TRUE(gone);
}

TEST(MCRef, ReleasesOnEveryWayOutAndHandsOverOnDetach) {
    bool gone = false;
    auto* raw = new Tracked(&gone);
    {
        MC_Ref<Tracked> shared = MC_Ref<Tracked>::share(raw);
        EXPECT_EQ(raw->get_ref_cnt(), 2u);
        MC_Ref<Tracked> moved = std::move(shared);
        EXPECT_FALSE(shared);
        EXPECT_EQ(raw->get_ref_cnt(), 2u);
    }
    EXPECT_EQ(raw->get_ref_cnt(), 1u);
    // adopt takes over the one reference left without adding to it. detach gives it back
    // unreleased, so the count is still 1 and the release by hand deletes the object.
    MC_Ref<Tracked> adopted = MC_Ref<Tracked>::adopt(raw);
    Tracked* handed = adopted.detach();
    EXPECT_FALSE(adopted);
    EXPECT_FALSE(gone);
    handed->release_reference();
    EXPECT_TRUE(gone);
}

TEST(MCCriticalSection, IsRecursiveOnOneThreadAndExcludesOthers) {
    MC_Critical_Section cs;
    MC_Auto_Lock outer(cs);
    // In a function of its own: the thread-safety analysis does not model
    // re-entry, and would take the second lock for a mistake.
    [&] {
        MC_Auto_Lock inner(cs);  // a second lock on the same thread must not deadlock
        // Starts as true, so the test passes only if the other thread really tried and was
        // refused.
        bool other_got_it = true;
        std::thread t([&] { other_got_it = cs.try_lock(); });
        t.join();
        EXPECT_FALSE(other_got_it);
    }();
}

TEST(MCThreadChecker, BelongsToTheFirstAskerUntilDetachedOrBound) {
    MC_Thread_Checker checker;
    auto asked_elsewhere = [&] {
        bool current = true;
        std::thread t([&] { current = checker.is_current(); });
        t.join();
        return current;
    };
    EXPECT_TRUE(checker.is_current());  // the first asker takes it
    EXPECT_TRUE(checker.is_current());
    EXPECT_FALSE(asked_elsewhere());
    checker.detach();
    EXPECT_TRUE(asked_elsewhere());  // the next asker took it over
    EXPECT_FALSE(checker.is_current());
    checker.bind_to(mc_current_thread_id());
    EXPECT_TRUE(checker.is_current());
    EXPECT_FALSE(asked_elsewhere());
}

}  // namespace
