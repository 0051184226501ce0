#pragma once
// Waits for the moment local-store should end: SIGINT or SIGTERM, the end of
// standard input when asked for, or a wake-up from another thread.

namespace lumafen::store {

class ShutdownWatch {
 public:
  /// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts
  /// later, so they arrive here only; make it before any thread starts.
  /// Raises std::runtime_error when the signal or wake-up descriptor cannot be made.
  explicit ShutdownWatch(bool watchStdin);
  ~ShutdownWatch();
  ShutdownWatch(const ShutdownWatch&) = delete;
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;

  /// Blocks until a signal arrives, standard input ends (if watched) or wake() is called.
  void wait();
  /// Makes wait() return; safe to call from any thread.
  void wake();

 private:
  bool watchStdin_;
  int signals_ = -1;
  int wakeUp_ = -1;
};

}  // namespace lumafen::store
