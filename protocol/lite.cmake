# Drive data types for the lite runtime, shared with the drive SDKs.
tavlen_proto_library(TavlenProtoLite PROTOS tavlen_lite_message.proto LITE)
