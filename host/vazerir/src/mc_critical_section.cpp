// The recursive lock's members, kept out of line (see mc_critical_section.h).
#include "vazerir/mc_critical_section.h"

MC_Critical_Section::MC_Critical_Section() = default;

MC_Critical_Section::~MC_Critical_Section() = default;

void MC_Critical_Section::lock() { mutex_.lock(); }

void MC_Critical_Section::unlock() { mutex_.unlock(); }

bool MC_Critical_Section::try_lock() { return mutex_.try_lock(); }
