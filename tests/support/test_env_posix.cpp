#include "test_env.h"

#include <stdlib.h>

int test_set_env(const char* name, const char* value) {
    return value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
}
