# The Windows bridge's IDispatch round trip, cross-built with mingw-w64 and run
# under Wine by scripts/bench; it exposes the simulator with the COM host of
# the Windows platform tests.
add_executable(com_round_trip_benchmark ${CMAKE_CURRENT_LIST_DIR}/com_round_trip_benchmark.cpp
  ${PROJECT_SOURCE_DIR}/tests/platform/win32/com_adapter.cpp ${PROJECT_SOURCE_DIR}/tests/platform/win32/com_host.cpp)
verlinde_target_settings(com_round_trip_benchmark)
target_include_directories(com_round_trip_benchmark PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(com_round_trip_benchmark PRIVATE verlinde_platform)
