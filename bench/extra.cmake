# Load tools run by scripts/bench (make bench). They use none of the gateway's own
# libraries except the generated backend stub, so they measure the gateway from outside.
foreach(tool ws-load ws-stub)
    string(REPLACE "-" "_" src ${tool})
    add_executable(${tool} ${CMAKE_CURRENT_SOURCE_DIR}/${src}.cpp)
    target_compile_options(${tool} PRIVATE ${GW_WARNINGS})
    target_link_libraries(${tool} PRIVATE gw_boost)
endforeach()

# grpc-load calls the backend straight through the stub generated from server_grpc.proto.
if(TARGET gw_server_grpc_pb)
    add_executable(grpc-load ${CMAKE_CURRENT_SOURCE_DIR}/grpc_load.cpp)
    target_compile_options(grpc-load PRIVATE ${GW_WARNINGS})
    target_link_libraries(grpc-load PRIVATE gw_server_grpc_service gw_boost)
endif()
