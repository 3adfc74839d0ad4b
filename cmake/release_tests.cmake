# Release checks that need their own link setup or run outside GoogleTest:
#  - the export check learns the library's real file name;
#  - the allocation-failure sweep, linked with the interposing allocator
#    (never in a sanitizer build, whose runtime owns malloc);
#  - the install test: a temporary prefix and two consumer programs
#    (plain builds only: the consumers are built without sanitizers).
if(NOT MIRELUNE_TESTS)
  return()
endif()

find_package(GTest REQUIRED)
include(GoogleTest)

if(TARGET test_exports)
  target_compile_definitions(test_exports PRIVATE
    MIRELUNE_LIB_FILE="$<TARGET_FILE:mirelune_id3>")
endif()

if(NOT MIRELUNE_SANITIZE AND NOT MIRELUNE_TSAN AND NOT MIRELUNE_FUZZ)
  set(_hook_dir ${PROJECT_SOURCE_DIR}/tests/alloc_hook)
  add_library(alloc_hook SHARED ${_hook_dir}/alloc_hook.c)
  target_include_directories(alloc_hook PUBLIC ${_hook_dir})
  # The hook must keep its malloc, free, calloc and realloc visible.
  set_target_properties(alloc_hook PROPERTIES C_VISIBILITY_PRESET default)

  add_executable(alloc_sweep ${_hook_dir}/alloc_sweep.cpp)
  target_include_directories(alloc_sweep PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
  # The hook comes first, so that it stands before the C library.
  target_link_libraries(alloc_sweep PRIVATE alloc_hook test_support GTest::gtest_main)
  gtest_discover_tests(alloc_sweep DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900)

  add_test(NAME install_consumers
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/test_install.sh
      ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
      ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
  set_tests_properties(install_consumers PROPERTIES TIMEOUT 300)
endif()
