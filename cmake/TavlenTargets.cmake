# Helpers that keep every library laid out the same way.

# Precompiled headers (TAVLEN_PCH, in the top-level CMakeLists.txt).  GoogleTest takes seconds to
# parse in each of some three hundred test files; it is parsed once per kind of test program
# instead, by a target of its own (tavlen_pch_test, tavlen_pch_test_pic) that defines no macros of
# a library: the compiler passes over a precompiled header when a macro defined for it is missing
# or different where it is used, while macros only the user defines do not matter.
# The generated protocol headers are left out: loaded, their precompiled form (over 400 MB) costs
# a file nearly what parsing them does, and every file of a target loads it, used or not.

# _tavlen_reach(<out-var> <target>...)
#   Every target the given ones link, directly or through others (themselves included).
function(_tavlen_reach OUT)
  set(seen)
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo t)
    if(t MATCHES "^\\$<LINK_ONLY:(.+)>$")
      set(t ${CMAKE_MATCH_1})
    endif()
    if(t IN_LIST seen)
      continue()
    endif()
    # Names of targets imported in another folder are kept, though they cannot be followed.
    list(APPEND seen ${t})
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND todo ${links})
    endif()
  endwhile()
  set(${OUT} ${seen} PARENT_SCOPE)
endfunction()

# _tavlen_test_pch(<test-program>)
#   Gives a test program the precompiled GoogleTest of its kind.  Called at the end of the
#   configuration (see _tavlen_test_pch_later), when every library links all it will.
function(_tavlen_test_pch TARGET)
  get_target_property(links ${TARGET} LINK_LIBRARIES)
  if(NOT links)
    set(links)
  endif()
  _tavlen_reach(reach ${links})
  # Tests that use Qt are position-independent code (its targets ask for it), the others
  # position-independent executables; a precompiled header is only used with the setting it was
  # made with.
  set(pic OFF)
  foreach(t ${reach})
    if(t MATCHES "^Qt6::")
      set(pic ON)
      break()
    endif()
  endforeach()
  if(pic)
    set(donor tavlen_pch_test_pic)
  else()
    set(donor tavlen_pch_test)
  endif()
  if(NOT TARGET ${donor})
    set(stub ${CMAKE_BINARY_DIR}/tavlen_pch_stub.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "// the precompiled header is this target's only product\n")
    endif()
    add_library(${donor} OBJECT ${stub})
    target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gmock)
    set_target_properties(${donor} PROPERTIES POSITION_INDEPENDENT_CODE ${pic})
    if(NOT pic)
      target_compile_options(${donor} PRIVATE -fPIE)
    endif()
    target_precompile_headers(${donor} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${TARGET} REUSE_FROM ${donor})
endfunction()

function(_tavlen_test_pch_later TARGET)
  if(TAVLEN_PCH)
    # A deferred call reads its arguments' variables when it runs: pass the values.
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _tavlen_test_pch [[${TARGET}]])")
  endif()
endfunction()

# tavlen_library(<Name> [SHARED|STATIC] DIRS <dir>... [LIBS <lib>...] [DEFINE_SYMBOL <macro>])
#   Compiles every .cpp/.c directly in the given folders (tests/ excluded) into the static
#   library <Name>_core, built with hidden visibility and position-independent code.
#   Tests link <Name>_core.  With SHARED, the deliverable <Name> is a shared library holding
#   all of <Name>_core and exporting what the sources mark with their export macro.
#   DEFINE_SYMBOL names the macro that is defined while the library itself is compiled
#   (the export header uses it to choose between export and import).
function(tavlen_library NAME)
  cmake_parse_arguments(T "SHARED;STATIC" "DEFINE_SYMBOL" "DIRS;LIBS" ${ARGN})
  set(srcs)
  foreach(d ${T_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.cc ${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    # Nothing written yet: an empty library keeps the dependants linking.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_empty.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "// no sources yet\n")
    endif()
    set(srcs ${stub})
  endif()
  add_library(${NAME}_core STATIC ${srcs})
  set_target_properties(${NAME}_core PROPERTIES
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${NAME}_core PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/TavlenMirror)
  if(T_DEFINE_SYMBOL)
    target_compile_definitions(${NAME}_core PRIVATE ${T_DEFINE_SYMBOL})
  endif()
  target_link_libraries(${NAME}_core PUBLIC ${T_LIBS} Threads::Threads)
  if(T_SHARED)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_shared.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "// the deliverable is the whole of its core library\n")
    endif()
    add_library(${NAME} SHARED ${stub})
    target_link_libraries(${NAME} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${NAME}_core>")
    target_link_libraries(${NAME} PUBLIC ${T_LIBS})
    target_include_directories(${NAME} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/TavlenMirror)
  endif()
endfunction()

# tavlen_tests(DIR <dir> [PREFIX <prefix>] LIBS <lib>... [ALONE <file-name>...])
#   Builds the *_test.cpp files of a tests folder into one test program, and registers each file
#   with CTest as <prefix><file-name>, running that program with --tavlen-file=<file> (see
#   cmake/TestMain.cpp).  Linking is most of the build time of the tests; one program per folder
#   links once instead of once per file.  Files named with ALONE (without .cpp) get a program of
#   their own, named as their test, for what the folder's other files must not share; so does a
#   file that replaces the global operator new (protocol/tests/largest_allocation.h), which would
#   hold for the whole program and take the sanitizer's check of each new against its delete
#   from every other file of the folder.
#   A file named *_child.cpp is a helper program that tests start as another process; it is
#   built on its own but not registered.
#   tavlen_test_program() names the program that runs a registered test.
function(tavlen_tests)
  if(NOT TAVLEN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "DIR;PREFIX" "LIBS;ALONE" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${T_DIR}/*.cpp)
  set(grouped)
  foreach(f ${files})
    get_filename_component(n ${f} NAME_WE)
    file(STRINGS ${f} own_new REGEX "^#include .*largest_allocation\\.h|^void\\* operator new")
    if(own_new)
      list(APPEND T_ALONE ${n})
    endif()
    if(n MATCHES "_child$")
      add_executable(${T_PREFIX}${n} ${f})
      target_include_directories(${T_PREFIX}${n} PRIVATE ${T_DIR})
      target_link_libraries(${T_PREFIX}${n} PRIVATE ${T_LIBS})
    elseif(n IN_LIST T_ALONE)
      _tavlen_test_program(${T_PREFIX}${n} "${T_DIR}" "${T_LIBS}" ${f})
      _tavlen_add_test(${T_PREFIX}${n} ${T_PREFIX}${n} ${f})
      set_property(GLOBAL APPEND PROPERTY TAVLEN_TEST_PROGRAMS_IN_${T_DIR} ${T_PREFIX}${n})
    else()
      list(APPEND grouped ${f})
    endif()
  endforeach()
  if(NOT grouped)
    return()
  endif()
  # <prefix>tests where the prefix names the folder (base_ for base/tests, kalder_ for
  # kalderCore/tests), else <prefix><folder>_tests (shell_overlay_tests for shell/tests/overlay).
  get_filename_component(folder ${T_DIR} NAME)
  if(folder STREQUAL "tests")
    get_filename_component(folder ${T_DIR} DIRECTORY)
    get_filename_component(folder ${folder} NAME)
  endif()
  string(REGEX MATCH "[^_]+_$" word "${T_PREFIX}")
  string(REGEX REPLACE "_$" "" word "${word}")
  string(TOLOWER "${word}" word)
  string(TOLOWER "${folder}" low)
  string(FIND "${low}" "${word}" at)
  if(word AND at GREATER -1)
    set(exe ${T_PREFIX}tests)
  else()
    set(exe ${T_PREFIX}${folder}_tests)
  endif()
  if(TARGET ${exe})
    message(FATAL_ERROR "two test folders would build the program ${exe}: ${T_DIR}")
  endif()
  _tavlen_test_program(${exe} "${T_DIR}" "${T_LIBS}" ${grouped})
  set_property(GLOBAL APPEND PROPERTY TAVLEN_TEST_PROGRAMS_IN_${T_DIR} ${exe})
  foreach(f ${grouped})
    get_filename_component(n ${f} NAME_WE)
    _tavlen_add_test(${T_PREFIX}${n} ${exe} ${f})
  endforeach()
endfunction()

# The test program <name> of the given sources.
function(_tavlen_test_program NAME DIR LIBS)
  if(NOT TARGET tavlen_test_main)
    add_library(tavlen_test_main STATIC ${CMAKE_SOURCE_DIR}/cmake/TestMain.cpp)
    target_link_libraries(tavlen_test_main PUBLIC GTest::gtest)
  endif()
  add_executable(${NAME} ${ARGN})
  target_include_directories(${NAME} PRIVATE ${DIR})
  target_link_libraries(${NAME} PRIVATE ${LIBS} GTest::gtest GTest::gmock tavlen_test_main)
  _tavlen_test_pch_later(${NAME})
endfunction()

# Registers the test <name>: the tests of <source> in <program>.
function(_tavlen_add_test NAME PROGRAM SOURCE)
  get_filename_component(file ${SOURCE} NAME)
  add_test(NAME ${NAME} COMMAND ${PROGRAM} --tavlen-file=${file})
  set_tests_properties(${NAME} PROPERTIES TIMEOUT 120
    ENVIRONMENT "TAVLEN_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR};TAVLEN_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  set_property(GLOBAL PROPERTY TAVLEN_TEST_PROGRAM_${NAME} ${PROGRAM})
endfunction()

# tavlen_test_program(<out-var> <test-name>)
#   The target of the program that runs the registered test <test-name> (as tavlen_tests named
#   it, e.g. base_loop_test); empty if there is no such test.  What one test needs of its program
#   (a definition, a program built before it) is given to that target, and so to the tests of the
#   folder it shares the program with.
function(tavlen_test_program OUT NAME)
  get_property(program GLOBAL PROPERTY TAVLEN_TEST_PROGRAM_${NAME})
  set(${OUT} "${program}" PARENT_SCOPE)
endfunction()

# tavlen_folder_test_programs(<out-var> <dir>)
#   The targets of the programs that run the tests of the folder <dir> (as given to tavlen_tests),
#   for what all of them need.
function(tavlen_folder_test_programs OUT DIR)
  get_property(programs GLOBAL PROPERTY TAVLEN_TEST_PROGRAMS_IN_${DIR})
  set(${OUT} "${programs}" PARENT_SCOPE)
endfunction()

# tavlen_present_targets(<out-var> <target>...)
#   The subset of the given targets that exist already, so that a library can link the stand-ins
#   and libraries it uses as soon as they are written.
function(tavlen_present_targets OUT)
  set(found)
  foreach(t ${ARGN})
    if(TARGET ${t})
      list(APPEND found ${t})
    endif()
  endforeach()
  set(${OUT} ${found} PARENT_SCOPE)
endfunction()

# tavlen_find_qt_test([<other Qt6 component>...])
#   Qt's test library (Qt6::Test) with the other components named, without the test-data folders
#   (for QFINDTESTDATA, which nothing here uses) that it would put on the command line of every
#   file of a program linking it: they hold the checkout's path, so no other clone's build could
#   reuse those files' compiled objects.
macro(tavlen_find_qt_test)
  find_package(Qt6 QUIET COMPONENTS ${ARGN} Test)
  if(TARGET Qt6::Test)
    set_property(TARGET Qt6::Test PROPERTY INTERFACE_COMPILE_DEFINITIONS QT_TESTLIB_LIB)
  endif()
endmacro()
