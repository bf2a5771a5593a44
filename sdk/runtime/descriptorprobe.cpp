#include "descriptorprobe.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

namespace nuv {

bool descriptorsToSpare(int count)
{
    std::vector<int> opened;
    opened.reserve(count);
    bool enough = true;
    for (int i = 0; i < count; ++i) {
        // What an event loop's wake-up takes, and nothing more.
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) {
            enough = false;
            break;
        }
        opened.push_back(fd);
    }
    for (const int fd : opened)
        ::close(fd);
    return enough;
}

} // namespace nuv
