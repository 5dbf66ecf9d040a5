#pragma once
// A FUSE mount whose server stopped answering, for the tests of whatever looks at a folder there
// (the list of synced folders, a job's quit): StoppedMount mounts one at a folder and ends it.
// Mounting takes root (mount(2) with /dev/fuse); Mounted() says whether it could.
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tavlen_test {

// A FUSE file system mounted at a folder whose server reads every request and answers none but
// the first (INIT), as a server that stopped: whatever looks at the folder waits in the kernel,
// where even a kill waits, until the server ends (its end fails those waits).
class StoppedMount {
 public:
  explicit StoppedMount(const std::string& at) : at_(at) {
    int ready[2];
    if (pipe(ready) != 0) return;
    server_ = fork();
    if (server_ == 0) {
      close(ready[0]);
      char said = 'n';
      const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
      const std::string options =
          "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
      if (fd >= 0 && mount("stopped", at.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
        said = 'y';
      (void)!write(ready[1], &said, 1);
      if (said != 'y') _exit(1);
      static char request[(1 << 20) + 4096];
      for (;;) {
        const ssize_t n = read(fd, request, sizeof request);
        if (n < 0 && errno != EINTR) _exit(0);
        fuse_in_header in;
        if (n < static_cast<ssize_t>(sizeof in)) continue;
        memcpy(&in, request, sizeof in);
        if (in.opcode != FUSE_INIT) continue;  // read, never answered
        struct {
          fuse_out_header head;
          fuse_init_out init;
        } out;
        memset(&out, 0, sizeof out);
        out.head.len = sizeof out;
        out.head.unique = in.unique;
        out.init.major = FUSE_KERNEL_VERSION;
        out.init.minor = 31;
        out.init.max_write = 65536;
        (void)!write(fd, &out, sizeof out);
      }
    }
    close(ready[1]);
    char said = 0;
    mounted_ = server_ > 0 && read(ready[0], &said, 1) == 1 && said == 'y';
    close(ready[0]);
  }
  ~StoppedMount() {
    if (server_ > 0) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }

 private:
  std::string at_;
  pid_t server_ = -1;
  bool mounted_ = false;
};

}  // namespace tavlen_test
