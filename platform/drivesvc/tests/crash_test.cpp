// A writer killed in the middle of an upload leaves the service folder sound: no row without
// its whole body, and its temporary file is neither listed nor counted, and is swept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/drivesvc/BodyStore.h"
#include "service_fixture.h"

using namespace svctest;

namespace {

std::string fileBytes(const std::string& path) {
  std::string bytes;
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<size_t>(n));
  ::close(in);
  return bytes;
}

std::string writerProgram() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/')) + "/platform_drivesvc_upload_writer_child";
}

TEST(CrashTest, AWriterKilledMidUploadLeavesNoRowWithoutBodyAndNoCountedTemporaryFile) {
  std::string dir = makeTempDir();
  std::string folder = dir + "/service";
  {
    auto service = drivesvc::LocalDriveService::open({folder});
    ASSERT_TRUE(service);
    ASSERT_EQ(0, put(*service, mainKey(*service), "kept.txt", "a whole body"));
  }

  // A body written to a temporary file, and a small one gathered in memory.
  for (const int bytes : {3 << 20, 3000}) {
    SCOPED_TRACE(bytes);
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::string program = writerProgram(), size = std::to_string(bytes);
      execl(program.c_str(), program.c_str(), folder.c_str(), "half.bin", size.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[64] = {0};
    ASSERT_TRUE(fgets(line, sizeof line, in)) << "the writer never reached the middle of its upload";
    EXPECT_STREQ("half\n", line);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(in);
  }

  auto service = drivesvc::LocalDriveService::open({folder});
  ASSERT_TRUE(service);
  EXPECT_EQ(0, service->countRowsWithoutBody());
  EXPECT_EQ(0, service->countTempFiles()) << "opening the folder sweeps what the dead writer left";
  EXPECT_EQ((std::vector<std::string>{"kept.txt"}), names(*service, mainKey(*service)));

  EXPECT_EQ(1, service->countBodies());
  // A live writer's temporary file is not swept from under it.
  std::string content(100000, 'z');
  Answer check = uploadCheck(*service, mainKey(*service), "live.bin", content);
  auto stream =
      openUpload(*service, check.rsp.GetExtension(tavlen::DiskFileUploadMsgRsp_body).check_key());
  ASSERT_TRUE(stream && stream->write(content.data(), 50000));
  {
    auto other = drivesvc::LocalDriveService::open({folder});
    ASSERT_TRUE(other);
    EXPECT_EQ(1, other->countTempFiles());
  }
  ASSERT_TRUE(stream->write(content.data() + 50000, 50000));
  EXPECT_EQ(0, finish(*stream));
  EXPECT_EQ((std::vector<std::string>{"kept.txt", "live.bin"}), names(*service, mainKey(*service)));
  EXPECT_EQ(0, service->countTempFiles());
  service.reset();
  removeTree(dir);
}

}  // namespace

namespace {

TEST(BodyTest, ABodyWhoseRowIsRefusedAtCommitDoesNotStayBehind) {
  std::string dir = makeTempDir();
  auto service = drivesvc::LocalDriveService::open({dir + "/service"});
  ASSERT_TRUE(service);
  std::string main = mainKey(*service);
  // Two devices check the same new name; the second body loses the race at its commit.
  Answer first = uploadCheck(*service, main, "same.txt", "first content");
  Answer second = uploadCheck(*service, main, "same.txt", "second content");
  auto a =
      openUpload(*service, first.rsp.GetExtension(tavlen::DiskFileUploadMsgRsp_body).check_key());
  auto b =
      openUpload(*service, second.rsp.GetExtension(tavlen::DiskFileUploadMsgRsp_body).check_key());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->write("first content", 13));
  ASSERT_TRUE(b->write("second content", 14));
  EXPECT_EQ(0, finish(*a));
  EXPECT_EQ(drivesvc::kErrNameExists, finish(*b));
  EXPECT_EQ(1, service->countBodies());

  // A body that is not the announced one is never placed.
  Answer third = uploadCheck(*service, main, "third.txt", "announced");
  auto c =
      openUpload(*service, third.rsp.GetExtension(tavlen::DiskFileUploadMsgRsp_body).check_key());
  ASSERT_TRUE(c && c->write("different", 9));
  EXPECT_EQ(drivesvc::kErrShaMismatch, finish(*c));
  EXPECT_EQ(1, service->countBodies());
  EXPECT_EQ(0, service->countTempFiles());
  EXPECT_EQ((std::vector<std::string>{"same.txt"}), names(*service, main));
  service.reset();
  removeTree(dir);
}

// Bodies written past the page cache in whole pieces and through it at their end: whatever
// the pieces the caller hands over, the file holds exactly the bytes appended, also when more
// come after a finish.
TEST(BodyTest, AnAppendedFileHoldsEveryByteInOrderWhateverItsPieces) {
  const std::string dir = makeTempDir();
  const size_t piece = drivesvc::FileAppender::kPiece;
  struct Case {
    size_t size;
    size_t step;
    uint64_t announced;
  };
  const Case cases[] = {
      {0, 1000, 0},           {1, 1000, 1},          {piece - 1, 262144, piece - 1},
      {piece, 262144, piece}, {piece, piece, piece}, {piece + 1, 1000, piece + 1},
      {3 * piece + 4097, 262144, 3 * piece + 4097},  {3 * piece + 4097, 3 * piece + 4097, 0},
      {2 * piece + 3, 777777, 2 * piece + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " in pieces of " << c.step);
    std::string content(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>((i * 7) ^ (i >> 12));
    const std::string path = dir + "/body";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
      drivesvc::FileAppender appender(fd, c.announced, piece);
      EXPECT_EQ(c.announced >= piece, appender.direct());
      // The last 100 bytes come after a first finish.
      const size_t before = c.size > 100 ? c.size - 100 : 0;
      for (size_t at = 0; at < before; at += c.step)
        ASSERT_TRUE(appender.append(content.data() + at, std::min(c.step, before - at)));
      ASSERT_TRUE(appender.finish());
      ASSERT_TRUE(appender.append(content.data() + before, c.size - before));
      ASSERT_TRUE(appender.finish());
      EXPECT_EQ(c.size, appender.size());
    }
    ::close(fd);
    EXPECT_TRUE(fileBytes(path) == content) << "the file differs from the bytes appended";
  }
  removeTree(dir);
}

// A body handed to the pipe in any pieces comes out whole in the file, in order, with the SHA-1
// of its bytes, through the page cache and past it, synced along the way or not, whatever part
// of a page it ends on; every piece of the ring is reused many times over by each of its
// writers.
TEST(BodyTest, APipedBodyHoldsEveryByteInOrderAndItsDigest) {
  const std::string dir = makeTempDir();
  const size_t piece = drivesvc::FileAppender::kPiece;
  const size_t ring = drivesvc::BodyPipe::kDepth * drivesvc::BodyPipe::kPiece;
  struct Case {
    size_t size;
    size_t step;
    uint64_t directFrom;
    uint64_t syncEvery = 0;
  };
  const Case cases[] = {
      {0, 1000, UINT64_MAX},
      {piece + 1, 262144, UINT64_MAX},
      {3 * ring + 4097, 262144, UINT64_MAX},
      {3 * ring + 4097, 777777, piece},  // past the cache; whole pieces leave from the ring
      {3 * ring + 4097, 777777, piece, piece},             // and synced along the way
      {2 * ring + 4097, 262144, UINT64_MAX, 1},            // a sync after every piece
      {2 * ring, ring + 1, piece},
      {5 * piece + 3, 5 * piece + 3, UINT64_MAX},
      {ring + 3 * piece + 5, ring + 3 * piece + 5, piece},  // several pieces in one write
      {ring + 8192, 1000000, piece},                         // ends on a page, not on a piece
      {2 * ring + drivesvc::BodyPipe::kPiece + 4095, 262144, piece},  // the other writer's end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " in pieces of " << c.step << ", direct from "
                                    << c.directFrom << ", synced every " << c.syncEvery);
    std::string content(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>((i * 13) ^ (i >> 11));
    const std::string path = dir + "/body";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string digest;
    {
      drivesvc::BodyPipe pipe(fd, c.size, c.directFrom, c.syncEvery);
      for (size_t at = 0; at < c.size; at += c.step)
        ASSERT_TRUE(pipe.append(content.data() + at, std::min(c.step, c.size - at)));
      ASSERT_TRUE(pipe.finish(&digest));
      EXPECT_EQ(c.size, pipe.size());
    }
    // After its end the file takes writes anywhere, of any length (a download's out-of-order
    // pieces land after the pipe's end).
    if (c.size >= 4) {
      EXPECT_EQ(3, pwrite(fd, content.data() + 1, 3, 1)) << strerror(errno);
    }
    ::close(fd);
    EXPECT_EQ(drivesvc::toHex(drivesvc::sha1(content)), drivesvc::toHex(digest));
    EXPECT_TRUE(fileBytes(path) == content) << "the file differs from the bytes handed over";
  }
  removeTree(dir);
}

// A write that fails reaches the writer: an append once the failure is known, else the
// finish, with the write's error; and a pipe dropped half way ends without waiting for more.
TEST(BodyTest, APipeReportsAFailedWriteAndEndsWhenDroppedHalfWay) {
  const std::string dir = makeTempDir();
  const size_t piece = drivesvc::FileAppender::kPiece;
  const std::string path = dir + "/body";
  ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  const std::string content(2 * drivesvc::BodyPipe::kDepth * drivesvc::BodyPipe::kPiece, 'x');
  const int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // every write fails
  ASSERT_GE(readOnly, 0);
  {
    drivesvc::BodyPipe pipe(readOnly, content.size(), UINT64_MAX);
    bool appended = true;
    for (size_t at = 0; at < content.size() && appended; at += piece)
      appended = pipe.append(content.data() + at, piece);
    std::string digest;
    if (appended) {
      EXPECT_FALSE(pipe.finish(&digest));
    }
    EXPECT_EQ(EBADF, errno);
    EXPECT_TRUE(digest.empty());
  }
  ::close(readOnly);
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    drivesvc::BodyPipe pipe(fd, content.size(), UINT64_MAX);
    ASSERT_TRUE(pipe.append(content.data(), 2 * piece + 5));
    // Dropped here, before its end: nothing more is awaited.
  }
  ::close(fd);
  removeTree(dir);
}

// A sync along the way that fails fails the body: the file reports a failed sync only once, so
// the caller's own sync at the end would find nothing wrong.  The file is a character device
// that takes every write and refuses every sync (the null device's node, made in a temporary
// folder).
TEST(BodyTest, APipeWhoseSyncAlongTheWayFailsReportsIt) {
  const std::string dir = makeTempDir();
  const std::string path = dir + "/refuses-syncs";
  if (mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    removeTree(dir);
    GTEST_SKIP() << "no device node can be made here: " << strerror(errno);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_NE(0, fdatasync(fd));
  const std::string content(2 * drivesvc::BodyPipe::kDepth * drivesvc::BodyPipe::kPiece, 'x');
  for (const uint64_t syncEvery : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE(testing::Message() << "synced every " << syncEvery);
    drivesvc::BodyPipe pipe(fd, content.size(), UINT64_MAX, syncEvery);
    bool ok = pipe.append(content.data(), content.size());
    std::string digest;
    if (ok) ok = pipe.finish(&digest);
    if (syncEvery == 0) {
      EXPECT_TRUE(ok) << strerror(errno);
      EXPECT_EQ(drivesvc::toHex(drivesvc::sha1(content)), drivesvc::toHex(digest));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(EINVAL, errno);
      EXPECT_TRUE(digest.empty());
    }
  }
  ::close(fd);
  removeTree(dir);
}

}  // namespace

namespace {

// The syncs of a mid-size body along the way: asked for while a sync runs, they follow it; one
// that fails is reported by the end (the file reports a failed sync once only, so the body's
// own last sync would find nothing wrong) and refuses every later request of the writer.  The
// failing file is the null device's node, which takes every write and refuses every sync.
TEST(BodyTest, ASyncAlongTheWayThatFailsIsReportedAtTheEnd) {
  const std::string dir = makeTempDir();
  const std::string content(3 * drivesvc::BodyStore::TempFile::kSyncEvery + 777, 'x');
  const std::string path = dir + "/body";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    drivesvc::BodySyncer syncer(fd);
    for (size_t at = 0; at < content.size(); at += 262144) {
      const size_t n = std::min<size_t>(262144, content.size() - at);
      ASSERT_EQ(static_cast<ssize_t>(n),
                pwrite(fd, content.data() + at, n, static_cast<off_t>(at)));
      ASSERT_TRUE(syncer.request()) << strerror(errno);
    }
    EXPECT_EQ(0, syncer.stop());
    EXPECT_TRUE(syncer.request()) << "a request after the end is no failure";
  }
  {
    drivesvc::BodySyncer unused(fd);
    EXPECT_EQ(0, unused.stop());
  }
  ::close(fd);
  EXPECT_TRUE(fileBytes(path) == content);

  const std::string refusing = dir + "/refuses-syncs";
  if (mknod(refusing.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    removeTree(dir);
    GTEST_SKIP() << "no device node can be made here: " << strerror(errno);
  }
  const int null = ::open(refusing.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0) << strerror(errno);
  {
    // A request not begun yet is dropped at the end, so the writer asks until the failure has
    // come back (the writer's next request after it).
    drivesvc::BodySyncer syncer(null);
    errno = 0;
    bool asking = true;
    for (int i = 0; i < 10000000 && asking; ++i) asking = syncer.request();
    EXPECT_FALSE(asking);
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(EINVAL, syncer.stop());
    EXPECT_FALSE(syncer.request()) << "the failure stays";
    EXPECT_EQ(EINVAL, syncer.stop());
  }
  ::close(null);
  removeTree(dir);
}

}  // namespace
