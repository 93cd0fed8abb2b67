#include "StandardStreams.h"

#include "OneLineExits.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

void OpenClosedStandardStreams() {
    static const char *const names[] = {"standard input", "standard output", "standard error"};
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is this one: those below it are open by now.
        if (::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY) != fd)
            EndSaying(QByteArray(names[fd]) + " is closed and /dev/null cannot be opened");
    }
}
