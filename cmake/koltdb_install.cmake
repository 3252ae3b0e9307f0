# Installation as a Linux library, in the GNUInstallDirs places: the shared libraries with
# a versioned SONAME (libkoltdb4.so -> .so.0 -> .so.0.1.0), include/koltdb.h, kolt with its
# manual page, the Python module, pkg-config files (koltdb4.pc, koltdb3.pc) and a CMake package:
# find_package(koltdb) gives koltdb::koltdb4 (and koltdb::koltdb3 when it is built).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(koltdb_libraries koltdb4)
if(TARGET koltdb3)
  list(APPEND koltdb_libraries koltdb3)
endif()

# The pkg-config files find their prefix from their own place, so that an installation
# moved or made with `cmake --install --prefix` stays right.
file(RELATIVE_PATH koltdb_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" koltdb_pc_to_prefix "${koltdb_pc_to_prefix}")

foreach(lib ${koltdb_libraries})
  set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(${lib} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set(KOLTDB_PC_NAME ${lib})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/koltdb.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(TARGETS ${koltdb_libraries} EXPORT koltdbTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/koltdb.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS kolt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/kolt.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Python module, in the prefix's Python site directory (lib/pythonX.Y/site-packages as
# the interpreter found names it for a prefix); from there it finds the library installed
# under the same prefix by itself.
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_FOUND AND NOT DEFINED KOLTDB_PYTHON_DIR)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -c
      "import sysconfig; print(sysconfig.get_path('purelib', 'posix_prefix', vars={'base': '', 'platbase': ''}).lstrip('/'))"
    OUTPUT_VARIABLE koltdb_python_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE koltdb_python_result)
  if(koltdb_python_result EQUAL 0 AND koltdb_python_dir)
    set(KOLTDB_PYTHON_DIR ${koltdb_python_dir} CACHE PATH "Where the Python module is installed, under the prefix")
  endif()
endif()
if(DEFINED KOLTDB_PYTHON_DIR)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/python/koltdb.py DESTINATION ${KOLTDB_PYTHON_DIR})
endif()

set(koltdb_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/koltdb)
install(EXPORT koltdbTargets NAMESPACE koltdb:: DESTINATION ${koltdb_cmake_dir})
file(WRITE ${PROJECT_BINARY_DIR}/koltdbConfig.cmake
     "include(\"\${CMAKE_CURRENT_LIST_DIR}/koltdbTargets.cmake\")\n")
# 0.x releases may change the interface from one minor version to the next.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/koltdbConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/koltdbConfig.cmake ${PROJECT_BINARY_DIR}/koltdbConfigVersion.cmake
        DESTINATION ${koltdb_cmake_dir})

# The test: install into a temporary prefix, then build and run a C program against it
# with pkg-config and with find_package, and run the installed kolt.
if(TARGET test_tools)
  set(koltdb_consumer_flags "")
  if(KOLTDB_SANITIZE)
    set(koltdb_consumer_flags "-fsanitize=address,undefined")
  endif()
  add_test(NAME Install.PkgConfigFindPackageAndKolt
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/install_test.sh
                   ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION} "${koltdb_consumer_flags}")
  set_tests_properties(Install.PkgConfigFindPackageAndKolt PROPERTIES TIMEOUT 300)
endif()
