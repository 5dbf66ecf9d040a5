// Small helpers shared by the engine core tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/FilePath.h"
#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder_test {

// A temporary folder removed with everything in it at the end of the test, under $TMPDIR when
// it is set (so that the tests can run on another file system), else under /tmp.
class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kalder_test_XXXXXX";
        path_ = kalder::fromUtf8(mkdtemp(&tmpl[0]));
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

// A baseline store `baseline.db` in a folder of its own; `reopen` closes and opens it again.
class BaselineFileTest : public ::testing::Test {
protected:
    void SetUp() override { reopen(); }
    void reopen() {
        store.reset();
        kalder::Error e;
        store.reset(kalder::Baseline::create(dir / L"baseline.db", e));
        ASSERT_NE(nullptr, store) << e.toString();
    }
    TempDir dir;
    std::unique_ptr<kalder::Baseline> store;
};

}  // namespace kalder_test
