# The channel library carries the IPC envelope and runs commands of the command framework on the
# loops of the base runtime.  These targets are added after platform/; CMake resolves the names
# when it generates the build.
list(APPEND deps TavlenProtoIpc TavlenShared_core)
