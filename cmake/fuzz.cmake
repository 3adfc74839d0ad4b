# Fuzz targets, in two forms.
#
# With MIRELUNE_FUZZ=ON (clang only) each fuzz/fuzz_<name>.cpp becomes a
# libFuzzer program, fuzz_<name>, linked with a static copy of the library
# built with coverage, AddressSanitizer and UndefinedBehaviorSanitizer;
# `cmake --build DIR --target fuzz` builds them all, scripts/fuzz runs them.
#
# In every test build the same sources are also linked with a plain replay
# driver against the shared library, and CTest replays the generated seed
# corpora and the saved inputs of fuzz/regressions/<name>/ through them, so
# each fault the fuzzers ever found stays fixed (under the sanitizers too,
# in a MIRELUNE_SANITIZE build).
option(MIRELUNE_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

set(MIRELUNE_FUZZ_TARGETS
  mp3_read flac_read mp4_read detect_fmt
  decode_id3_text utf16_to_utf8 utf8_to_latin1
  tags_from_json roundtrip path_ops lossless riff_update
  dsf_update dsdiff_update aac_update asf_update mkv_update source apev2_update)

set(_fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/../fuzz)
get_filename_component(_fuzz_dir ${_fuzz_dir} ABSOLUTE)

# The seed maker needs only the fixtures header.
add_executable(fuzz_make_seeds ${_fuzz_dir}/make_seeds.cpp)
target_include_directories(fuzz_make_seeds PRIVATE ${_fuzz_dir}
  ${PROJECT_SOURCE_DIR}/include)

if(MIRELUNE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MIRELUNE_FUZZ needs clang: configure with "
      "-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  set(_fuzz_flags -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer -g)
  get_target_property(_lib_sources mirelune_id3 SOURCES)
  add_library(mirelune_id3_fuzz STATIC ${_lib_sources})
  target_include_directories(mirelune_id3_fuzz PUBLIC ${PROJECT_SOURCE_DIR}/include)
  target_include_directories(mirelune_id3_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(mirelune_id3_fuzz PRIVATE MIRELUNE_ID3_BUILD)
  target_compile_options(mirelune_id3_fuzz PRIVATE ${_fuzz_flags}
    -fsanitize=fuzzer-no-link)
  target_link_libraries(mirelune_id3_fuzz PUBLIC ${MIRELUNE_YYJSON})

  add_custom_target(fuzz)
  add_dependencies(fuzz fuzz_make_seeds)
  foreach(t ${MIRELUNE_FUZZ_TARGETS})
    add_executable(fuzz_${t} ${_fuzz_dir}/fuzz_${t}.cpp)
    target_include_directories(fuzz_${t} PRIVATE ${_fuzz_dir})
    target_compile_options(fuzz_${t} PRIVATE ${_fuzz_flags} -fsanitize=fuzzer)
    target_link_options(fuzz_${t} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(fuzz_${t} PRIVATE mirelune_id3_fuzz)
    add_dependencies(fuzz fuzz_${t})
  endforeach()
endif()

if(MIRELUNE_TESTS)
  set(_seeds ${PROJECT_BINARY_DIR}/fuzz-seeds)
  add_test(NAME fuzz_seeds COMMAND fuzz_make_seeds ${_seeds})
  set_tests_properties(fuzz_seeds PROPERTIES FIXTURES_SETUP fuzz_seeds)
  foreach(t ${MIRELUNE_FUZZ_TARGETS})
    add_executable(replay_${t} ${_fuzz_dir}/fuzz_${t}.cpp ${_fuzz_dir}/replay_main.cpp)
    target_include_directories(replay_${t} PRIVATE ${_fuzz_dir})
    # yyjson too, for the targets that parse the documents they check, as
    # the libFuzzer programs get it from the static library.
    target_link_libraries(replay_${t} PRIVATE mirelune_id3 ${MIRELUNE_YYJSON})
    file(GLOB _regressions CONFIGURE_DEPENDS ${_fuzz_dir}/regressions/${t}/*)
    set(_inputs ${_seeds}/${t} ${_regressions})
    add_test(NAME fuzz_replay_${t} COMMAND replay_${t} ${_inputs})
    set_tests_properties(fuzz_replay_${t} PROPERTIES FIXTURES_REQUIRED fuzz_seeds)
  endforeach()
endif()
