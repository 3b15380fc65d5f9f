// Smaller under Windows, because these tests run under wine there: every
// Winsock call goes to the wine server and back, about 150 µs for a sendto or
// a recvfrom on loopback (3 µs on Linux), so that one thread makes at most
// some 6,000 a second. At the Linux sizes the queues overflow, keep-alives
// are lost, and users time out that the tests say must not.
#include "scenario_util.h"

// 500 datagrams a second: the relay's four copies of each take 2,500 sends
// a second, under half of its thread. At 1 ms the fault scenarios pass alone
// but with little room; at 100 µs users time out.
const std::chrono::microseconds SENDER_INTERVAL{2000};

// About 2,300 keep-alives a second each way (one per user every 3.5 s):
// 8,192 users pass alone on one core and on two; 16,384 miss the time-out on
// two cores, and every tag (some 19,000 a second) never binds them all.
const u32 USERS_ON_ONE_SOCKET = 8192;
