# Embeds one file into a library as a function answering its bytes, rebuilt when the file changes.
#
# voxella_embed_file(target file namespace function)          in a project
# cmake -DINPUT=... -DOUTPUT=... -DNAMESPACE=... -DFUNCTION=... -P this   at build time

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(text "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n#include <span>\n\nnamespace ${NAMESPACE} {\nnamespace {\nalignas(8) const unsigned char kBytes[] = {${bytes}0x00};\n}  // namespace\n\nstd::span<const std::byte> ${FUNCTION}() { return std::as_bytes(std::span(kBytes, ${size})); }\n\n}  // namespace ${NAMESPACE}\n")
  file(WRITE "${OUTPUT}.tmp" "${text}")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

function(voxella_embed_file target input namespace function)
  set(source "${PROJECT_SOURCE_DIR}/${input}")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/generated/${function}_data.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -DINPUT=${source} -DOUTPUT=${output} -DNAMESPACE=${namespace} -DFUNCTION=${function}
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake" "${source}"
    COMMENT "Embedding ${input}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
