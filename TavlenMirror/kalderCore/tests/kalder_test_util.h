// Small helpers shared by the engine core tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "kalderCore/public/common/FilePath.h"
#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder_test {

// A temporary folder removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kalder_test_XXXXXX";
        path_ = kalder::fromUtf8(mkdtemp(tmpl));
    }
    ~TempDir() {
        kalder::Error e;
        kalder::fileDelete(path_, e, true);
    }
    const kalder::FilePath& path() const { return path_; }
    kalder::FilePath operator/(const wchar_t* rel) const { return path_ / kalder::FilePath(rel); }

private:
    kalder::FilePath path_;
};

inline void writeFile(const kalder::FilePath& path, const std::string& content) {
    std::ofstream out(path.toUtf8(), std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string readFile(const kalder::FilePath& path) {
    std::ifstream in(path.toUtf8(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void makeDir(const kalder::FilePath& path) {
    kalder::Error e;
    kalder::fileCreateDir(path, e, true);
}

}  // namespace kalder_test
