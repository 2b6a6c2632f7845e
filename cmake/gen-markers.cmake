# The scrambled marker and name tables: data/markers*.txt are combined by
# exclusive-or with a 26-byte key and stored as base64, so the markers do not
# stand in the program's strings. The key is a build setting, not a secret.
set(RAVO_MARKER_KEY "q7Wm2ZtR9xKc4VbN8pLd3HsJ6f" CACHE STRING
  "26-byte key that scrambles the stored marker tables (keeps them out of the strings, not a secret)")
string(LENGTH "${RAVO_MARKER_KEY}" _ravo_key_len)
if(NOT _ravo_key_len EQUAL 26)
  message(FATAL_ERROR "RAVO_MARKER_KEY must be 26 bytes long")
endif()
file(GLOB _ravo_marker_data CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/data/markers*.txt)
set(_ravo_markers_out ${PROJECT_BINARY_DIR}/gen/markers_gen.cpp)
add_custom_command(
  OUTPUT ${_ravo_markers_out}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/gen/markers.py
          --key "${RAVO_MARKER_KEY}" --out ${_ravo_markers_out} ${_ravo_marker_data}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/gen/markers.py ${_ravo_marker_data}
  COMMENT "Scrambling the marker tables"
  VERBATIM)
target_sources(ravo_detect PRIVATE ${_ravo_markers_out})
target_link_libraries(ravo_detect PUBLIC PkgConfig::HYPERSCAN PkgConfig::RE2)
