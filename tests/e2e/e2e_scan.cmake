# The automatic search against kv52-sim: the window offscreen, real ptys, real time.
if(TARGET kv52_app AND TARGET kv52-sim)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  add_executable(kv52_e2e_scan_tests ${CMAKE_CURRENT_LIST_DIR}/e2e_scan_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/e2e_window_rig.h ${PROJECT_SOURCE_DIR}/tests/app/app_test_main.cpp)
  target_include_directories(kv52_e2e_scan_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(kv52_e2e_scan_tests PRIVATE kv52_app kv52_codec GTest::gtest Qt6::Widgets Qt6::Test)
  target_compile_definitions(kv52_e2e_scan_tests PRIVATE KV52_SIM_PATH="$<TARGET_FILE:kv52-sim>")
  add_dependencies(kv52_e2e_scan_tests kv52-sim)
  gtest_discover_tests(kv52_e2e_scan_tests
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300 LABELS e2e
    DISCOVERY_TIMEOUT 60)
endif()
