/* main() of the builds with a C runtime. On Windows the arguments come from
 * the platform's own split of the command line, the one a build without a C
 * runtime depends on, so that the mingw build runs it too. */
#include "c_platform.h"

#if defined(_WIN32)
int main(void) { return c_platform_win32_main(); }
#else
int main(int argc, char** argv) { return c_test_main(argc, argv); }
#endif
