# GUIDs, code pages and error numbers come from the Windows stand-in; modules load with dlopen.
list(APPEND deps PlatformWin_core ${CMAKE_DL_LIBS})

# The module-loading test needs a real shared module with the exported entry points.
if(TAVLEN_BUILD_TESTS)
  add_library(platform_com_test_module MODULE ${CMAKE_CURRENT_LIST_DIR}/tests/module/test_module.cpp)
  target_link_libraries(platform_com_test_module PRIVATE PlatformCom_core)
  set_target_properties(platform_com_test_module PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON PREFIX "")
  set(platform_com_module_dir ${CMAKE_CURRENT_LIST_DIR}/tests/module)
  function(platform_com_wire_test_module)
    tavlen_test_program(program platform_com_module_test)
    if(program)
      add_dependencies(${program} platform_com_test_module)
      target_compile_definitions(${program} PRIVATE
        TEST_MODULE_PATH="$<TARGET_FILE:platform_com_test_module>")
      target_include_directories(${program} PRIVATE ${platform_com_module_dir})
    endif()
  endfunction()
  cmake_language(DEFER CALL platform_com_wire_test_module)
endif()
