# Outside libraries of the cloud repository.  The drive metadata SDK's calls are compiled in
# once its stand-in has sources; until then the jobs reach only an SDK that a test puts in place.
file(GLOB _tavlen_drivesdk_sources ${CMAKE_SOURCE_DIR}/platform/drivesdk/*.cpp)
if(_tavlen_drivesdk_sources AND TARGET PlatformDrivesdk_core)
  target_compile_definitions(TavlenMirror_core PRIVATE TAVLEN_DRIVESDK_BUILT=1)
endif()
