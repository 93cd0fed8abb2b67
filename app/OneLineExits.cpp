#include "OneLineExits.h"

#include "RuntimeFolder.h"
#include "Waits.h"

#include <QCoreApplication>
#include <QTimer>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

namespace {

std::atomic<int> sayOn{STDERR_FILENO};

// The first thread to end the program says why; any other waits for the end, and the same one
// coming again (a crash while it says so) ends at once. Async-signal-safe.
void TakeTheWord() {
    static std::atomic<pid_t> sayer{0};
    const pid_t me = ::gettid();
    pid_t before = 0;
    if (sayer.compare_exchange_strong(before, me)) return;
    if (before == me) ::_exit(1);
    for (;;) ::pause();
}

} // namespace

void SayEndsOn(int fd) {
    sayOn = fd;
}

void EndAtOnce() {
    std::fflush(stderr);
    RuntimeFolder::Remove();
    std::_Exit(1);
}

void EndSaying(const char *why) {
    TakeTheWord();
    ::dprintf(sayOn, "wavecloud: %s\n", why);
    EndAtOnce();
}

void EndSaying(const QByteArray &why) {
    EndSaying(why.constData());
}

void EndUnreached(const QByteArray &why) {
    EndSaying("the window system could not be reached: " + why);
}

namespace {

std::terminate_handler endedBefore = nullptr;

void EndedByAnException() {
    if (const std::exception_ptr exception = std::current_exception()) {
        try {
            std::rethrow_exception(exception);
        } catch (const std::bad_alloc &) {
            EndSaying("memory ran out (std::bad_alloc)"); // allocates nothing
        } catch (...) {
        }
    }
    endedBefore ? endedBefore() : std::abort();
}

// What a signal handler may write: the digits of a number.
char *Digits(unsigned long long n, char *end) {
    do *--end = char('0' + n % 10);
    while (n /= 10);
    return end;
}

// The address space's limit, when one is set and what is mapped has come so close to it that
// a thread's stack or a heap of the C library's (64 MiB, reserved at twice that for its
// alignment) no longer fits: 0 otherwise. Only async-signal-safe calls.
rlim_t AddressSpaceUsedUp() {
    constexpr unsigned long long kLargestReservation = 128ull << 20;
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[64];
    const ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    unsigned long long pages = 0;
    for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i)
        pages = pages * 10 + unsigned(text[i] - '0');
    const unsigned long long mapped = pages * unsigned(::getpagesize());
    return mapped + kLargestReservation >= limit.rlim_cur ? limit.rlim_cur : 0;
}

// A library that gives up where an allocation fails (GLib aborts, a driver follows a null
// pointer) under a limit of address space that is used up: one line instead of a core. Any
// other crash is left as it was.
extern "C" void EndedBySignal(int signal) {
    const rlim_t limit = AddressSpaceUsedUp();
    if (!limit) {
        // The crash as it would have been: raised again, it ends the process once the handler
        // returns, also where the signal came from outside (kill -SEGV) and would not recur.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    TakeTheWord();
    char number[24];
    char *const end = number + sizeof number;
    const char *digits = Digits(limit >> 10, end);
    static const char before[] = "wavecloud: memory ran out: the address space limit of ",
                      after[] = " KiB (ulimit -v) is used up\n";
    const int fd = sayOn;
    ssize_t ignored = ::write(fd, before, sizeof before - 1);
    ignored = ::write(fd, digits, std::size_t(end - digits));
    ignored = ::write(fd, after, sizeof after - 1);
    (void)ignored;
    ::_exit(1);
}

} // namespace

void EndInOneLineWhenMemoryRunsOut() {
    const std::terminate_handler before = std::set_terminate(EndedByAnException);
    if (before != EndedByAnException) endedBefore = before;
#ifndef __SANITIZE_ADDRESS__ // the sanitizers report such crashes themselves
    // The main thread's stack grows into the address space as well, and cannot where none is
    // left: the handler runs on a stack of its own, there.
    static char handlerStack[64 << 10];
    stack_t stack{};
    stack.ss_sp = handlerStack;
    stack.ss_size = sizeof handlerStack;
    ::sigaltstack(&stack, nullptr);
    for (int signal : {SIGABRT, SIGSEGV, SIGBUS}) {
        struct sigaction action {};
        ::sigaction(signal, nullptr, &action);
        if (action.sa_handler != SIG_DFL) continue; // handled as the caller chose
        action.sa_handler = EndedBySignal;
        action.sa_flags |= SA_ONSTACK;
        ::sigaction(signal, &action, nullptr);
    }
#endif
}

namespace {

std::atomic<long long> lastRoundMs{0}; // when the event loop last came round

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void EndInOneLineWhenStuckOutOfMemory() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    lastRoundMs = NowMs();
    auto *round = new QTimer(QCoreApplication::instance());
    QObject::connect(round, &QTimer::timeout, [] { lastRoundMs = NowMs(); });
    round->start(kStuckUnderALimitMs / 10);
    try {
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kStuckUnderALimitMs / 10));
                if (NowMs() - lastRoundMs < kStuckUnderALimitMs) continue;
                if (const rlim_t used = AddressSpaceUsedUp()) {
                    char why[160];
                    std::snprintf(why, sizeof why,
                                  "memory ran out: the address space limit of %llu KiB (ulimit "
                                  "-v) is used up, and the program waits for what it left out",
                                  static_cast<unsigned long long>(used >> 10));
                    EndSaying(static_cast<const char *>(why));
                }
            }
        }).detach();
    } catch (const std::system_error &) {
        // No thread to watch with: the limit is used up already, and what needs a thread says so.
    }
}
