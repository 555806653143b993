# The frame audio script, compiled into qv_main as the header main/dzwiek_js.h.
#
# Included from src/main/CMakeLists.txt after qv_main exists; the same file, run with
# `cmake -P`, writes the header (so the script is read at build time, not at configure time).

if(CMAKE_SCRIPT_MODE_FILE)
  # Bytes as a char array: no literal-length limit and no delimiter the script could contain.
  file(READ "${WEJSCIE}" bajty HEX)
  string(LENGTH "${bajty}" cyfry)
  math(EXPR dlugosc "${cyfry} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," tablica "${bajty}")
  file(WRITE "${WYJSCIE}"
    "// Generated from ${WEJSCIE}; do not edit.\n"
    "#pragma once\n#include <string_view>\n\nnamespace quorvanta {\n"
    "inline constexpr char SKRYPT_DZWIEKU_BAJTY[] = {${tablica}'\\0'};\n"
    "inline constexpr std::string_view SKRYPT_DZWIEKU_ZRODLO{SKRYPT_DZWIEKU_BAJTY, ${dlugosc}};\n"
    "}  // namespace quorvanta\n")
  return()
endif()

set(QV_SKRYPT_DZWIEKU ${CMAKE_SOURCE_DIR}/scripts/dzwiek.js)
set(QV_DZWIEK_NAGLOWEK ${CMAKE_CURRENT_BINARY_DIR}/generated/main/dzwiek_js.h)
add_custom_command(
  OUTPUT ${QV_DZWIEK_NAGLOWEK}
  COMMAND ${CMAKE_COMMAND} -DWEJSCIE=${QV_SKRYPT_DZWIEKU} -DWYJSCIE=${QV_DZWIEK_NAGLOWEK}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${QV_SKRYPT_DZWIEKU} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding scripts/dzwiek.js"
  VERBATIM)
target_sources(qv_main PRIVATE ${QV_DZWIEK_NAGLOWEK})
target_include_directories(qv_main PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
