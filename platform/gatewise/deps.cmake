# The sign-in stand-ins post their events to the UI loop (base), hold their values in COM-style
# objects, check passwords through the drive service, and draw the QR picture with libqrencode
# and libpng.
find_package(PNG REQUIRED)
list(APPEND deps PlatformDrivesvc_core PlatformZentcommon_core PlatformCom_core PlatformWin_core
  TavlenBase_core PNG::PNG qrencode)

# Real windows: the password field is a library of its own over the toolkit's Qt backend.
find_package(Qt6 QUIET COMPONENTS Widgets)
if(Qt6Widgets_FOUND)
  function(platform_gatewise_add_qt)
    if(TARGET PlatformVeldQt_core)
      tavlen_library(PlatformGatewiseQt DIRS ${CMAKE_CURRENT_SOURCE_DIR}/gatewise/qt
        LIBS PlatformGatewise_core PlatformVeldQt_core Qt6::Widgets)
      tavlen_tests(DIR ${CMAKE_CURRENT_SOURCE_DIR}/gatewise/qt/tests PREFIX platform_gatewise_
        LIBS PlatformGatewiseQt_core)
    endif()
  endfunction()
  cmake_language(DEFER CALL platform_gatewise_add_qt)
endif()
if(TAVLEN_BUILD_TESTS)
  set(gatewise_test_layouts ${CMAKE_CURRENT_LIST_DIR}/qt/tests/layouts)
  function(platform_gatewise_wire_tests)
    tavlen_test_program(program platform_gatewise_qt_test)
    if(program)
      target_compile_definitions(${program} PRIVATE
        GATEWISE_TEST_LAYOUTS="${gatewise_test_layouts}")
    endif()
  endfunction()
  cmake_language(DEFER CALL platform_gatewise_wire_tests)
endif()
