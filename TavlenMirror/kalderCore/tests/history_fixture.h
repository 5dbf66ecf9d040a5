// What the sync history tests share: patches and results made from a few fields, and a
// history file in a temporary folder with a clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/sync/SyncHistory.h"
#include "kalder_test_util.h"

namespace kalder_test {

inline kalder::PatchPtr patchOf(int side, int op, const std::wstring& path,
                                const std::wstring& oldPath = L"", int type = 'R',
                                int64_t size = 5) {
    using kalder::BaseFileInfo;
    kalder::FileInfoPtr present(
        new BaseFileInfo(BaseFileInfo::create(path, type, size, L"", nullptr, nullptr), true));
    kalder::FileInfoPtr origin;
    if (!oldPath.empty())
        origin.reset(new BaseFileInfo(
            BaseFileInfo::create(oldPath, type, size, L"", nullptr, nullptr), true));
    return side == 'R'
               ? kalder::PatchInfoStruct::create(side, op, 'P', nullptr, present, nullptr, origin)
               : kalder::PatchInfoStruct::create(side, op, 'P', present, nullptr, origin, nullptr);
}

inline kalder::_patch_result resultOf(int64_t finish, int code = 0,
                                      const std::wstring& msg = L"") {
    kalder::_patch_result r;
    r.finishTime = finish;
    if (code) r.error.set(code, msg);
    return r;
}

// A history file `synchist.db` in a folder of its own, removed after the test.
class HistoryFileTest : public ::testing::Test {
protected:
    std::unique_ptr<kalder::SyncHistory> open() {
        kalder::Error error(5);
        auto h = kalder::SyncHistory::open(file_, error);
        EXPECT_EQ(0, error.code());
        h->setClock([this] { return now_; });
        return h;
    }
    std::string text() {
        std::ifstream in(file_.native(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void writeText(const std::string& t) { std::ofstream(file_.native(), std::ios::binary) << t; }

    TempDir dir_;
    kalder::FilePath file_ = dir_ / L"synchist.db";
    int64_t now_ = 1000;
};

}  // namespace kalder_test
