// Helper program of the minidump tests: three threads wait on a pipe, and the main thread keeps a
// known pattern on its stack while it waits for its input to end.  It prints
//   <main tid> <tid> <tid> <tid> <pattern address, hex> <pattern size>
// and, once its input ends and its threads are joined, "done <1 when the pattern is intact>".
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace {

const int kThreads = 3;
int g_release[2];
std::atomic<long> g_tids[kThreads];
pthread_barrier_t g_ready;

void* Wait(void* slot) {
  g_tids[reinterpret_cast<intptr_t>(slot)] = syscall(SYS_gettid);
  pthread_barrier_wait(&g_ready);
  char c;
  while (read(g_release[0], &c, 1) < 0) {
  }
  return nullptr;
}

}  // namespace

int main() {
  if (pipe(g_release) != 0) return 2;
  pthread_barrier_init(&g_ready, nullptr, kThreads + 1);
  pthread_t threads[kThreads];
  for (intptr_t i = 0; i < kThreads; ++i)
    pthread_create(&threads[i], nullptr, &Wait, reinterpret_cast<void*>(i));
  pthread_barrier_wait(&g_ready);

  volatile unsigned char mark[4096];
  for (size_t i = 0; i < sizeof(mark); ++i) mark[i] = static_cast<unsigned char>(i * 131 + 7);
  printf("%ld %ld %ld %ld %llx %zu\n", static_cast<long>(syscall(SYS_gettid)), g_tids[0].load(),
         g_tids[1].load(), g_tids[2].load(),
         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&mark[0])), sizeof(mark));
  fflush(stdout);

  char c;
  while (read(0, &c, 1) > 0) {
  }
  bool intact = true;
  for (size_t i = 0; i < sizeof(mark); ++i)
    intact = intact && mark[i] == static_cast<unsigned char>(i * 131 + 7);
  for (int i = 0; i < kThreads; ++i) {
    if (write(g_release[1], "x", 1) != 1) return 2;
  }
  for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], nullptr);
  printf("done %d\n", intact ? 1 : 0);
  fflush(stdout);
  return 0;
}
