#include "platform/terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>

namespace lumafen::platform {

bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool fillClosedStandardStreams() {
  bool outputOpen = true;
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(stream, F_GETFD) != -1) continue;
    if (stream == STDOUT_FILENO) outputOpen = false;
    // The lowest free number is the closed stream's, since those below are open.
    const int fd = ::open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (fd >= 0 && fd != stream) ::close(fd);
  }
  return outputOpen;
}

}  // namespace lumafen::platform
