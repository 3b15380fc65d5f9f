#include "test_env.h"

#include <stdlib.h>

int test_set_env(const char* name, const char* value) {
    // The C runtime's own copy, which getenv reads; an empty value removes the variable.
    return _putenv_s(name, value != nullptr ? value : "") == 0 ? 0 : -1;
}
