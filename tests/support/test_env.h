// Setting the process's environment from a test, on every platform.
#pragma once

// Sets the variable name to value, or removes it when value is null. 0 on
// success.
int test_set_env(const char* name, const char* value);
