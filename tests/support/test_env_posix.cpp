/*
 * Wraps the C library's environment calls, overwriting existing values and turning zero into true.
 */
#include <cstdlib>

#include "test_env.h"

namespace test_support {

bool set_env(const char* name, const char* value) { return setenv(name, value, 1) == 0; }

bool unset_env(const char* name) { return unsetenv(name) == 0; }

}  // namespace test_support
