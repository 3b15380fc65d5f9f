#include <cstdlib>

#include "test_env.h"

namespace test_support {

bool set_env(const char* name, const char* value) { return _putenv_s(name, value) == 0; }

// An empty value removes the variable from the C runtime's environment.
bool unset_env(const char* name) { return _putenv_s(name, "") == 0; }

}  // namespace test_support
