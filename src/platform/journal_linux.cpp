#include "platform/journal.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.h"
#include "platform/error.h"

namespace lumafen::platform {

namespace {

/// Where journald takes entries (libsystemd's own, fixed, path).
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

/// The unsigned decimal number that `digits` is wholly; false for anything else.
bool readNumber(std::string_view digits, std::uint64_t& value) {
  if (digits.empty()) return false;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

bool standardErrorIsJournal() {
  const char* variable = std::getenv("JOURNAL_STREAM");
  if (!variable) return false;
  const std::string_view stream(variable);
  const auto colon = stream.find(':');
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (colon == std::string_view::npos || !readNumber(stream.substr(0, colon), device) ||
      !readNumber(stream.substr(colon + 1), inode))
    return false;
  struct stat info {};
  if (::fstat(2, &info) != 0) return false;
  return static_cast<std::uint64_t>(info.st_dev) == device && static_cast<std::uint64_t>(info.st_ino) == inode;
}

void sendToJournal(const std::vector<std::string>& fields) {
  // libsystemd drops an entry without a word when no journal listens; a run
  // that was asked to send one says so instead.
  struct stat socket {};
  if (::stat(kJournalSocket, &socket) != 0 || !S_ISSOCK(socket.st_mode))
    throw PlatformError(text("Couldn't send the run's entry to the journal: no journal runs on this system."));
  std::vector<iovec> entry;
  entry.reserve(fields.size());
  for (const std::string& field : fields)
    entry.push_back(iovec{const_cast<char*>(field.data()), field.size()});
  if (const int result = sd_journal_sendv(entry.data(), static_cast<int>(entry.size())); result < 0)
    throw fileError(text("Couldn't send the run's entry to the journal"), "", -result);
}

}  // namespace lumafen::platform
