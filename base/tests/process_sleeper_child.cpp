// Waits until it is killed.  With the argument "quiet" it first lets go of its standard
// streams, so that nobody waits for their end.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "quiet") == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
  for (;;) pause();
}
