# Debian 12 packages only (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(tomlplusplus REQUIRED)
if(GW_TESTS)
    find_package(GTest REQUIRED)
endif()
if(GW_BENCH)
    find_package(benchmark REQUIRED)
endif()
find_program(GW_PROTOC protoc REQUIRED)
find_program(GW_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# Boost.Asio/Beast are header-only here; keep them lean and coroutine-ready. The settings are
# the whole tree's, not only gw_boost's users': Asio's classes and inline functions differ with
# them, and a unit that includes Asio without them (a library that forgot gw_boost) links
# against another unit's copies of a different shape, which clang's sanitizers caught as a
# handler allocated at a null address.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
add_library(gw_boost INTERFACE)
target_link_libraries(gw_boost INTERFACE Boost::headers Threads::Threads)
