# The service keeps its tables in SQLite, checks bodies with SHA-1 and speaks the lite and the
# server schemas; folders and case folding come from the Windows stand-in, hexadecimal text and
# private folders from base.
list(APPEND deps TavlenProtoLite TavlenProtoServer SQLite::SQLite3 OpenSSL::Crypto PlatformWin_core TavlenBase_core)
