// The socket's bindings by local tag, in tag order.
//
// The check tick walks every binding each second; with tens of thousands of
// them a red-black tree's walk (each step a dependent load into another large
// node) cost about 10 ms here. The table is a two-level array indexed by tag:
// 256 pages of 256 slots, a page made when its first tag is, so a socket with
// a few users holds one or two pages. Walking it reads slot pointers in
// order and the bindings independently of each other; find is two loads.
//
// The interface is the part of std::map the socket and its tests use:
// iterators over std::pair<const u16, MSPUDPBinding> in ascending tag order,
// find, emplace, operator[], erase, clear, size. Inserting never invalidates
// an iterator; erasing invalidates only the erased one. Allocation failures
// throw std::bad_alloc, as std::map's do, for the callers that catch them.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include <vazerir/mc_base.h>

template <class Value>
class MSPUDPTagTable {
public:
    using value_type = std::pair<const u16, Value>;

    template <bool Const>
    class Iterator {
    public:
        using Table = typename std::conditional<Const, const MSPUDPTagTable, MSPUDPTagTable>::type;
        using Ref = typename std::conditional<Const, const value_type&, value_type&>::type;
        using Ptr = typename std::conditional<Const, const value_type*, value_type*>::type;

        Iterator() = default;
        Iterator(Table* t, u32 index) : t_(t), i_(index) {}
        // A const iterator from a mutable one.
        template <bool C = Const, class = typename std::enable_if<C>::type>
        Iterator(const Iterator<false>& o) : t_(o.t_), i_(o.i_) {}

        Ref operator*() const { return *t_->slot(i_); }
        Ptr operator->() const { return t_->slot(i_); }
        Iterator& operator++() {
            i_ = t_->next_used(i_ + 1);
            return *this;
        }
        bool operator==(const Iterator& o) const { return i_ == o.i_ && t_ == o.t_; }
        bool operator!=(const Iterator& o) const { return !(*this == o); }

    private:
        friend class MSPUDPTagTable;
        template <bool>
        friend class Iterator;
        Table* t_ = nullptr;
        u32 i_ = SLOTS;  // SLOTS: end
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    MSPUDPTagTable() = default;
    ~MSPUDPTagTable() {
        clear();
        for (Page*& p : pages_) {
            delete p;
            p = nullptr;
        }
    }
    MSPUDPTagTable(const MSPUDPTagTable&) = delete;
    MSPUDPTagTable& operator=(const MSPUDPTagTable&) = delete;

    iterator begin() { return iterator(this, next_used(0)); }
    iterator end() { return iterator(this, SLOTS); }
    const_iterator begin() const { return const_iterator(this, next_used(0)); }
    const_iterator end() const { return const_iterator(this, SLOTS); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t count(u16 tag) const { return slot(tag) != nullptr ? 1 : 0; }

    iterator find(u16 tag) { return slot(tag) != nullptr ? iterator(this, tag) : end(); }
    const_iterator find(u16 tag) const { return slot(tag) != nullptr ? const_iterator(this, tag) : end(); }

    // Inserts (tag, value) unless tag is present; the bool tells which.
    std::pair<iterator, bool> emplace(u16 tag, const Value& value) {
        if (slot(tag) != nullptr) return {iterator(this, tag), false};
        value_type*& s = make_slot(tag);
        s = new value_type(tag, value);
        ++pages_[tag / PAGE]->used;
        ++size_;
        return {iterator(this, tag), true};
    }

    // The value of tag, value-initialised when it was not present.
    Value& operator[](u16 tag) {
        if (value_type* v = slot(tag)) return v->second;
        return emplace(tag, Value()).first->second;
    }

    // Returns the iterator after the erased entry.
    iterator erase(iterator it) {
        const u32 index = it.i_;
        remove(static_cast<u16>(index));
        return iterator(this, next_used(index + 1));
    }
    size_t erase(u16 tag) {
        if (slot(tag) == nullptr) return 0;
        remove(tag);
        return 1;
    }

    // Frees every entry; the pages stay for the next bindings.
    void clear() {
        for (Page* p : pages_) {
            if (p == nullptr) continue;
            for (value_type*& s : p->slots) {
                delete s;
                s = nullptr;
            }
            p->used = 0;
        }
        size_ = 0;
    }

private:
    static constexpr u32 PAGE = 256;
    static constexpr u32 SLOTS = 65536;

    struct Page {
        value_type* slots[PAGE] = {};
        u32 used = 0;
    };

    value_type* slot(u32 index) const {
        const Page* p = pages_[index / PAGE];
        return p != nullptr ? p->slots[index % PAGE] : nullptr;
    }
    value_type*& make_slot(u16 tag) {
        Page*& p = pages_[tag / PAGE];
        if (p == nullptr) p = new Page();
        return p->slots[tag % PAGE];
    }
    void remove(u16 tag) {
        Page* p = pages_[tag / PAGE];
        value_type*& s = p->slots[tag % PAGE];
        delete s;
        s = nullptr;
        --p->used;
        --size_;
    }
    // The first used index at or after from; SLOTS when there is none.
    u32 next_used(u32 from) const {
        for (u32 i = from; i < SLOTS;) {
            const Page* p = pages_[i / PAGE];
            if (p == nullptr || p->used == 0) {
                i = (i / PAGE + 1) * PAGE;
                continue;
            }
            if (p->slots[i % PAGE] != nullptr) return i;
            ++i;
        }
        return SLOTS;
    }

    Page* pages_[SLOTS / PAGE] = {};
    size_t size_ = 0;
};
