// Private to the utility library.
#pragma once

// Wakes every initialised engine so that it re-reads the clock (the manual
// test clock moved).
void mc_engine_wake_all();
