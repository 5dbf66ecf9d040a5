# The stand-in answers from the local drive service; its texts are Orbicore's.
list(APPEND deps PlatformDrivesvc_core PlatformOrbicore_core)
