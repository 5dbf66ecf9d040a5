# The Debian package of the client: programs in /usr/bin, libraries in /usr/lib/tavlen, the
# installer's layouts in /usr/share/tavlen, and maintainer scripts that call the installer
# helpers through tavlen-setup-helper.  Read at the end of the top-level folder (a deferred call
# from setup/CMakeLists.txt), after every folder was added, so that the packaged targets of all
# folders exist; CPack is included here, after the last install rule.
#
#   cpack -G DEB --config <build>/CPackConfig.cmake      (scripts/package.sh does the whole run)
#
# Targets of other folders are packaged when they exist; their files are OPTIONAL, so that a
# build of only some targets still packages what it has.
set(tavlen_pkg_libdir lib/tavlen)
set(tavlen_pkg_manifest)

function(tavlen_package_target target destination optional)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN/../${tavlen_pkg_libdir}")
    set(mode 0755)
  elseif(type STREQUAL "SHARED_LIBRARY")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN")
    set(mode 0644)
  else()
    return()
  endif()
  if(optional)
    install(TARGETS ${target}
      RUNTIME DESTINATION ${destination} PERMISSIONS ${tavlen_pkg_perm_${mode}} OPTIONAL
      LIBRARY DESTINATION ${destination} PERMISSIONS ${tavlen_pkg_perm_${mode}} OPTIONAL)
  else()
    install(TARGETS ${target}
      RUNTIME DESTINATION ${destination} PERMISSIONS ${tavlen_pkg_perm_${mode}}
      LIBRARY DESTINATION ${destination} PERMISSIONS ${tavlen_pkg_perm_${mode}})
  endif()
  set(tavlen_pkg_manifest "${tavlen_pkg_manifest}${destination}/$<TARGET_FILE_NAME:${target}> ${mode} $<TARGET_FILE:${target}>\n"
    PARENT_SCOPE)
endfunction()

set(tavlen_pkg_perm_0755 OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(tavlen_pkg_perm_0644 OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The installer's own files are always there.
tavlen_package_target(TavlenSetup ${tavlen_pkg_libdir} FALSE)
tavlen_package_target(tavlen-setup-helper bin FALSE)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/layouts/Setup.xml DESTINATION share/tavlen/setup/layouts
  PERMISSIONS ${tavlen_pkg_perm_0644})
set(tavlen_pkg_manifest "${tavlen_pkg_manifest}share/tavlen/setup/layouts/Setup.xml 0644 -\n")

# The daemon and its controller, the updater and the hang probe; the shared libraries.
foreach(program tavlen_daemon tavlenctl tavlendesk TavlenUpgrader TavlenProbe)
  tavlen_package_target(${program} bin TRUE)
endforeach()
foreach(library TavlenBase TavlenShared TavlenProtoIpc TavlenProtoServer TavlenProtoLite TavlenWire TavlenKernel
        TavlenMirror TavlenFetch TavlenFrontend TavlenOverlay64 TavlenVerbs TavlenPulse)
  tavlen_package_target(${library} ${tavlen_pkg_libdir} TRUE)
endforeach()

# What the package must hold: "<path in the package> <mode> <built file or ->", read by the
# package test (a built file that does not exist was not built and is not expected).
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/setup/package-manifest.txt CONTENT "${tavlen_pkg_manifest}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavlen-desk)
set(CPACK_PACKAGE_VENDOR Zenvoro)
set(CPACK_PACKAGE_VERSION ${TAVLEN_VERSION_TEXT})
set(CPACK_PACKAGE_CONTACT "Zenvoro <support@zenvoro.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tavlen desktop sync client")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6, libstdc++6, libsqlite3-0, libssl3, libcurl4, libprotobuf32, libtinyxml2-9, libjsoncpp25, libqt6widgets6")
# Elevated starts of the installer helper go through pkexec.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pkexec)
if(NOT DEFINED CPACK_DEBIAN_COMPRESSION_TYPE)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/preinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
