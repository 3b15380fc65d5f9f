#include "scenario_util.h"

// 10,000 datagrams a second, which the relay sends on to four members each.
const std::chrono::microseconds SENDER_INTERVAL{100};

// Every tag: some 19,000 keep-alives a second each way.
const u32 USERS_ON_ONE_SOCKET = 65535;
