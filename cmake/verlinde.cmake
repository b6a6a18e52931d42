#Shared compile settings for every target of ours.
function(verlinde_target_settings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VERLINDE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

if(VERLINDE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

#A sanitized debug build links a dozen programs of several hundred MB each,
#mostly debug sections : compressed, a build folder takes a third of the disk.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

#One static library per layer, from the sources of its folders.
function(verlinde_layer_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LINK" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${
  dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  verlinde_target_settings(${name})
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
endfunction()

# One test executable per layer, from the test sources of its folder.
function(verlinde_layer_tests name)
  cmake_parse_arguments(ARG "" "DIR;LABEL;EXCLUDE;RESOURCE_LOCK" "LINK" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  verlinde_target_settings(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(WIN32)
    target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gmock GTest::gtest GTest::gtest_main)
  else()
    # Each test process takes its own lock folder: tests of the gateway run in parallel.
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/helpers/isolated_test_main.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gmock GTest::gtest)
  endif()
  target_compile_definitions(${name} PRIVATE VERLINDE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(properties LABELS ${ARG_LABEL})
  if(ARG_RESOURCE_LOCK)
    # Tests that share one machine-wide resource (the default controller lock) run one at a time.
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties}
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
