/*
 * Wraps libxcb's sending and waiting functions and glXSwapBuffers, so that calls made anywhere in
 * the process can be tallied on their way to the real ones. Each libxcb wrapper hands the thread's
 * outermost call to Sent or Waited, which update a small per-connection table under one mutex and
 * add to process-wide atomic totals. Now reads those totals; a caller subtracts two readings and
 * passes the sum to Report. A connection given to LeaveOut stops adding to them from then on.
 */
#include "XTraffic.h"

#include <GL/glx.h>
#include <xcb/xcbext.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

namespace xtraffic {
namespace {

// Atomic because Now and glXSwapBuffers touch them without the mutex. The four are loaded one
// after another, so a reading taken while other threads send may mix slightly different moments.
std::atomic<uint64_t> requests{0}, replies{0}, roundTrips{0}, swaps{0};

// libxcb's entry points call one another (xcb_send_request goes through
// xcb_send_request_with_fds64): only the outermost call of a thread counts.
thread_local int depth = 0;
// Must be alive across the forwarded call: xcb_send_request raises depth to 1, the wrapper it
// enters inside libxcb raises it to 2 and stays silent, and one request is counted.
struct Nested {
    Nested() { ++depth; }
    ~Nested() { --depth; }
    bool Outermost() const { return depth == 1; }
};

// What each connection has sent, and up to which request its last round trip brought replies
// back: every request sent before the wait began. Sequence numbers as libxcb's 32-bit ones.
struct Sequences {
    xcb_connection_t *connection = nullptr;
    // covered means something only once any is set, since 0 is also its starting value.
    uint32_t lastSent = 0, covered = 0;
    bool any = false; // a round trip has been made
    bool leftOut = false;
};
std::mutex mutex;
std::array<Sequences, 16> connections;

// The caller holds the mutex. An unknown connection claims the first free slot, and slots are not
// given back.
Sequences *Of(xcb_connection_t *c) {
    for (Sequences &s : connections)
        if (s.connection == c) return &s;
    for (Sequences &s : connections)
        if (!s.connection) {
            s.connection = c;
            return &s;
        }
    return nullptr; // more connections than this: counted, not told apart
}

// A sequence of 0 means the number is unknown and lastSent moves on by count: from 10, a batch of
// 3 gives 13.
void Sent(xcb_connection_t *c, uint64_t sequence, uint64_t count) {
    std::lock_guard lock(mutex);
    Sequences *s = Of(c);
    if (s && s->leftOut) return;
    requests += count;
    // Xlib's requests are numbered on from the last one libxcb numbered.
    if (s) s->lastSent = sequence ? uint32_t(sequence) : s->lastSent + uint32_t(count);
}

// A wait is a round trip unless its request went out before one that began already.
void Waited(xcb_connection_t *c, uint64_t sequence) {
    std::lock_guard lock(mutex);
    Sequences *s = Of(c);
    if (s && s->leftOut) return;
    ++replies;
    const uint32_t r = uint32_t(sequence);
    // The signed difference keeps the order right when the 32-bit numbers wrap. With 5, 6 and 7
    // sent, waiting for 5 sets covered to 7; waits for 6 and 7 give -1 and 0 and add only replies,
    // while 8 gives 1 and starts a new round trip.
    if (s && s->any && int32_t(r - s->covered) <= 0) return; // came back with a round trip
    ++roundTrips;
    if (!s) return;
    s->any = true;
    // The later of the two, so covered is not left behind the request being waited for.
    s->covered = int32_t(s->lastSent - r) > 0 ? s->lastSent : r;
}

// RTLD_NEXT searches past this object, finding the library's function instead of the wrapper
// itself, which would recurse forever.
template <class F> F Next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

// The fields are unsigned, so a must be the later reading.
Counts operator-(const Counts &a, const Counts &b) {
    return {a.requests - b.requests, a.replies - b.replies, a.roundTrips - b.roundTrips,
            a.swaps - b.swaps};
}

Counts &operator+=(Counts &a, const Counts &b) {
    a.requests += b.requests;
    a.replies += b.replies;
    a.roundTrips += b.roundTrips;
    a.swaps += b.swaps;
    return a;
}

Counts Now() {
    return {requests.load(), replies.load(), roundTrips.load(), swaps.load()};
}

// Claims a slot even if nothing has been sent yet; what was counted earlier stays in the totals.
void LeaveOut(xcb_connection_t *connection) {
    std::lock_guard lock(mutex);
    if (Sequences *s = Of(connection)) s->leftOut = true;
}

void Report(benchmark::State &state, const Counts &total, const char *prefix) {
    const std::string p(prefix);
    // Divides by the iteration count, so total has to cover the whole run: 400 requests in 40
    // iterations show as 10.
    const auto per = benchmark::Counter::kAvgIterations;
    state.counters[p + "requests"] = benchmark::Counter(double(total.requests), per);
    state.counters[p + "round_trips"] = benchmark::Counter(double(total.roundTrips), per);
    state.counters[p + "replies"] = benchmark::Counter(double(total.replies), per);
}

} // namespace xtraffic

using namespace xtraffic;

extern "C" {

unsigned int xcb_send_request(xcb_connection_t *c, int flags, struct iovec *vector,
                              const xcb_protocol_request_t *request) {
    static const auto next = Next<decltype(&xcb_send_request)>("xcb_send_request");
    Nested nested;
    const unsigned int sequence = next(c, flags, vector, request);
    // Counted after forwarding, because only the return value tells the sequence number.
    if (nested.Outermost()) Sent(c, sequence, 1);
    return sequence;
}

uint64_t xcb_send_request64(xcb_connection_t *c, int flags, struct iovec *vector,
                            const xcb_protocol_request_t *request) {
    static const auto next = Next<decltype(&xcb_send_request64)>("xcb_send_request64");
    Nested nested;
    const uint64_t sequence = next(c, flags, vector, request);
    if (nested.Outermost()) Sent(c, sequence, 1);
    return sequence;
}

unsigned int xcb_send_request_with_fds(xcb_connection_t *c, int flags, struct iovec *vector,
                                       const xcb_protocol_request_t *request, unsigned int num_fds,
                                       int *fds) {
    static const auto next =
        Next<decltype(&xcb_send_request_with_fds)>("xcb_send_request_with_fds");
    Nested nested;
    const unsigned int sequence = next(c, flags, vector, request, num_fds, fds);
    if (nested.Outermost()) Sent(c, sequence, 1);
    return sequence;
}

uint64_t xcb_send_request_with_fds64(xcb_connection_t *c, int flags, struct iovec *vector,
                                     const xcb_protocol_request_t *request, unsigned int num_fds,
                                     int *fds) {
    static const auto next =
        Next<decltype(&xcb_send_request_with_fds64)>("xcb_send_request_with_fds64");
    Nested nested;
    const uint64_t sequence = next(c, flags, vector, request, num_fds, fds);
    if (nested.Outermost()) Sent(c, sequence, 1);
    return sequence;
}

// Xlib's requests: it numbers them itself and hands libxcb the bytes and their count.
int xcb_writev(xcb_connection_t *c, struct iovec *vector, int count, uint64_t requests) {
    static const auto next = Next<decltype(&xcb_writev)>("xcb_writev");
    Nested nested;
    const int written = next(c, vector, count, requests);
    // The parameter hides the counter of the same name. A write carrying no requests is not
    // counted.
    if (nested.Outermost() && requests) Sent(c, 0, requests);
    return written;
}

void *xcb_wait_for_reply(xcb_connection_t *c, unsigned int request, xcb_generic_error_t **e) {
    static const auto next = Next<decltype(&xcb_wait_for_reply)>("xcb_wait_for_reply");
    Nested nested;
    // Noted before blocking, so lastSent holds only what went out before the wait; requests other
    // threads send meanwhile must not pass as covered.
    if (nested.Outermost()) Waited(c, request);
    return next(c, request, e);
}

void *xcb_wait_for_reply64(xcb_connection_t *c, uint64_t request, xcb_generic_error_t **e) {
    static const auto next = Next<decltype(&xcb_wait_for_reply64)>("xcb_wait_for_reply64");
    Nested nested;
    if (nested.Outermost()) Waited(c, request);
    return next(c, request, e);
}

xcb_generic_error_t *xcb_request_check(xcb_connection_t *c, xcb_void_cookie_t cookie) {
    static const auto next = Next<decltype(&xcb_request_check)>("xcb_request_check");
    Nested nested;
    if (nested.Outermost()) Waited(c, cookie.sequence);
    return next(c, cookie);
}

void glXSwapBuffers(Display *display, GLXDrawable drawable) {
    static const auto next = Next<decltype(&glXSwapBuffers)>("glXSwapBuffers");
    // No Nested here: it would make requests sent from within the swap look like inner calls and
    // drop them from the count.
    ++swaps;
    next(display, drawable);
}

} // extern "C"
