# The Debian package of the client: programs in /usr/bin, libraries in /usr/lib/tavlen, the
# installer's layouts in /usr/share/tavlen, and maintainer scripts that call the installer
# helpers through tavlen-setup-helper.  Read at the end of the top-level folder (a deferred call
# from setup/CMakeLists.txt), after every folder was added, so that the packaged targets of all
# folders exist; CPack is included here, after the last install rule.
#
#   cpack -G DEB --config <build>/CPackConfig.cmake      (scripts/package.sh does the whole run)
#
# Targets of other folders are packaged when the tree defines them (a program whose target is
# missing is announced).  Every packaged target must be built: the target tavlen-packaged builds
# them all (scripts/package.sh builds it), and the install fails on a packaged file that is not
# there instead of leaving it out.
set(tavlen_pkg_libdir lib/tavlen)
set(tavlen_pkg_manifest)
set(tavlen_pkg_targets)

# Programs and libraries in the build tree find our libraries through the RUNPATH the linker
# gives them.  Installed with install(TARGETS) and a RUNPATH of their own in the package, CMake
# would pad the build tree's RUNPATH for its rewrite at install with empty entries, which the
# loader reads as the current folder: a library planted where a user starts a program would be
# loaded into it.  So they are installed as plain files, linked with room for the packaged
# RUNPATH (one more entry: a folder of the build tree that is never made), and given that RUNPATH
# once installed.
set(tavlen_pkg_runpath_room "${CMAKE_BINARY_DIR}/setup/no-such-folder-room-for-the-package-runpath")

# The sanitizer build's programs and libraries hold millions of relative relocations (one for
# each pointer in the sanitizer's records of the globals): dpkg-shlibdeps reads every one of
# them through objdump, about a minute of a core for each large file, which made the package
# test the longest of the suite.  Packed into a DT_RELR table they are a few thousand words, and
# the loader applies them faster too.  The loader that reads the table (glibc 2.36, Debian 12)
# is the build machine's own; the release build, whose package is shipped, keeps the classic
# table, so that its package's computed Depends stay exact.
if(TAVLEN_SANITIZE)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" TAVLEN_LINKER_PACKS_RELATIVE_RELOCS)
endif()

# An install that strips (CPack's, `cmake --install --strip`) strips these files too, as it
# does the targets it installs itself: the symbols stay in the build folder.
function(tavlen_package_binary target destination runpath kind mode)
  set_property(TARGET ${target} APPEND PROPERTY BUILD_RPATH "${tavlen_pkg_runpath_room}")
  if(TAVLEN_LINKER_PACKS_RELATIVE_RELOCS)
    set_property(TARGET ${target} APPEND PROPERTY LINK_OPTIONS "-Wl,-z,pack-relative-relocs")
  endif()
  install(${kind} $<TARGET_FILE:${target}> DESTINATION ${destination} PERMISSIONS ${tavlen_pkg_perm_${mode}})
  install(CODE "set(tavlen_installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\")
file(RPATH_SET FILE \"\${tavlen_installed}\" NEW_RPATH \"${runpath}\")
if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${tavlen_installed}\" RESULT_VARIABLE tavlen_stripped)
  if(NOT tavlen_stripped EQUAL 0)
    message(FATAL_ERROR \"could not strip \${tavlen_installed}\")
  endif()
endif()")
  set(tavlen_pkg_targets ${tavlen_pkg_targets} ${target} PARENT_SCOPE)
endfunction()

function(tavlen_package_target target destination)
  if(NOT TARGET ${target})
    message(STATUS "package: the tree has no target ${target}; the package goes without it")
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    tavlen_package_binary(${target} ${destination} "\$ORIGIN/../${tavlen_pkg_libdir}" PROGRAMS 0755)
    set(mode 0755)
  elseif(type STREQUAL "SHARED_LIBRARY")
    tavlen_package_binary(${target} ${destination} "\$ORIGIN" FILES 0644)
    set(mode 0644)
  else()
    return()
  endif()
  set(tavlen_pkg_manifest "${tavlen_pkg_manifest}${destination}/$<TARGET_FILE_NAME:${target}> ${mode} $<TARGET_FILE:${target}>\n"
    PARENT_SCOPE)
  set(tavlen_pkg_targets ${tavlen_pkg_targets} PARENT_SCOPE)
endfunction()

set(tavlen_pkg_perm_0755 OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(tavlen_pkg_perm_0644 OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Data files: "<path in the package> <mode> -" lines for the package test.
function(tavlen_package_files destination)
  foreach(file ${ARGN})
    get_filename_component(name ${file} NAME)
    install(FILES ${file} DESTINATION ${destination} PERMISSIONS ${tavlen_pkg_perm_0644})
    set(tavlen_pkg_manifest "${tavlen_pkg_manifest}${destination}/${name} 0644 -\n")
  endforeach()
  set(tavlen_pkg_manifest "${tavlen_pkg_manifest}" PARENT_SCOPE)
endfunction()

# The installer's own files are always there.
tavlen_package_target(TavlenSetup ${tavlen_pkg_libdir})
tavlen_package_target(tavlen-setup-helper bin)

# The daemon and its controller, the updater and the hang probe; the shared libraries.
foreach(program tavlen_daemon tavlenctl tavlenctl-passwords tavlendesk TavlenUpgrader TavlenProbe)
  tavlen_package_target(${program} bin)
endforeach()
foreach(library TavlenBase TavlenShared TavlenProtoIpc TavlenProtoServer TavlenProtoLite TavlenWire TavlenKernel
        TavlenMirror TavlenFetch TavlenFrontend TavlenOverlay64 TavlenVerbs TavlenPulse)
  tavlen_package_target(${library} ${tavlen_pkg_libdir})
endforeach()

# A whole folder of data files, its sub-folders kept: every file under <source> but those in
# the folders named after EXCEPT (the tools that drew the images).  A file added to the folder
# is packaged with the next configure.
function(tavlen_package_tree source destination)
  cmake_parse_arguments(T "" "" "EXCEPT" ${ARGN})
  file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS RELATIVE ${source} ${source}/*)
  list(SORT files)
  foreach(file ${files})
    string(REGEX MATCH "^[^/]+" top "${file}")
    if(file MATCHES "/" AND top IN_LIST T_EXCEPT)
      continue()
    endif()
    get_filename_component(folder ${file} DIRECTORY)
    set(to ${destination})
    if(folder)
      set(to ${destination}/${folder})
    endif()
    tavlen_package_files(${to} ${source}/${file})
  endforeach()
  set(tavlen_pkg_manifest "${tavlen_pkg_manifest}" PARENT_SCOPE)
endfunction()

# What the programs read at run time, under <prefix>/share/tavlen (platform/win/install_prefix.h
# finds it from where the program lies): each program's layouts and images, whole folders.
set(tavlen_pkg_datadir share/tavlen)
tavlen_package_tree(${CMAKE_CURRENT_LIST_DIR}/layouts ${tavlen_pkg_datadir}/setup/layouts)
# The installer's skin (our own images): the folder an installer script hands to InitSkin.
tavlen_package_tree(${CMAKE_CURRENT_LIST_DIR}/skin ${tavlen_pkg_datadir}/setup/skin)
if(TARGET TavlenUpgrader)
  tavlen_package_tree(${CMAKE_SOURCE_DIR}/updater/layouts ${tavlen_pkg_datadir}/updater/layouts)
endif()
if(TARGET TavlenFrontend)
  tavlen_package_tree(${CMAKE_SOURCE_DIR}/TavlenFrontend/layouts ${tavlen_pkg_datadir}/frontend/layouts)
  tavlen_package_tree(${CMAKE_SOURCE_DIR}/TavlenFrontend/theme ${tavlen_pkg_datadir}/frontend/theme
                      EXCEPT tools)
endif()
if(TARGET TavlenOverlay64)
  tavlen_package_tree(${CMAKE_SOURCE_DIR}/shell/icons ${tavlen_pkg_datadir}/overlay-icons)
endif()

# The certificate update packages must be signed under, pinned by the updater.  A release build
# names the maker's certificate; without one the package carries a throwaway test certificate
# (its key stays in the build folder) and says so.
set(TAVLEN_UPDATE_SIGNING_CERT "" CACHE FILEPATH
  "PEM file of the certificate update packages are signed under (the updater pins it)")
if(TAVLEN_UPDATE_SIGNING_CERT)
  if(NOT EXISTS "${TAVLEN_UPDATE_SIGNING_CERT}")
    message(FATAL_ERROR "TAVLEN_UPDATE_SIGNING_CERT: ${TAVLEN_UPDATE_SIGNING_CERT} does not exist")
  endif()
  set(tavlen_pkg_signing_cert "${TAVLEN_UPDATE_SIGNING_CERT}")
else()
  set(tavlen_pkg_test_cert_dir ${CMAKE_BINARY_DIR}/setup/TEST-ONLY-update-signing)
  set(tavlen_pkg_signing_cert ${tavlen_pkg_test_cert_dir}/update-signing.pem)
  if(NOT EXISTS ${tavlen_pkg_signing_cert})
    file(MAKE_DIRECTORY ${tavlen_pkg_test_cert_dir})
    find_program(TAVLEN_OPENSSL_PROGRAM openssl REQUIRED)
    execute_process(
      COMMAND ${TAVLEN_OPENSSL_PROGRAM} req -x509 -newkey rsa:3072 -nodes -days 3650 -sha256
        -subj "/O=TEST ONLY/CN=Tavlen TEST ONLY update signing - not for release"
        -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning"
        -keyout ${tavlen_pkg_test_cert_dir}/update-signing.key -out ${tavlen_pkg_signing_cert}
      RESULT_VARIABLE tavlen_pkg_cert_result OUTPUT_QUIET ERROR_QUIET)
    if(NOT tavlen_pkg_cert_result EQUAL 0)
      message(FATAL_ERROR "could not make the test update-signing certificate")
    endif()
  endif()
  # Said where it matters, when a package or an installed tree is made, not at every configure.
  install(CODE "message(WARNING \"TAVLEN_UPDATE_SIGNING_CERT is not set: the package pins the \"
    \"TEST-ONLY update signing certificate ${tavlen_pkg_signing_cert}; no update signed by the \"
    \"maker will install. Give the maker's certificate with \"
    \"-DTAVLEN_UPDATE_SIGNING_CERT=<file.pem> for a release.\")")
endif()
install(FILES ${tavlen_pkg_signing_cert} DESTINATION ${tavlen_pkg_datadir}
  RENAME update-signing.pem PERMISSIONS ${tavlen_pkg_perm_0644})
set(tavlen_pkg_manifest "${tavlen_pkg_manifest}${tavlen_pkg_datadir}/update-signing.pem 0644 -\n")

# The file manager's module, where Nautilus loads extensions; it finds the two libraries in
# <prefix>/lib/tavlen.
if(TARGET tavlen-nautilus)
  pkg_get_variable(tavlen_pkg_nautilus_dir libnautilus-extension-4 extensiondir)
  string(REGEX REPLACE "^/usr/" "" tavlen_pkg_nautilus_dir "${tavlen_pkg_nautilus_dir}")
  if(NOT tavlen_pkg_nautilus_dir)
    set(tavlen_pkg_nautilus_dir lib/${CMAKE_LIBRARY_ARCHITECTURE}/nautilus/extensions-4)
  endif()
  tavlen_package_binary(tavlen-nautilus ${tavlen_pkg_nautilus_dir} "" FILES 0644)
  set(tavlen_pkg_manifest "${tavlen_pkg_manifest}${tavlen_pkg_nautilus_dir}/tavlen-nautilus.so 0644 $<TARGET_FILE:tavlen-nautilus>\n")
endif()

# The desktop: the menu entry and the log-in start (the window program when there is one, else
# the daemon), our icon, the copyright file and the changelog.
if(TARGET tavlendesk)
  set(tavlen_desktop_program tavlendesk)
else()
  set(tavlen_desktop_program tavlen_daemon)
endif()
set(tavlen_autostart_program ${tavlen_desktop_program})
configure_file(${CMAKE_CURRENT_LIST_DIR}/desktop/tavlen-desk.desktop.in
  ${CMAKE_BINARY_DIR}/setup/desktop/${tavlen_desktop_program}.desktop @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/desktop/tavlen-desk-autostart.desktop.in
  ${CMAKE_BINARY_DIR}/setup/desktop/autostart/tavlen-desk.desktop @ONLY)
# The menu entry is named after the program it starts ("tavlendesk.desktop").
tavlen_package_files(share/applications
  ${CMAKE_BINARY_DIR}/setup/desktop/${tavlen_desktop_program}.desktop)
tavlen_package_files(share/icons/hicolor/scalable/apps ${CMAKE_CURRENT_LIST_DIR}/icons/tavlen-desk.svg)
# Started at log-in by the desktop: the entry lies with the package's data and the maintainer
# scripts link it into the XDG autostart folder (and take the link away with the package, so
# that a removed package leaves nothing behind in /etc).
tavlen_package_files(${tavlen_pkg_datadir}/autostart
  ${CMAKE_BINARY_DIR}/setup/desktop/autostart/tavlen-desk.desktop)
tavlen_package_files(share/doc/tavlen-desk ${CMAKE_CURRENT_LIST_DIR}/debian/copyright)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/setup/debian)
execute_process(COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/debian/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/setup/debian/changelog.gz)
tavlen_package_files(share/doc/tavlen-desk ${CMAKE_BINARY_DIR}/setup/debian/changelog.gz)

# A short manual page for each program on the PATH, compressed as Debian keeps them
# (doc/man/<program>.1).
foreach(program tavlen-setup-helper tavlen_daemon tavlenctl tavlenctl-passwords tavlendesk TavlenUpgrader
        TavlenProbe)
  if(NOT TARGET ${program})
    continue()
  endif()
  set(tavlen_pkg_man_page ${CMAKE_SOURCE_DIR}/doc/man/${program}.1)
  if(NOT EXISTS ${tavlen_pkg_man_page})
    message(FATAL_ERROR "package: ${program} has no manual page ${tavlen_pkg_man_page}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tavlen_pkg_man_page})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/setup/man)
  execute_process(COMMAND gzip -9nc ${tavlen_pkg_man_page}
    OUTPUT_FILE ${CMAKE_BINARY_DIR}/setup/man/${program}.1.gz)
  tavlen_package_files(share/man/man1 ${CMAKE_BINARY_DIR}/setup/man/${program}.1.gz)
endforeach()

# Everything the install rules name, for scripts/package.sh and an installed tree's test.
add_custom_target(tavlen-packaged)
add_dependencies(tavlen-packaged ${tavlen_pkg_targets})

# The installed tree stands on its own (scripts/tests/staging_test.sh installs this build into a
# staging folder and runs what it installed); the scripts a user starts answer as they should.
if(TAVLEN_BUILD_TESTS)
  add_test(NAME package_staging_test
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tests/staging_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(package_staging_test PROPERTIES TIMEOUT 600)
  add_test(NAME scripts_test COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tests/scripts_test.sh ${CMAKE_SOURCE_DIR})
  # The suite's end: what tests left running is named and ended (scripts/end-leftovers.sh).
  add_test(NAME scripts_leftovers_test
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tests/leftovers_test.sh ${CMAKE_SOURCE_DIR})
  set_tests_properties(scripts_leftovers_test PROPERTIES TIMEOUT 60)
  # The removal's prerm against a real daemon of this build (skipped without private namespaces).
  add_test(NAME package_prerm_test
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tests/prerm_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(package_prerm_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
  # The installation's postinst with this build's helper, one desktop user and then two.
  add_test(NAME package_postinst_test
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tests/postinst_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(package_postinst_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()

# What the package must hold: "<path in the package> <mode> <built file or ->", read by the
# package test (a built file that does not exist was not built and is not expected); a path
# starting with "/" lies outside the prefix.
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
set(CPACK_PACKAGE_DESCRIPTION "Keeps folders of this computer in step with the Tavlen drive.
It brings the sync daemon and its controller, the update program, the file
manager's status emblems and context menu, and the installer helpers.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.zenvoro.invalid/tavlen")
# Depends from what the programs and libraries link (dpkg-shlibdeps); our own libraries in
# lib/tavlen are the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The texts are Chinese: a font with the CJK glyphs.  Elevated starts go through pkexec; media
# details come from MediaInfo when it is there (loaded at run time).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei, pkexec, libmediainfo0v5")
if(NOT DEFINED CPACK_DEBIAN_COMPRESSION_TYPE)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/preinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Symbols stay in the build folder.
if(NOT DEFINED CPACK_STRIP_FILES)
  set(CPACK_STRIP_FILES TRUE)
endif()
include(CPack)
