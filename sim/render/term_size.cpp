// TIOCGWINSZ on the descriptor: what the terminal (or the pty's master side) last set.
#include "sim/render/term_size.h"

#include <sys/ioctl.h>

namespace sim {

std::optional<TermSize> terminal_size(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
        return std::nullopt;
    }
    return TermSize{size.ws_col, size.ws_row};
}

} // namespace sim
