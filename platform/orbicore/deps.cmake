# Case folding comes from the Windows stand-in; the SDK log writes into the process's common log.
list(APPEND deps PlatformWin_core TavlenShared_core)
