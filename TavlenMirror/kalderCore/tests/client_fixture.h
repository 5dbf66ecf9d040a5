// A fixture for the tests that run whole syncs through the client: a disk repository in a
// temporary folder, an in-memory cloud, the log captured, and the client's clock held still.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "MemoryRepository.h"
#include "kalder_test_util.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "syncrun_fixture.h"

namespace kalder_test {

class ClientFixture : public ::testing::Test {
protected:
    void SetUp() override {
        makeDir(root);
        disk.reset(new kalder::DiskRepo(root, tmp / L"library.db", tmp / L"recycle"));
        cloud.setScanSide(1);
    }
    void TearDown() override {
        kalder::Client::close(client);
        client = nullptr;
    }

    // Opens `made` as the test's client.
    void openClient(RecordingClient* made) {
        kalder::Error error;
        client = made;
        ASSERT_EQ(client, kalder::Client::openInternal(client, root, disk.get(), &cloud, error))
            << error.toString();
        // Timers of the client stay still unless a test moves its clock.
        clockNow = kalder::currentTimeMillis();
        client->looper()->setClock([this] { return clockNow.load(); });
    }

    // A full run now, as after a rescan request.
    RecordingClient::Finished syncAll() {
        const size_t before = client->finishedCount();
        cloud.notifyAll();
        client->syncNow();
        EXPECT_TRUE(client->waitFinished(before + 1));
        return client->finishedAt(before);
    }

    LogCapture logs;
    TempDir tmp;
    kalder::FilePath root = tmp / L"root";
    std::unique_ptr<kalder::DiskRepo> disk;
    kalder::testing::MemoryRepository cloud{L"Tavlen"};
    RecordingClient* client = nullptr;
    std::atomic<int64_t> clockNow{0};
};

}  // namespace kalder_test
