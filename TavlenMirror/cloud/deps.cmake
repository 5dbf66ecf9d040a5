# Outside libraries of the cloud repository: the drive SDKs (and through them the drive
# service) come with the stand-in targets that TavlenMirror links already.
if(TARGET PlatformDrivesdk_core)
  target_link_libraries(TavlenMirror_core PUBLIC PlatformDrivesdk_core)
endif()
