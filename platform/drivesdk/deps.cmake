# The SDKs talk to the drive service and use the Orbicore helpers (hexadecimal keys, log).
list(APPEND deps PlatformDrivesvc_core PlatformOrbicore_core TavlenProtoLite OpenSSL::Crypto)
