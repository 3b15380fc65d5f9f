// mspudp.h compiled alone as C++17.
#include "mspudp.h"
