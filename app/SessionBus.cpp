#include "SessionBus.h"

#include "Waits.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

struct UnixSocket {
    sockaddr_un address{};
    socklen_t length = 0;
};

// A socket by its path, or by its name in the abstract namespace.
std::optional<UnixSocket> SocketAt(const QByteArray &name, bool abstract) {
    UnixSocket s;
    s.address.sun_family = AF_UNIX;
    if (name.isEmpty() || std::size_t(name.size()) >= sizeof s.address.sun_path) return {};
    // An abstract name follows a \0; a path is followed by one.
    std::memcpy(s.address.sun_path + (abstract ? 1 : 0), name.constData(),
                std::size_t(name.size()));
    s.length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(name.size()));
    return s;
}

// The socket that one entry of a D-Bus address names ("unix:path=/run/user/1000/bus",
// "unix:abstract=/tmp/dbus-x,guid=...", "unix:runtime=yes"), its values' %XX escapes decoded;
// nothing for another transport.
std::optional<UnixSocket> SocketOf(const QByteArray &entry) {
    if (!entry.startsWith("unix:")) return {};
    for (const QByteArray &pair : entry.mid(5).split(',')) {
        const qsizetype equals = pair.indexOf('=');
        const QByteArray key = pair.left(equals);
        const QByteArray value = QByteArray::fromPercentEncoding(pair.mid(equals + 1));
        if (key == "path" || key == "abstract") return SocketAt(value, key == "abstract");
        if (key == "runtime" && value == "yes")
            return SocketAt(qgetenv("XDG_RUNTIME_DIR") + "/bus", false);
    }
    return {};
}

enum class Bus { Answers, NotThere, Silent };

// Connects without waiting and starts the EXTERNAL authentication, as every client of the bus
// does first: a bus answers that at once, a stopped daemon's socket takes the connection and
// the bytes and says nothing (or, its queue full, takes no connection). One that hangs up
// answers too: libdbus finds that out at once as well.
Bus Probe(const UnixSocket &s) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Bus::NotThere;
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } closed{fd};
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&s.address), s.length) != 0)
        return errno == EAGAIN ? Bus::Silent : Bus::NotThere;
    // The user's id in decimal, each digit written as its character's code in hex.
    const QByteArray auth = QByteArray("\0AUTH EXTERNAL ", 15) +
                            QByteArray::number(qulonglong(::getuid())).toHex() + "\r\n";
    if (::send(fd, auth.constData(), std::size_t(auth.size()), MSG_NOSIGNAL) != auth.size())
        return Bus::Answers;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kBusAnswersMs);
    pollfd reply{fd, POLLIN, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready = ::poll(&reply, 1, int(std::max<std::int64_t>(left.count(), 0)));
        if (ready == 0) return Bus::Silent;
        if (ready > 0 || errno != EINTR) return Bus::Answers;
    }
}

// Whether the bus at this socket can be used; nothing where there is none, so that the next
// place may be tried. One that does not answer is named, as the address names it.
std::optional<bool> Verdict(const UnixSocket &s, const QByteArray &address) {
    switch (Probe(s)) {
    case Bus::Answers:
        return true;
    case Bus::NotThere:
        return std::nullopt;
    case Bus::Silent:
        break;
    }
    std::fprintf(stderr,
                 "wavecloud: the session bus at %s does not answer; going on without assistive "
                 "technology\n",
                 address.constData());
    return false;
}

} // namespace

bool SessionBusUsable() {
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty()) {
        // An empty address is no address: libdbus would autolaunch a bus for it.
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        const auto s = SocketAt(runtime + "/bus", false);
        return !runtime.isEmpty() && s &&
               Verdict(*s, "unix:path=" + runtime + "/bus").value_or(false);
    }
    // libdbus takes the entries in turn until one connects, and waits on one that does.
    for (const QByteArray &entry : address.split(';')) {
        if (entry.isEmpty()) continue;
        const auto s = SocketOf(entry);
        if (!s) return true; // another transport: left to libdbus
        if (const auto usable = Verdict(*s, entry)) return *usable;
    }
    return false;
}
