// A writer that the crash test kills: it announces an upload of <size> bytes into the main
// folder of a service folder, writes half of the body, says "half" and waits to be killed.
//   upload_writer_child <service folder> <name> <size>
#include <iostream>

#include "service_fixture.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto service = drivesvc::LocalDriveService::open({argv[1]});
  if (!service) return 3;
  std::string content(std::stoul(argv[3]), 'k');
  svctest::Answer check =
      svctest::uploadCheck(*service, svctest::mainKey(*service), argv[2], content);
  if (check.code() != 0) return 4;
  auto stream = svctest::openUpload(
      *service, check.rsp.GetExtension(tavlen::DiskFileUploadMsgRsp_body).check_key());
  if (!stream || !stream->write(content.data(), content.size() / 2)) return 5;
  std::cout << "half" << std::endl;
  for (;;) pause();
}
