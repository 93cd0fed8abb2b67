#pragma once

// Counts the process's X traffic: the requests it sends through libxcb (also Xlib's, which reach
// the server through xcb_writev) and the replies it waits for, and the GL buffer swaps. The
// counting functions stand in for libxcb's and libGL's own (XTraffic.cpp defines them in the
// executable, which must export its symbols) and forward to them.
//
// A round trip is a wait for a reply to a request sent after the last round trip began: replies
// to requests sent together (three asked for at once, then three waits) count as one, a request
// sent only after the previous reply came counts anew. It does not depend on how fast the server
// answers, so the figures are the same on a local display as through a slow link.

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <cstdint>

namespace xtraffic {

struct Counts {
    uint64_t requests = 0;   // requests sent
    uint64_t replies = 0;    // waits for a reply or for a request's check
    uint64_t roundTrips = 0; // those waits that went to the server
    uint64_t swaps = 0;      // glXSwapBuffers
};
Counts operator-(const Counts &a, const Counts &b);
Counts &operator+=(Counts &a, const Counts &b);

// The counts so far, for the whole process but the connections left out.
Counts Now();

// A connection of the benchmark's own, whose traffic counts for nothing.
void LeaveOut(xcb_connection_t *connection);

// The counts as the case's user counters, per iteration, under a prefix ("" or "minimise_").
void Report(benchmark::State &state, const Counts &total, const char *prefix = "");

} // namespace xtraffic
