// The version of the built library, for callers that load it at run time.
#include "mspudp_version.h"

extern "C" MSP_API const char* MSPUDP_CALL mcmsp_version() { return MSPUDP_VERSION_STRING; }
