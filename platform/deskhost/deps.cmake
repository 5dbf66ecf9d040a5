# tavlendesk links the UI library's core (one copy of every singleton), the IPC endpoints, the
# HTTP library and the toolkit with its Qt backend when Qt is there.  Those folders are configured
# after platform/: linking by target name resolves when the build is generated, and what depends
# on a target existing waits for the end of the top-level folder.  JsonCpp comes with the general
# library (platform/zentcommon).
list(APPEND deps TavlenFrontend_core TavlenIpc_core TavlenFetch_core PlatformIpc_core
  PlatformVeld_core PlatformZentcommon_core)
find_package(Qt6 QUIET COMPONENTS Widgets)
if(Qt6Widgets_FOUND)
  list(APPEND deps PlatformVeldQt_core)
endif()

set_property(GLOBAL PROPERTY TAVLEN_DESKHOST_DIR ${CMAKE_CURRENT_LIST_DIR})
function(platform_deskhost_programs)
  get_property(deskhost_dir GLOBAL PROPERTY TAVLEN_DESKHOST_DIR)
  # Drawn windows need the protected input's masked field as well as the toolkit's widgets.
  if(TARGET PlatformVeldQt_core AND TARGET PlatformGatewiseQt_core)
    target_compile_definitions(PlatformDeskhost_core PUBLIC TAVLEN_DESK_WITH_QT=1)
    target_link_libraries(PlatformDeskhost_core PUBLIC PlatformGatewiseQt_core)
  endif()
  add_executable(tavlendesk ${deskhost_dir}/program/tavlendesk.cpp)
  add_executable(tavlendesk-probe ${deskhost_dir}/program/tavlendesk-probe.cpp)
  target_link_libraries(tavlendesk-probe PRIVATE PlatformDeskhost_core)
  target_link_libraries(tavlendesk PRIVATE PlatformDeskhost_core)
  # Beside the daemon, which the IPC client starts from the program's own folder.
  if(TARGET tavlen_daemon)
    get_target_property(daemon_dir tavlen_daemon BINARY_DIR)
    set_target_properties(tavlendesk tavlendesk-probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${daemon_dir})
  endif()
  # The host's tests start the program, which starts the updater; an update server of theirs
  # is the HTTP library's test server.
  tavlen_folder_test_programs(host_tests ${deskhost_dir}/tests)
  find_package(Qt6 QUIET COMPONENTS Test)
  foreach(t ${host_tests})
    add_dependencies(${t} tavlendesk tavlendesk-probe)
    # Qt's own key and pointer events for the drawn windows.
    if(TARGET Qt6::Test AND TARGET PlatformGatewiseQt_core)
      target_link_libraries(${t} PRIVATE Qt6::Test)
    endif()
    if(TARGET TavlenUpgrader)
      add_dependencies(${t} TavlenUpgrader)
    endif()
    target_link_libraries(${t} PRIVATE OpenSSL::SSL)
    target_compile_definitions(${t} PRIVATE
      TAVLENDESK_PROGRAM="$<TARGET_FILE:tavlendesk>"
      TAVLENDESK_PROBE_PROGRAM="$<TARGET_FILE:tavlendesk-probe>")
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL platform_deskhost_programs)
