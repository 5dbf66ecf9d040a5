# Inter-process channel schema: envelope and item messages, then the command messages with
# their extensions of the envelope bodies.
tavlen_proto_library(TavlenProtoIpc PROTOS ipc_common_message.proto ipc_message.proto)
