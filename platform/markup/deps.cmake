# Text conversions come from the Windows stand-in.
list(APPEND deps PlatformWin_core)
