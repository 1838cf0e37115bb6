# BLAKE3's C library, built from the sources Debian ships with librust-blake3-dev.
# On x86-64 the SSE2/SSE4.1/AVX2/AVX-512 assembly and the run-time dispatcher are
# used; other machines get NEON (aarch64) or the portable code.
file(GLOB _blake3_dirs LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET _blake3_dirs 0 BLAKE3_SOURCE_DIR)
if(NOT BLAKE3_SOURCE_DIR OR NOT EXISTS "${BLAKE3_SOURCE_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 sources not found: run scripts/setup (librust-blake3-dev)")
endif()
message(STATUS "BLAKE3 sources: ${BLAKE3_SOURCE_DIR}")

set(_blake3_sources
  ${BLAKE3_SOURCE_DIR}/blake3.c
  ${BLAKE3_SOURCE_DIR}/blake3_dispatch.c
  ${BLAKE3_SOURCE_DIR}/blake3_portable.c)
set(_blake3_defs)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  enable_language(ASM)
  list(APPEND _blake3_sources
    ${BLAKE3_SOURCE_DIR}/blake3_sse2_x86-64_unix.S
    ${BLAKE3_SOURCE_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_SOURCE_DIR}/blake3_avx2_x86-64_unix.S
    ${BLAKE3_SOURCE_DIR}/blake3_avx512_x86-64_unix.S)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  list(APPEND _blake3_sources ${BLAKE3_SOURCE_DIR}/blake3_neon.c)
  list(APPEND _blake3_defs BLAKE3_USE_NEON=1)
else()
  list(APPEND _blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()

add_library(blake3 STATIC ${_blake3_sources})
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_SOURCE_DIR})
target_compile_definitions(blake3 PRIVATE ${_blake3_defs})
# Third-party code: keep our warning flags and sanitizers off its hot loops.
target_compile_options(blake3 PRIVATE -w -O3)
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
