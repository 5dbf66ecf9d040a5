# Outside libraries of the cloud repository: the drive SDKs (and through them the drive
# service) come with the stand-in targets that TavlenMirror links already; Exiv2 reads the
# pictures' metadata, JsonCpp the upload descriptor; MediaInfo is loaded at run time (dl).
if(TARGET PlatformDrivesdk_core)
  target_link_libraries(TavlenMirror_core PUBLIC PlatformDrivesdk_core)
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(CLOUD_EXIV2 REQUIRED IMPORTED_TARGET exiv2)
find_package(jsoncpp CONFIG REQUIRED)
target_link_libraries(TavlenMirror_core PUBLIC PkgConfig::CLOUD_EXIV2 JsonCpp::JsonCpp ${CMAKE_DL_LIBS})
