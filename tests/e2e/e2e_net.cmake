# The window offscreen over a network line (a tcp:// port-table entry, socat in front of
# kv52-sim's terminal).
if(TARGET kv52_app AND TARGET kv52-sim)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  add_executable(kv52_e2e_net_window_tests
    ${CMAKE_CURRENT_LIST_DIR}/e2e_net_window_test.cpp ${CMAKE_CURRENT_LIST_DIR}/e2e_window_rig.h
    ${PROJECT_SOURCE_DIR}/tests/app/app_test_main.cpp)
  target_include_directories(kv52_e2e_net_window_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(kv52_e2e_net_window_tests PRIVATE kv52_app kv52_codec GTest::gtest
    Qt6::Widgets)
  target_compile_definitions(kv52_e2e_net_window_tests PRIVATE
    KV52_SIM_PATH="$<TARGET_FILE:kv52-sim>" KV52_APP_PATH="$<TARGET_FILE:kv52>")
  add_dependencies(kv52_e2e_net_window_tests kv52-sim kv52)
  gtest_discover_tests(kv52_e2e_net_window_tests
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300 LABELS e2e
    DISCOVERY_TIMEOUT 60)
endif()
