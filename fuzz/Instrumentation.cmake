# The fuzz build (QETH_FUZZ): every source of the project compiled with libFuzzer's coverage
# instrumentation, and with AddressSanitizer and UndefinedBehaviorSanitizer when this clang has
# them. A finding of a sanitizer ends the run like a crash.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzz build needs clang (scripts/fuzz chooses it); this is ${CMAKE_CXX_COMPILER_ID}.")
endif()

include(CheckCXXSourceCompiles)
set(fuzz_probe "#include <cstddef>
#include <cstdint>
#include <source_location>
extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return std::source_location::current().line() > 0 ? 0 : 1; }")
set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=fuzzer")
check_cxx_source_compiles("${fuzz_probe}" QETH_FUZZ_HAVE_LIBFUZZER)
if(NOT QETH_FUZZ_HAVE_LIBFUZZER)
  message(FATAL_ERROR "This clang cannot build a C++20 libFuzzer target (Debian: clang-16 and libclang-rt-16-dev; "
                      "scripts/setup installs them).")
endif()
set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=fuzzer,address,undefined")
check_cxx_source_compiles("${fuzz_probe}" QETH_FUZZ_HAVE_SANITIZERS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)

set(QETH_FUZZ_SANITIZERS "")
if(QETH_FUZZ_HAVE_SANITIZERS)
  set(QETH_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
else()
  message(WARNING "AddressSanitizer and UndefinedBehaviorSanitizer are not installed: the fuzz targets find crashes only.")
endif()
add_compile_options(-fsanitize=fuzzer-no-link ${QETH_FUZZ_SANITIZERS} -fno-omit-frame-pointer)
add_link_options(${QETH_FUZZ_SANITIZERS})
