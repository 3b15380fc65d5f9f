// Setting and removing environment variables in tests, on every platform.
#pragma once

namespace test_support {

// True on success.
bool set_env(const char* name, const char* value);
bool unset_env(const char* name);

}  // namespace test_support
