# Warnings: on for the project's own code, and fatal.
set(GW_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 reports a false -Wmismatched-new-delete on the frames of C++20
    # coroutines at some optimisation levels (the frame's operator new and
    # delete are the compiler's own pair).
    list(APPEND GW_WARNINGS -Wno-mismatched-new-delete)
    # g++ 12 at -O2/-O3 reports false -Wrestrict overlaps inside libstdc++'s
    # std::string code once it is inlined into ours (GCC bug 105329).
    list(APPEND GW_WARNINGS -Wno-restrict)
    # Likewise -Wmaybe-uninitialized fires on std::string members of aggregate
    # temporaries after inlining (GCC bug 107919); -Wuninitialized stays on.
    list(APPEND GW_WARNINGS -Wno-maybe-uninitialized)
endif()

if(GW_ASAN AND GW_TSAN)
    message(FATAL_ERROR "GW_ASAN and GW_TSAN cannot be combined")
endif()
if(GW_ASAN)
    # Without vptr: UBSan probes an object's vtable with pipe() before reading it, and
    # a process out of file descriptors (which the tests drive the gateway into) gets
    # every valid object reported as "invalid vptr".
    add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr
                        -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
if(GW_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # g++ 12 warns that TSan does not model std::atomic_thread_fence, which
        # Asio's headers use; the warning is about the tool, not our code.
        add_compile_options(-Wno-tsan)
    endif()
    add_link_options(-fsanitize=thread)
endif()
if(GW_FUZZ AND GW_ASAN)
    # The ASan tree that also builds the fuzz targets (make ci): coverage for libFuzzer on top of
    # the ASan tree's own sanitizers, vptr still off.
    add_compile_options(-fsanitize=fuzzer-no-link)
elseif(GW_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
# GW_TEST_ENV: the sanitizers' settings for every test (gw_test adds them; a test made
# with add_test appends them itself). Any report fails the test: ASan and UBSan stop at
# the first, ThreadSanitizer too (exit status 66). Reports are also written to
# <build>/sanitizer-reports/<tool>.<pid>, so that one made by a process a test started
# and then killed (the gateway) is not lost: `make test` fails when any file is there.
set(GW_TEST_ENV "")
set(GW_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)
if(GW_ASAN)
    list(APPEND GW_TEST_ENV
        "ASAN_OPTIONS=abort_on_error=1:halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=${GW_SANITIZER_REPORTS}/asan"
        "UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=${GW_SANITIZER_REPORTS}/ubsan")
endif()
if(GW_TSAN)
    list(APPEND GW_TEST_ENV
        "TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp:log_path=${GW_SANITIZER_REPORTS}/tsan")
endif()
if(GW_TEST_ENV)
    # A test that measures the gateway's memory from outside reads it (see faults_test).
    list(APPEND GW_TEST_ENV "GW_SANITIZED=1")
    file(MAKE_DIRECTORY ${GW_SANITIZER_REPORTS})
endif()
# The sanitizer trees carry line tables and function names only (-g1, clang's
# -gline-tables-only, after the build type's -g): all a report's stack needs for file:line, at
# half the compile time of full debug information on the coroutine-heavy tests. Their
# optimisation level stays the build type's.
if(GW_ASAN OR GW_TSAN)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        add_compile_options(-gline-tables-only)
    else()
        add_compile_options(-g1)
    endif()
endif()

if((GW_FUZZ OR GW_ASAN) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit -fsanitize=function's prologue data for the split
    # functions of C++20 coroutines ("Cannot represent a difference across
    # sections"); the other UBSan checks stay on.
    add_compile_options(-fno-sanitize=function)
endif()

# gw_library(NAME SOURCES... [DEPS ...]): one library of the project's own code; the
# global property GW_LIBRARIES lists them all.
function(gw_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    set_property(GLOBAL APPEND PROPERTY GW_LIBRARIES ${name})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${GW_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    # GW_UNITY: the sources of a library compiled as one unit, so that the Asio and Beast
    # headers are parsed, and their templates compiled, once per library rather than once per
    # file. make lint checks each file on its own (a tree of its own, without GW_UNITY), so an
    # include a file misses is still found. g++'s -Wsubobject-linkage is about types of a
    # header's anonymous namespace; in a unity unit every source counts as such a header.
    list(LENGTH ARG_SOURCES count)
    if(GW_UNITY AND count GREATER 1)
        set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
        endif()
    endif()
endfunction()

# GW_TEST_DRIVERS: a plain tree (build/) whose process tests a sanitizer tree runs instead of
# building its own; see gw_process_test.
set(GW_TEST_DRIVERS "" CACHE PATH "A plain build tree whose process test drivers to run")

# gw_process_test(NAME SOURCES... [DEPS ...] [TIMEOUT s]): a gw_test whose process only drives
# the real binaries from outside (sockets, signals, descriptors) and holds none of the project's
# own code. A sanitizer tree configured with GW_TEST_DRIVERS runs the plain tree's build of it
# against its own sanitized gateway and backend, instead of compiling it once more (these are
# the costliest units of the suite); everything the test checks of the gateway stays the same.
function(gw_process_test name)
    if(NOT GW_TEST_DRIVERS OR NOT GW_TEST_ENV)
        gw_test(${name} ${ARGN} DRIVER)
        return()
    endif()
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
    file(RELATIVE_PATH dir ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_test(NAME ${name} COMMAND ${GW_TEST_DRIVERS}/${dir}/${name})
    set(env "GW_BINARY=$<TARGET_FILE:kavrilon-gateway>" "GW_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
            ${GW_TEST_ENV})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        ENVIRONMENT "${env}")
    # A target of the same name, so that what depends on it or adds to it still works.
    add_custom_target(${name})
endfunction()

# gw_test(NAME SOURCES... [DEPS ...] [TIMEOUT s] [NO_THREADS]): one GoogleTest executable, one
# ctest entry. NO_THREADS marks a test whose process never starts a thread (nor a gateway):
# ThreadSanitizer, which looks for races between threads, has nothing to find there, so the
# ThreadSanitizer tree does not build it; everywhere else tests/support/single_thread.cpp makes
# it fail at once if it ever starts one.
function(gw_test name)
    cmake_parse_arguments(ARG "NO_THREADS;DRIVER" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
    if(ARG_NO_THREADS)
        if(GW_TSAN)
            return()
        endif()
        list(APPEND ARG_SOURCES ${PROJECT_SOURCE_DIR}/tests/support/single_thread.cpp)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${GW_WARNINGS})
    # A test's own code is not optimised in the optimised trees: the code under test is the
    # libraries' and the gateway's, built as the tree says, and these coroutine-heavy units
    # compile in a third of the time -O3 takes. A process test's driver (gw_process_test)
    # loads the gateway with thousands of clients, so it keeps -O1.
    if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
        if(ARG_DRIVER)
            target_compile_options(${name} PRIVATE -O1)
        else()
            target_compile_options(${name} PRIVATE -O0)
        endif()
    endif()
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set(env "GW_BINARY=$<TARGET_FILE:kavrilon-gateway>" "GW_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
            ${GW_TEST_ENV})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        ENVIRONMENT "${env}")
endfunction()
