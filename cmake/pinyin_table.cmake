# The compact pinyin table is generated from ICU when the program is built: a small host tool
# runs the transliterator once over every Han code point and writes pinyin_table.inc, which the
# table converter includes. A cross build runs the tool through CMAKE_CROSSCOMPILING_EMULATOR, or
# Wine when none is set.
function(voxella_pinyin_table target)
  set(out_dir "${PROJECT_BINARY_DIR}/generated")
  set(out "${out_dir}/pinyin_table.inc")
  add_executable(gen_pinyin_table "${PROJECT_SOURCE_DIR}/tools/gen_pinyin_table.cpp"
                                  "${PROJECT_SOURCE_DIR}/src/core/icu_pinyin_converter.cpp")
  target_include_directories(gen_pinyin_table PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(gen_pinyin_table PRIVATE ICU::uc ICU::i18n ICU::data)
  set(runner ${CMAKE_CROSSCOMPILING_EMULATOR})
  if(CMAKE_CROSSCOMPILING AND NOT runner)
    find_program(VOXELLA_WINE wine REQUIRED)
    set(runner "${VOXELLA_WINE}")
  endif()
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}"
    COMMAND ${runner} $<TARGET_FILE:gen_pinyin_table> "${out}"
    DEPENDS gen_pinyin_table
    COMMENT "Generating the pinyin table from ICU"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  target_include_directories(${target} PRIVATE "${out_dir}")
endfunction()
