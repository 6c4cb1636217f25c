// Stops a test process marked single-threaded (gw_test's NO_THREADS) the moment it starts a thread.
//
// ThreadSanitizer finds races between threads, so the ThreadSanitizer suite leaves out the
// tests that never start one (cmake/flags.cmake). That holds only while the mark is true:
// linked into every such test, this definition takes the place of the C library's for the
// whole process (std::thread, Asio and the sanitizers' runtimes call through it), and a test
// that has come to start a thread fails in the plain and AddressSanitizer suites at once.
#include <cstdio>
#include <cstdlib>

#include <pthread.h>

extern "C" int pthread_create(pthread_t* /*thread*/, const pthread_attr_t* /*attr*/,
                              void* (* /*start*/)(void*), void* /*arg*/) {
    std::fputs(
        "this test is marked NO_THREADS (its gw_test in CMakeLists.txt) but starts a "
        "thread: drop the mark, so that the ThreadSanitizer suite runs it\n",
        stderr);
    std::abort();
}
