#include "platform/termination.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace lumafen::platform {

void endOnTerminationSignals(std::function<void()> cleanUp) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, cleanUp = std::move(cleanUp)] {
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    cleanUp();
    // Skips static destructors and exit handlers, which other threads may still depend on; SIGINT
    // (2) gives 130.
    _exit(128 + signal);
  }).detach();
}

void ignoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace lumafen::platform
