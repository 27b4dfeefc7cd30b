# The compact pinyin table is generated from ICU when the program is built: a small host tool
# runs the transliterator once over every Han code point and writes pinyin_table.inc, which the
# table converter includes. A cross build compiles that tool with the build machine's own
# compiler and ICU (the table is the same on every platform), so nothing runs under emulation.
function(voxella_pinyin_table target)
  set(out_dir "${PROJECT_BINARY_DIR}/generated")
  set(out "${out_dir}/pinyin_table.inc")
  set(tool_sources "${PROJECT_SOURCE_DIR}/tools/gen_pinyin_table.cpp"
                   "${PROJECT_SOURCE_DIR}/src/core/refine/icu_pinyin_converter.cpp")
  if(CMAKE_CROSSCOMPILING)
    find_program(VOXELLA_HOST_CXX NAMES g++ c++ REQUIRED)
    find_program(VOXELLA_HOST_PKG_CONFIG NAMES pkg-config REQUIRED)
    # The cross toolchain points pkg-config at the target's prefix; ask for the build machine's.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_PATH --unset=PKG_CONFIG_LIBDIR
                            --unset=PKG_CONFIG_SYSROOT_DIR
                            ${VOXELLA_HOST_PKG_CONFIG} --cflags --libs icu-i18n icu-uc
                    OUTPUT_VARIABLE host_icu OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(host_icu UNIX_COMMAND "${host_icu}")
    set(tool "${out_dir}/gen_pinyin_table_host")
    add_custom_command(OUTPUT "${tool}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}"
      COMMAND ${VOXELLA_HOST_CXX} -std=c++20 -O1 "-I${PROJECT_SOURCE_DIR}/src" ${tool_sources} ${host_icu} -o "${tool}"
      DEPENDS ${tool_sources}
      COMMENT "Building the pinyin table tool for the build machine"
      VERBATIM)
    set(tool_depends "${tool}")
  else()
    # The ICU converter serves the tool and the library (its tests and the dictionary benchmark
    # compare with it): one small library, compiled once.
    add_library(voxella_icu_pinyin STATIC "${PROJECT_SOURCE_DIR}/src/core/refine/icu_pinyin_converter.cpp")
    target_include_directories(voxella_icu_pinyin PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(voxella_icu_pinyin PUBLIC ICU::uc ICU::i18n)
    add_executable(gen_pinyin_table "${PROJECT_SOURCE_DIR}/tools/gen_pinyin_table.cpp")
    target_link_libraries(gen_pinyin_table PRIVATE voxella_icu_pinyin ICU::data)
    target_link_libraries(${target} PUBLIC voxella_icu_pinyin)
    set(tool $<TARGET_FILE:gen_pinyin_table>)
    set(tool_depends gen_pinyin_table)
  endif()
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}"
    COMMAND "${tool}" "${out}"
    DEPENDS ${tool_depends}
    COMMENT "Generating the pinyin table from ICU"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  target_include_directories(${target} PRIVATE "${out_dir}")
endfunction()
