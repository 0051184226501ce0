#include "platform/terminal.h"

#include <unistd.h>

namespace lumafen::platform {

bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace lumafen::platform
