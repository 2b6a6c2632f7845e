# The published top-level domains, turned from data/tlds.txt into ravo_detect.
set(_tlds_out ${PROJECT_BINARY_DIR}/gen/detect/tlds_table.cpp)
add_custom_command(OUTPUT ${_tlds_out}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/gen/tlds.py table
          ${PROJECT_SOURCE_DIR}/data/tlds.txt ${_tlds_out}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/gen/tlds.py ${PROJECT_SOURCE_DIR}/data/tlds.txt
  COMMENT "Generating the top-level-domain table"
  VERBATIM)
target_sources(ravo_detect PRIVATE ${_tlds_out})
