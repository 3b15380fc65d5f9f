// Splits a short text at a separator, in fixed storage (no allocation).
#pragma once

#include "mc_base.h"

namespace mc {

// Keeps a copy of at most MAX_TEXT characters of the text and at most
// MAX_PARTS parts; parts beyond that are dropped. Empty parts are kept
// ("1..2" gives "1", "", "2"); a null or empty text has no parts. Splitting
// "192.0.2.7" at '.' gives its four numbers. Copyable: parts are offsets.
class MC_API Split_Util {
public:
    static constexpr u32 MAX_TEXT = 255;
    static constexpr u32 MAX_PARTS = 32;

    Split_Util(const char* text, char separator);

    u32 count() const { return count_; }
    // Part i, or "" when i >= count().
    const char* at(u32 i) const;

private:
    char text_[MAX_TEXT + 1];  // the copy, each separator replaced by a terminator
    u8 start_[MAX_PARTS];      // offset of each part in text_
    u32 count_;
};

}  // namespace mc
