# Helpers shared by the subsystem folders.
#
#   vantrel_library(<name> [DEPS <lib>...] [PRIVATE_DEPS <lib>...])
#       static PIC library from every *.cpp of the calling folder
#   vantrel_module(<module> DEPS <lib>... [SOURCES <file>...])
#       extension module vantrel_anpr.<module> from src/bindings/<module>.cpp and the extra
#       binding files given (a module may also gain sources later with target_sources)
#   vantrel_cpp_tests(<folder> DEPS <lib>...)
#       GoogleTest binary from tests/cpp/<folder>/*.cpp (only with VANTREL_BUILD_TESTS)

# Warnings for every target of ours; errors too with VANTREL_WARNINGS_AS_ERRORS.
function(vantrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VANTREL_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(vantrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC pybind11::pybind11 ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  vantrel_warnings(${name})
endfunction()

function(vantrel_module module)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  pybind11_add_module(${module} MODULE "${PROJECT_SOURCE_DIR}/src/bindings/${module}.cpp" ${ARG_SOURCES})
  target_link_libraries(${module} PRIVATE ${ARG_DEPS})
  vantrel_warnings(${module})
  if(VANTREL_INPLACE)
    set_target_properties(${module} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${PROJECT_SOURCE_DIR}/python/vantrel_anpr")
  endif()
  install(TARGETS ${module} LIBRARY DESTINATION vantrel_anpr)
endfunction()

function(vantrel_cpp_tests folder)
  if(NOT VANTREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  find_package(GTest REQUIRED)
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/cpp/${folder}/*.cpp")
  string(REPLACE "/" "_" target "cpp_tests_${folder}")
  add_executable(${target} ${sources} "${PROJECT_SOURCE_DIR}/tests/cpp/main.cpp")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest pybind11::embed)
  vantrel_warnings(${target})
  # The tests folder, for test doubles written in Python (__FILE__ may be relative under ccache).
  target_compile_definitions(${target} PRIVATE VANTREL_TESTS_DIR="${PROJECT_SOURCE_DIR}/tests")
  add_test(NAME ${target} COMMAND ${target})
endfunction()
