# The window's translations. Every text the window shows is marked in the sources (Tr in
# src/app, KV52_TR_NOOP in the toolkit-free code); collect_texts.py gathers them into one C++
# list that the window compiles in and lupdate reads. The build fails when a text is not marked
# or has no finished translation in a .ts file; `cmake --build build --target
# kv52_update_translations` merges new texts into the .ts files for a translator.
find_package(Qt6 REQUIRED COMPONENTS LinguistTools)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(KV52_TS_FILES ${PROJECT_SOURCE_DIR}/translations/kv52_en.ts)

function(kv52_add_translations target)
  file(GLOB_RECURSE text_sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/app/*.cpp ${PROJECT_SOURCE_DIR}/src/app/*.h
    ${PROJECT_SOURCE_DIR}/src/module/*.cpp ${PROJECT_SOURCE_DIR}/src/module/*.h
    ${PROJECT_SOURCE_DIR}/src/mainform/*.cpp ${PROJECT_SOURCE_DIR}/src/mainform/*.h
    ${PROJECT_SOURCE_DIR}/src/overview/*.cpp ${PROJECT_SOURCE_DIR}/src/overview/*.h
    ${PROJECT_SOURCE_DIR}/src/buswin/*.cpp ${PROJECT_SOURCE_DIR}/src/buswin/*.h)
  set(texts ${CMAKE_CURRENT_BINARY_DIR}/ui_texts.cpp)
  add_custom_command(OUTPUT ${texts}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/translations/collect_texts.py
            ${texts} ${text_sources}
    DEPENDS ${PROJECT_SOURCE_DIR}/translations/collect_texts.py ${text_sources}
    COMMENT "Collecting the window's texts"
    VERBATIM)
  target_sources(${target} PRIVATE ${texts})

  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/translations_checked.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/translations/check_translations.py
            $<TARGET_FILE:Qt6::lupdate> ${texts} ${stamp} ${KV52_TS_FILES}
    DEPENDS ${PROJECT_SOURCE_DIR}/translations/check_translations.py ${texts} ${KV52_TS_FILES}
    COMMENT "Checking that every text of the window is translated"
    VERBATIM)
  add_custom_target(kv52_translations_checked ALL DEPENDS ${stamp})
  add_dependencies(${target} kv52_translations_checked)

  add_custom_target(kv52_update_translations
    COMMAND $<TARGET_FILE:Qt6::lupdate> -locations none -no-obsolete ${texts} -ts ${KV52_TS_FILES}
    DEPENDS ${texts}
    COMMENT "Merging the window's texts into the .ts files"
    VERBATIM)

  qt_add_lrelease(${target} TS_FILES ${KV52_TS_FILES} QM_FILES_OUTPUT_VARIABLE qm_files)
  qt_add_resources(${target} kv52_i18n PREFIX /i18n BASE ${CMAKE_CURRENT_BINARY_DIR}
    FILES ${qm_files})
endfunction()
