# The window of all channels against kv52-sim: offscreen, real pseudo-terminals, real time.
if(TARGET kv52_app AND TARGET kv52-sim)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  add_executable(kv52_e2e_overview_tests
    ${CMAKE_CURRENT_LIST_DIR}/e2e_overview_test.cpp ${CMAKE_CURRENT_LIST_DIR}/e2e_window_rig.h
    ${PROJECT_SOURCE_DIR}/tests/app/app_test_main.cpp)
  target_include_directories(kv52_e2e_overview_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(kv52_e2e_overview_tests PRIVATE kv52_app kv52_codec GTest::gtest
    Qt6::Widgets)
  target_compile_definitions(kv52_e2e_overview_tests PRIVATE
    KV52_SIM_PATH="$<TARGET_FILE:kv52-sim>")
  add_dependencies(kv52_e2e_overview_tests kv52-sim)
  gtest_discover_tests(kv52_e2e_overview_tests
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300 LABELS e2e
    DISCOVERY_TIMEOUT 60)
endif()

# A picture of the overview at work, for a look by eye (not a test).
if(TARGET kv52_app AND TARGET kv52-sim)
  add_executable(kv52_overview_shot ${CMAKE_CURRENT_LIST_DIR}/overview_shot.cpp)
  target_include_directories(kv52_overview_shot PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(kv52_overview_shot PRIVATE kv52_app kv52_codec Qt6::Widgets)
  target_compile_definitions(kv52_overview_shot PRIVATE KV52_SIM_PATH="$<TARGET_FILE:kv52-sim>")
  add_dependencies(kv52_overview_shot kv52-sim)
endif()
