# The bus window against a kv52-sim bus (offscreen, real pseudo-terminals, real time) and over
# a Modbus TCP gateway (pymodbus's TCP server).
if(TARGET kv52_app AND TARGET kv52-sim AND TARGET kv52ctl)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  add_executable(kv52_e2e_bus_window_tests
    ${CMAKE_CURRENT_LIST_DIR}/e2e_bus_window_test.cpp ${CMAKE_CURRENT_LIST_DIR}/e2e_window_rig.h
    ${PROJECT_SOURCE_DIR}/tests/app/app_test_main.cpp)
  target_include_directories(kv52_e2e_bus_window_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(kv52_e2e_bus_window_tests PRIVATE kv52_app kv52_codec GTest::gtest
    Qt6::Widgets)
  target_compile_definitions(kv52_e2e_bus_window_tests PRIVATE
    KV52_SIM_PATH="$<TARGET_FILE:kv52-sim>" KV52CTL_PATH="$<TARGET_FILE:kv52ctl>"
    KV52_PYMODBUS_SERVER="${PROJECT_SOURCE_DIR}/tests/net/pymodbus_tcp_server.py")
  add_dependencies(kv52_e2e_bus_window_tests kv52-sim kv52ctl)
  gtest_discover_tests(kv52_e2e_bus_window_tests
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300 LABELS e2e
    DISCOVERY_TIMEOUT 60)
endif()

# A picture of the bus window after a scan, for a look by eye (not a test).
if(TARGET kv52_app AND TARGET kv52-sim)
  add_executable(kv52_bus_window_shot ${CMAKE_CURRENT_LIST_DIR}/bus_window_shot.cpp)
  target_include_directories(kv52_bus_window_shot PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(kv52_bus_window_shot PRIVATE kv52_app kv52_codec Qt6::Widgets)
  target_compile_definitions(kv52_bus_window_shot PRIVATE KV52_SIM_PATH="$<TARGET_FILE:kv52-sim>")
  add_dependencies(kv52_bus_window_shot kv52-sim)
endif()

# How long the bus window takes to scan a simulated bus, printed (not a test).
if(TARGET kv52_app AND TARGET kv52-sim)
  add_executable(kv52_bus_window_scan_time ${CMAKE_CURRENT_LIST_DIR}/bus_window_scan_time.cpp)
  target_include_directories(kv52_bus_window_scan_time PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(kv52_bus_window_scan_time PRIVATE kv52_app kv52_codec Qt6::Widgets)
  target_compile_definitions(kv52_bus_window_scan_time PRIVATE
    KV52_SIM_PATH="$<TARGET_FILE:kv52-sim>")
  add_dependencies(kv52_bus_window_scan_time kv52-sim)
endif()
