# The window against kv52-sim: offscreen, real pseudo-terminals, real time.
if(TARGET kv52_app AND TARGET kv52-sim)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  foreach(name window_read window_program commands)
    add_executable(kv52_e2e_${name}_tests
      ${CMAKE_CURRENT_LIST_DIR}/e2e_${name}_test.cpp ${CMAKE_CURRENT_LIST_DIR}/e2e_window_rig.h
      ${PROJECT_SOURCE_DIR}/tests/app/app_test_main.cpp)
    target_include_directories(kv52_e2e_${name}_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_link_libraries(kv52_e2e_${name}_tests PRIVATE kv52_app kv52_codec GTest::gtest
      Qt6::Widgets)
    target_compile_definitions(kv52_e2e_${name}_tests PRIVATE
      KV52_SIM_PATH="$<TARGET_FILE:kv52-sim>" KV52_APP_PATH="$<TARGET_FILE:kv52>")
    add_dependencies(kv52_e2e_${name}_tests kv52-sim kv52)
    gtest_discover_tests(kv52_e2e_${name}_tests
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300 LABELS e2e
      DISCOVERY_TIMEOUT 60)
  endforeach()
endif()
