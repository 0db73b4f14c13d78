# A component is a static library made of every .cpp under src/ of its folder,
# with include/ as its public face. New files are picked up at the next build.
function(vorla_component name)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/src/${excluded})
  endforeach()
  if(NOT sources)
    # Only headers so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# One test executable per test file, so a file under work never holds up the
# others; CTest sees each case through gtest discovery. A test in a folder of
# its own is named after its path (tests/vorla/agent/x_test.cpp becomes
# test-vorla-agent-x_test), and finds the helpers at the top of its
# component's tests. WITH_EXECUTABLE gives the tests the path of the built
# vorla as VORLA_EXECUTABLE. Every test executable has the main of
# tests/support/test_main.cpp, which holds CI to its skips.
function(vorla_tests component)
  cmake_parse_arguments(ARG "WITH_EXECUTABLE" "" "LIBS" ${ARGN})
  set(folder ${CMAKE_CURRENT_SOURCE_DIR}/${component})
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  foreach(source IN LISTS test_sources)
    file(RELATIVE_PATH relative ${folder} ${source})
    string(REGEX REPLACE "\\.cpp$" "" stem ${relative})
    string(REPLACE "/" "-" stem ${stem})
    set(target test-${component}-${stem})
    add_executable(${target} ${source})
    target_include_directories(${target} PRIVATE ${folder})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} vorla-test-support vorla-test-main GTest::gtest GTest::gmock)
    if(ARG_WITH_EXECUTABLE)
      target_compile_definitions(${target} PRIVATE VORLA_BUILT_EXECUTABLE="$<TARGET_FILE:vorla>")
      add_dependencies(${target} vorla)
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${component})
  endforeach()
endfunction()
