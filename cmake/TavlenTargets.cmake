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

# tavlen_tests(DIR <dir> LIBS <lib>...)
#   One test program per tests/*.cpp file, each registered with CTest under the file's name.
#   A file named *_child.cpp is a helper program that tests start as another process; it is
#   built but not registered.
function(tavlen_tests)
  if(NOT TAVLEN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "DIR;PREFIX" "LIBS" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${T_DIR}/*.cpp)
  foreach(f ${files})
    get_filename_component(n ${f} NAME_WE)
    set(exe ${T_PREFIX}${n})
    add_executable(${exe} ${f})
    target_include_directories(${exe} PRIVATE ${T_DIR})
    if(n MATCHES "_child$")
      target_link_libraries(${exe} PRIVATE ${T_LIBS})
    else()
      target_link_libraries(${exe} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
      _tavlen_test_pch_later(${exe})
      add_test(NAME ${exe} COMMAND ${exe})
      set_tests_properties(${exe} PROPERTIES TIMEOUT 120
        ENVIRONMENT "TAVLEN_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR};TAVLEN_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    endif()
  endforeach()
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
