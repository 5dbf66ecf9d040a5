#pragma once
// Every address the UI hands to the desktop's opener, in order: while one of these lives, the
// opener is a script in a temporary folder that writes its argument as a line.
//
//   OpenedAddresses opened;
//   ... click a link ...
//   EXPECT_EQ(1u, opened.Lines().size());
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "TavlenFrontend/helpers/TkUrl.h"

namespace frontendtest {

class OpenedAddresses {
 public:
  OpenedAddresses() {
    char folder[] = "/tmp/opened_XXXXXX";
    m_folder = mkdtemp(folder) ? folder : "";
    m_record = m_folder + "/opened.txt";
    const std::string opener = m_folder + "/opener.sh";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << m_record << "'\n";
    chmod(opener.c_str(), 0700);
    setenv("TAVLEN_XDG_OPEN", opener.c_str(), 1);
  }
  ~OpenedAddresses() {
    unsetenv("TAVLEN_XDG_OPEN");
    if (!m_folder.empty()) std::system(("rm -rf '" + m_folder + "'").c_str());
  }
  // What was opened so far, once the openings under way have ended.
  std::vector<std::string> Lines() {
    Url::WaitForOpeningsForTesting();
    std::vector<std::string> lines;
    std::ifstream in(m_record);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string m_folder, m_record;
};

}  // namespace frontendtest
