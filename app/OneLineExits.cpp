#include "OneLineExits.h"

#include "RuntimeFolder.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

void EndAtOnce() {
    std::fflush(stderr);
    RuntimeFolder::Remove();
    std::_Exit(1);
}

void EndSaying(const QByteArray &why) {
    static std::atomic<bool> said{false};
    if (said.exchange(true))
        for (;;) pause();
    std::fprintf(stderr, "wavecloud: %s\n", why.constData());
    EndAtOnce();
}

void EndUnreached(const QByteArray &why) {
    EndSaying("the window system could not be reached: " + why);
}
