# Compiler flags of the libFuzzer build (KV52_FUZZ): every library is instrumented for coverage
# and checked by AddressSanitizer and UndefinedBehaviorSanitizer; only the targets link the
# fuzzer's main. Needs clang (Debian's clang-15), in a build directory of its own.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KV52_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++-15")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined -g)
add_link_options(-fsanitize=address,undefined)
