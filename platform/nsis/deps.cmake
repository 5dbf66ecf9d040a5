# Export calls by name: the host opens plug-in libraries with dlopen.
list(APPEND deps PlatformWin_core ${CMAKE_DL_LIBS})
