# Server protocol: the service envelope with its shared records, the service schemas, the drive
# client and drive schemas and the push schema, registered together in one descriptor pool.
tavlen_proto_library(TavlenProtoServer PROTOS
  tavlen_common_message.proto
  data_proxy.proto
  cloud_config_client.proto
  mobox_client.proto
  mobox.proto
  clip_board.proto
  tavlen_act_client.proto
  mozz_proxy_client.proto
  pwd.proto
  kyx_openid_proxy.proto
  auto_update_client.proto
  push_client.proto)
