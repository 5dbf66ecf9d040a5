# The element tree reads layouts with tinyxml2 and rests on the UI process's general library
# (data bags, named file systems, the platform core) and the COM layer.
list(APPEND deps tinyxml2 PlatformZentcommon_core PlatformCom_core PlatformWin_core)

# Real windows: the Qt backend is a library of its own over the element tree, so that the tree
# and everything that only drives it build without Qt.
# The tests that draw type and click with Qt's own test events (Qt6::Test, part of qt6-base-dev).
tavlen_find_qt_test(Widgets)
if(Qt6Widgets_FOUND)
  tavlen_library(PlatformVeldQt DIRS ${CMAKE_CURRENT_LIST_DIR}/qt LIBS PlatformVeld_core Qt6::Widgets)
  tavlen_tests(DIR ${CMAKE_CURRENT_LIST_DIR}/qt/tests PREFIX platform_veld_
    LIBS PlatformVeldQt_core Qt6::Test)
  # Sanitizer builds: every program that links the backend (the host, the updater, the tests
  # that draw) gets the leak checker's rules for what the toolkit's libraries keep on purpose.
  if(TAVLEN_SANITIZE)
    target_sources(PlatformVeldQt_core INTERFACE ${CMAKE_CURRENT_LIST_DIR}/qt/program/LeakRules.cpp)
  endif()
endif()

# The tests read the sample layouts from the source folder.
if(TAVLEN_BUILD_TESTS)
  set(veld_test_layouts ${CMAKE_CURRENT_LIST_DIR}/tests/layouts)
  function(platform_veld_wire_tests)
    tavlen_folder_test_programs(veld_tests ${CMAKE_CURRENT_SOURCE_DIR}/veld/tests)
    tavlen_folder_test_programs(veld_qt_tests ${CMAKE_CURRENT_SOURCE_DIR}/veld/qt/tests)
    foreach(t ${veld_tests} ${veld_qt_tests})
      target_compile_definitions(${t} PRIVATE VELD_TEST_LAYOUTS="${veld_test_layouts}")
    endforeach()
  endfunction()
  cmake_language(DEFER CALL platform_veld_wire_tests)
endif()
