/*
 * Runs the local-store program as a child process and gives tests its address, exit status and
 * request log. The constructor completes the command line, spawns the child with pipes on its
 * standard input and output, and blocks until the first output line supplies the base URL. stop()
 * ends and reaps the child, once, and the destructor relies on it. requests() reads the log file,
 * not the pipes.
 */
#include "support/local_store.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <strings.h>

extern char** environ;

namespace lumafen::test {

namespace {

// Matches whole arguments only: "--app" counts, "--app=x" does not.
bool mentions(const std::vector<std::string>& arguments, std::initializer_list<const char*> options) {
  return std::any_of(arguments.begin(), arguments.end(), [&](const std::string& argument) {
    return std::find(options.begin(), options.end(), argument) != options.end();
  });
}

/// posix_spawn's file actions, released on every way out.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

int statusOf(int waitStatus) {
  // An exit code is passed on as it is; death by a signal gives 128 plus its number, so SIGTERM
  // (15) gives 143.
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

}  // namespace

std::optional<std::string> LoggedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return std::nullopt;
}

std::filesystem::path LocalStore::program() { return std::filesystem::path(LUMAFEN_BUILD_DIR) / "bin/local-store"; }

std::filesystem::path LocalStore::sampleApp() {
  return std::filesystem::path(LUMAFEN_BUILD_DIR) / "sample/Lumafen.app";
}

LocalStore::LocalStore(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{program().string(), "--exit-on-eof"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  if (!mentions(arguments, {"--app", "--zip", "--store-body"})) {
    command.push_back("--app");
    command.push_back(sampleApp().string());
  }
  const auto logAt = std::find(arguments.begin(), arguments.end(), "--log");
  if (logAt != arguments.end() && logAt + 1 != arguments.end()) {
    log_ = *(logAt + 1);
  } else {
    log_ = folder_ / "requests.jsonl";
    command.push_back("--log");
    command.push_back(log_.string());
  }

  int input[2];
  int output[2];
  // Close-on-exec keeps the child from inheriting the parent's pipe ends. With its own copy of the
  // write end, it would never see end of input. The duplicates made by dup2 below stay open.
  if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed: " + std::string(std::strerror(errno)));
  if (pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    throw std::runtime_error("pipe failed: " + std::string(std::strerror(errno)));
  }
  input_ = input[1];
  output_ = output[0];
  {
    FileActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), output[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // These pointers lead into the strings of command, which must stay unchanged until the spawn
    // returns.
    for (auto& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    // posix_spawn() returns the error number itself, so errno is not consulted.
    const int error = posix_spawn(&pid_, argv[0], actions.get(), nullptr, argv.data(), environ);
    ::close(input[0]);
    ::close(output[1]);
    if (error != 0) {
      pid_ = -1;
      ::close(input_);
      ::close(output_);
      throw std::runtime_error("Cannot start " + command[0] + ": " + std::strerror(error) + ".");
    }
  }

  // The first line is the base URL; an end of output before it means the server gave up.
  char byte = 0;
  while (::read(output_, &byte, 1) == 1 && byte != '\n') baseUrl_ += byte;
  // A newline ends the loop as soon as it is read, so any other last byte means the output ended
  // early.
  if (byte != '\n') {
    // The destructor does not run when a constructor throws, so the child is reaped and the pipes
    // are closed here.
    const int status = stop();
    throw std::runtime_error("local-store ended with status " + std::to_string(status) +
                             " before it announced its address.");
  }
}

LocalStore::~LocalStore() { stop(); }

int LocalStore::stop() {
  // The stored status keeps a second call from signalling a process id that the system may have
  // reused.
  if (status_) return *status_;
  ::kill(pid_, SIGTERM);
  int waitStatus = 0;
  while (::waitpid(pid_, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  ::close(input_);
  ::close(output_);
  status_ = statusOf(waitStatus);
  return *status_;
}

int LocalStore::port() const { return std::stoi(baseUrl_.substr(baseUrl_.rfind(':') + 1)); }

std::vector<LoggedRequest> LocalStore::requests() const {
  std::vector<LoggedRequest> requests;
  std::ifstream in(log_);
  // The log is read afresh on each call, one JSON object per line. A file that cannot be opened
  // gives an empty list; a malformed line or a missing field throws.
  for (std::string line; std::getline(in, line);) {
    const auto entry = nlohmann::json::parse(line);
    LoggedRequest request{entry.at("method"), entry.at("path"), {}, entry.at("body")};
    for (const auto& header : entry.at("headers")) request.headers.emplace_back(header.at(0), header.at(1));
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace lumafen::test
