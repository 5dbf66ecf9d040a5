# The UI process's general library rests on the COM layer and the Windows stand-in, and on the
# base runtime's loop and the common log: those are configured after the platform folders, and
# linking by target name resolves when the build is generated.  JsonCpp stores the settings.
find_package(jsoncpp CONFIG REQUIRED)
list(APPEND deps PlatformCom_core PlatformWin_core TavlenShared_core TavlenBase_core JsonCpp::JsonCpp
  ${CMAKE_DL_LIBS})

# The text set "platform" is built into the library from texts/platform.txt.
set(zent_texts ${CMAKE_CURRENT_LIST_DIR}/texts/platform.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zent_texts})
file(READ ${zent_texts} zent_texts_content)
set(zent_texts_cpp ${CMAKE_CURRENT_BINARY_DIR}/zentcommon_texts.cpp)
file(CONFIGURE OUTPUT ${zent_texts_cpp} CONTENT
  "// Generated from platform/zentcommon/texts/platform.txt\nextern const char* const kZentBuiltinPlatformTexts;\nconst char* const kZentBuiltinPlatformTexts = R\"zenttexts(@zent_texts_content@)zenttexts\";\n"
  @ONLY)
function(platform_zentcommon_add_texts)
  target_sources(PlatformZentcommon_core PRIVATE ${zent_texts_cpp})
endfunction()
cmake_language(DEFER CALL platform_zentcommon_add_texts)

# The helpers test creates an object from the COM layer's test module by its file.
if(TAVLEN_BUILD_TESTS)
  set(zent_test_module_dir ${CMAKE_CURRENT_LIST_DIR}/../com/tests/module)
  function(platform_zentcommon_wire_test_module)
    tavlen_test_program(program platform_zentcommon_helpers_test)
    if(program AND TARGET platform_com_test_module)
      add_dependencies(${program} platform_com_test_module)
      target_compile_definitions(${program} PRIVATE
        TEST_MODULE_PATH="$<TARGET_FILE:platform_com_test_module>")
      target_include_directories(${program} PRIVATE ${zent_test_module_dir})
    endif()
  endfunction()
  cmake_language(DEFER CALL platform_zentcommon_wire_test_module)
endif()

# The log upload goes through the HTTP client library when the build has it.  That library is
# configured after the platform folders: the link is made once the whole tree is read.
function(platform_zentcommon_link_fetch)
  if(TARGET TavlenFetch_core)
    target_link_libraries(PlatformZentcommon_core PUBLIC TavlenFetch_core)
    target_compile_definitions(PlatformZentcommon_core PRIVATE TAVLEN_ZENT_WITH_FETCH=1)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL platform_zentcommon_link_fetch)
