# Embeds the built pages (ui/dist) into a library as a generated table of byte arrays, rebuilt
# whenever a built file changes. Without built pages a small placeholder page is embedded, so
# C++-only builds still run.
#
# voxella_embed_pages(target dist_dir)      in a project
# cmake -DDIST_DIR=... -DOUTPUT=... -P this   at build time

if(CMAKE_SCRIPT_MODE_FILE)
  set(entries "")
  set(arrays "")
  set(files "")
  if(EXISTS "${DIST_DIR}/index.html")
    file(GLOB_RECURSE files RELATIVE "${DIST_DIR}" "${DIST_DIR}/*")
    list(SORT files)
  endif()
  set(index 0)
  if(files)
    foreach(rel IN LISTS files)
      file(READ "${DIST_DIR}/${rel}" hex HEX)
      string(LENGTH "${hex}" hex_len)
      math(EXPR size "${hex_len} / 2")
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
      string(APPEND arrays "alignas(8) const unsigned char kFile${index}[] = {${bytes}0x00};\n")
      string(APPEND entries "    {\"${rel}\", kFile${index}, ${size}},\n")
      math(EXPR index "${index} + 1")
    endforeach()
  else()
    set(page "<!doctype html><html><head><meta charset=\"utf-8\"><title>VOXELLA</title></head><body><p>The pages were not built. Run npm run build in ui/ and build again.</p></body></html>")
    string(LENGTH "${page}" size)
    string(REPLACE "\"" "\\\"" escaped "${page}")
    string(APPEND arrays "const char kPlaceholder[] = \"${escaped}\";\n")
    string(APPEND entries "    {\"index.html\", reinterpret_cast<const unsigned char*>(kPlaceholder), ${size}},\n")
  endif()
  set(text "// Generated from the built pages; do not edit.\n#include \"framework/embedded_pages.h\"\n\nnamespace voxella::framework::detail {\nnamespace {\n${arrays}}  // namespace\n\nstd::span<const EmbeddedFile> embedded_files() {\n  static const EmbeddedFile kFiles[] = {\n${entries}  };\n  return kFiles;\n}\n\n}  // namespace voxella::framework::detail\n")
  file(WRITE "${OUTPUT}.tmp" "${text}")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

function(voxella_embed_pages target dist_dir)
  set(dist "${PROJECT_SOURCE_DIR}/${dist_dir}")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_pages_data.cpp")
  file(GLOB_RECURSE built CONFIGURE_DEPENDS "${dist}/*")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -DDIST_DIR=${dist} -DOUTPUT=${output} -P "${PROJECT_SOURCE_DIR}/cmake/embed_pages.cmake"
    DEPENDS "${PROJECT_SOURCE_DIR}/cmake/embed_pages.cmake" ${built}
    COMMENT "Embedding the built pages"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
