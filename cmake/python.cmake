# The Python package python/mirelune_id3: installed where the system
# interpreter finds it, with a note of where the library was installed so
# that the package finds it from any prefix; its tests run by CTest under
# that interpreter against the build's library.
option(MIRELUNE_PYTHON "Install the Python package and run its tests" ON)
if(NOT MIRELUNE_PYTHON)
  return()
endif()

set(MIRELUNE_PYTHON_EXECUTABLE /usr/bin/python3 CACHE FILEPATH
  "The Python interpreter the package is installed for and tested with")

# Debian's python3 looks in PREFIX/lib/python3/dist-packages for /usr only;
# for /usr/local (and any other prefix) it looks in lib/python3.X/dist-packages.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_py_dir lib/python3/dist-packages)
else()
  execute_process(
    COMMAND ${MIRELUNE_PYTHON_EXECUTABLE} -c "import sys; print('%d.%d' % sys.version_info[:2])"
    OUTPUT_VARIABLE _py_ver OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _py_rc ERROR_QUIET)
  if(_py_rc EQUAL 0 AND _py_ver MATCHES "^3\\.[0-9]+$")
    set(_py_dir lib/python${_py_ver}/dist-packages)
  else()
    set(_py_dir lib/python3/dist-packages)
  endif()
endif()
set(MIRELUNE_PYTHON_INSTALL_DIR ${_py_dir} CACHE STRING
  "Where the Python package goes, relative to the prefix (or absolute)")

# The library's place as seen from the installed package: relative where
# both directories are, so that `cmake --install --prefix DIR` works.
set(_py_pkg_dir ${MIRELUNE_PYTHON_INSTALL_DIR}/mirelune_id3)
set(_py_lib_file libmirelune_id3.so.${PROJECT_VERSION_MAJOR})
if(IS_ABSOLUTE "${_py_pkg_dir}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(MIRELUNE_PY_LIBRARY "${CMAKE_INSTALL_FULL_LIBDIR}/${_py_lib_file}")
else()
  file(RELATIVE_PATH MIRELUNE_PY_LIBRARY "/prefix/${_py_pkg_dir}"
    "/prefix/${CMAKE_INSTALL_LIBDIR}/${_py_lib_file}")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/python/_installed.py
  "# Written by cmake --install: the library installed with this package,\n"
  "# relative to the package's directory unless absolute.\n"
  "LIBRARY = \"${MIRELUNE_PY_LIBRARY}\"\n")

install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/mirelune_id3
  DESTINATION ${MIRELUNE_PYTHON_INSTALL_DIR}
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/python/_installed.py DESTINATION ${_py_pkg_dir})

# The tests load the build's library into the interpreter, which the
# sanitizer runtimes would have to be preloaded into: plain builds only.
if(MIRELUNE_TESTS AND NOT MIRELUNE_SANITIZE AND NOT MIRELUNE_TSAN AND NOT MIRELUNE_FUZZ)
  add_test(NAME python_package
    COMMAND ${MIRELUNE_PYTHON_EXECUTABLE} -m pytest -q -p no:cacheprovider
      --basetemp=${PROJECT_BINARY_DIR}/test-scratch/pytest ${PROJECT_SOURCE_DIR}/python/tests)
  set_tests_properties(python_package PROPERTIES
    ENVIRONMENT "MIRELUNE_ID3_LIBRARY=$<TARGET_FILE:mirelune_id3>;PYTHONPATH=${PROJECT_SOURCE_DIR}/python;PYTHONDONTWRITEBYTECODE=1"
    TIMEOUT 300)
endif()
