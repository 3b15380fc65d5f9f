// Split_Util: one pass over a bounded copy.
#include "vazerir/mc_split.h"

#include <cstring>

mc::Split_Util::Split_Util(const char* text, char separator) : text_{}, start_{}, count_(0) {
    if (text == nullptr || *text == '\0') return;
    size_t len = strnlen(text, MAX_TEXT);
    std::memcpy(text_, text, len);
    text_[len] = '\0';
    start_[count_++] = 0;
    for (size_t i = 0; i < len; ++i) {
        if (text_[i] != separator) continue;
        text_[i] = '\0';
        if (count_ == MAX_PARTS) break;  // the last kept part ends here
        start_[count_++] = static_cast<u8>(i + 1);
    }
}

const char* mc::Split_Util::at(u32 i) const {
    // count_ never exceeds MAX_PARTS; the second test keeps that visible to the optimiser.
    if (i >= count_ || i >= MAX_PARTS) return "";
    return text_ + start_[i];
}
