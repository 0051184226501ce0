/*
 * Turns termination signals and cross-thread wake-ups into file descriptors, so that a single
 * poll() can wait for them together with standard input. The constructor prepares the descriptors,
 * one thread blocks in the wait, and another may end it through the eventfd.
 */
#include "shutdown_watch.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace lumafen::store {

ShutdownWatch::ShutdownWatch(bool watchStdin) : watchStdin_(watchStdin) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A signalfd receives only signals that are blocked; otherwise SIGINT and SIGTERM would still
  // take their normal action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signals_ = signalfd(-1, &set, SFD_CLOEXEC);
  wakeUp_ = eventfd(0, EFD_CLOEXEC);
  if (signals_ < 0 || wakeUp_ < 0)
    throw std::runtime_error(std::string("Cannot watch for signals: ") + std::strerror(errno) + ".");
}

ShutdownWatch::~ShutdownWatch() {
  if (signals_ >= 0) ::close(signals_);
  if (wakeUp_ >= 0) ::close(wakeUp_);
}

void ShutdownWatch::wait() {
  pollfd watched[3] = {{signals_, POLLIN, 0}, {wakeUp_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  const nfds_t count = watchStdin_ ? 3 : 2;
  while (true) {
    if (::poll(watched, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Neither descriptor is read, so it stays ready and any later wait() returns at once.
    if (watched[0].revents || watched[1].revents) return;
    if (watchStdin_ && watched[2].revents) {
      // Input is drained and ignored; only its end counts.
      char discard[4096];
      // A closed pipe also makes poll() report the descriptor, and read() then returns 0. EINTR
      // and EAGAIN are not an end, so the loop polls again.
      const ssize_t got = ::read(STDIN_FILENO, discard, sizeof discard);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }
}

// Adds 1 to the eventfd counter, which persists: a wake-up sent before wait() starts is not lost.
void ShutdownWatch::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeUp_, &one, sizeof one);
}

}  // namespace lumafen::store
