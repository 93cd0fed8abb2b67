// Frames a second through a slow link: the program's and a bare GL loop's, at the fastest Speed,
// with the X server reached through a link that delays every chunk by 25 ms each way, as over
// a remote connection (no MIT-SHM either, as over ssh -X). The link is a TCP proxy in a thread
// of the benchmark, on the loopback address only, in front of an Xvfb of its own (reached on
// its local socket, so that it listens on no network port); the program, started in the
// benchmark's process by its own start function, and the bare window (same surface, size and
// GL calls) connect through it as to a display on another host (DISPLAY=127.0.0.1:M). Each case
// runs the event loop for a few seconds; the *Moving cases with another client's window on the same
// display (connected directly) moved every 10 ms meanwhile. No window manager.
//
//   bench_slow_link [--benchmark_filter=...]      (needs Xvfb, no DISPLAY)

#include "XBench.h"
#include "XTraffic.h"

#include "ControlValues.h"
#include "Unit1.h"
#include "Unit2.h"

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSlider>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using namespace xbench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDelay = std::chrono::milliseconds(25);
constexpr int kSecondsPerCase = 4;

// A TCP proxy to the X server's port that holds every chunk back for the delay, each way.
class SlowLink {
  public:
    explicit SlowLink(int serverNumber) : serverNumber_(serverNumber) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        for (number_ = serverNumber + 1; number_ < serverNumber + 100; ++number_)
            if (bind(listen_, Address(6000 + number_), sizeof(sockaddr_in)) == 0) break;
        if (number_ == serverNumber + 100 || listen(listen_, 16) != 0)
            throw std::runtime_error("no port for the slow link");
        if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        thread_ = std::thread([this] { Run(); });
    }
    ~SlowLink() {
        const char stop = 0;
        (void)!write(wake_[1], &stop, 1);
        thread_.join();
        for (Link &l : links_) close(l.up.from), close(l.down.from);
        close(listen_);
        close(wake_[0]);
        close(wake_[1]);
    }
    std::string Display() const { return "127.0.0.1:" + std::to_string(number_); }

  private:
    struct Chunk {
        Clock::time_point due;
        std::string data;
        size_t written = 0;
    };
    struct Direction {
        int from, to;
        std::deque<Chunk> queue;
        bool ended = false, shut = false;
    };
    struct Link {
        Direction up, down; // client to server, server to client
    };

    const sockaddr *Address(int port) {
        address_ = {};
        address_.sin_family = AF_INET;
        address_.sin_port = htons(uint16_t(port));
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return reinterpret_cast<const sockaddr *>(&address_);
    }

    void Accept() {
        const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) return;
        // To the server's local socket: the server itself listens on no network port.
        const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un local{};
        local.sun_family = AF_UNIX;
        std::snprintf(local.sun_path, sizeof local.sun_path, "/tmp/.X11-unix/X%d", serverNumber_);
        if (connect(server, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
            close(client);
            close(server);
            return;
        }
        fcntl(server, F_SETFL, O_NONBLOCK);
        const int on = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        links_.push_back({{client, server, {}}, {server, client, {}}});
    }

    static void Read(Direction &d) {
        char buffer[65536];
        const ssize_t n = read(d.from, buffer, sizeof buffer);
        if (n > 0)
            d.queue.push_back({Clock::now() + kDelay, std::string(buffer, size_t(n))});
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            d.ended = true;
    }

    // Writes what is due; false when the other end has gone.
    static bool Write(Direction &d) {
        while (!d.queue.empty() && d.queue.front().due <= Clock::now()) {
            Chunk &c = d.queue.front();
            const ssize_t n = write(d.to, c.data.data() + c.written, c.data.size() - c.written);
            if (n < 0) return errno == EAGAIN || errno == EINTR;
            c.written += size_t(n);
            if (c.written < c.data.size()) return true;
            d.queue.pop_front();
        }
        if (d.ended && d.queue.empty() && !d.shut) {
            shutdown(d.to, SHUT_WR);
            d.shut = true;
        }
        return true;
    }

    void Run() {
        for (;;) {
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
            int timeout = -1;
            const auto now = Clock::now();
            for (Link &l : links_)
                for (Direction *d : {&l.up, &l.down}) {
                    short events = d->ended ? 0 : POLLIN;
                    if (!d->queue.empty()) {
                        const auto wait =
                            std::chrono::ceil<std::chrono::milliseconds>(d->queue.front().due - now)
                                .count();
                        if (wait <= 0)
                            events |= POLLOUT; // the chunk waits for room
                        else if (timeout < 0 || wait < timeout)
                            timeout = int(wait);
                    }
                    fds.push_back({d->from, events, 0});
                    fds.push_back({d->to, short(events & POLLOUT), 0});
                }
            if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
            if (fds[0].revents) return;
            if (fds[1].revents & POLLIN) Accept();
            size_t i = 2;
            for (auto l = links_.begin(); l != links_.end();) {
                bool alive = true;
                for (Direction *d : {&l->up, &l->down}) {
                    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) Read(*d);
                    alive &= Write(*d);
                    i += 2;
                }
                if (!alive || (l->up.shut && l->down.shut)) {
                    close(l->up.from);
                    close(l->down.from);
                    l = links_.erase(l);
                } else {
                    ++l;
                }
            }
        }
    }

    int serverNumber_, number_ = 0, listen_ = -1, wake_[2] = {-1, -1};
    sockaddr_in address_{};
    std::list<Link> links_;
    std::thread thread_;
};

std::unique_ptr<Probe> probe; // straight to the server, not through the link
std::string serverDisplay;

// Another client's window, moved every 10 ms from a thread of its own for the case's length;
// the counts when it stops are the case's.
class Mover {
  public:
    explicit Mover(std::chrono::seconds length) : connection_(serverDisplay) {
        window_ = connection_.MakeWindow(100, 700, 200, 150);
        connection_.RoundTrip();
        thread_ = std::thread([this, end = Clock::now() + length] {
            for (int i = 0; Clock::now() < end; ++i) {
                connection_.Move(window_, 100 + (i % 200) * 4, 700);
                if (i % 10 == 0) connection_.RoundTrip();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            atEnd_ = xtraffic::Now();
            end_ = Clock::now();
        });
    }
    ~Mover() {
        Join();
        xcb_destroy_window(connection_.Connection(), window_);
        connection_.RoundTrip();
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    xtraffic::Counts atEnd_;
    Clock::time_point end_;

  private:
    Probe connection_;
    xcb_window_t window_;
    std::thread thread_;
};

void ReportFrames(benchmark::State &state, const xtraffic::Counts &counts, double seconds) {
    state.counters["fps"] = counts.swaps / seconds;
    state.counters["frames"] = double(counts.swaps);
    if (counts.swaps) {
        state.counters["requests_per_frame"] = double(counts.requests) / double(counts.swaps);
        state.counters["round_trips_per_frame"] = double(counts.roundTrips) / double(counts.swaps);
    }
}

std::map<std::string, double> fps;

// The program at the fastest Speed: its own timer, its own frames.
void Program(benchmark::State &state, bool moving) {
    QSlider *speed = Form2->TrackBar(Slider::TrackBar1);
    speed->setValue(RangeOf(Slider::TrackBar1).min);
    for (auto _ : state) {
        const auto before = xtraffic::Now();
        const auto start = Clock::now();
        std::unique_ptr<Mover> mover;
        if (moving) mover = std::make_unique<Mover>(std::chrono::seconds(kSecondsPerCase));
        HandleEventsFor(kSecondsPerCase * 1000);
        auto end = Clock::now();
        auto counts = xtraffic::Now() - before;
        if (mover) {
            // The loop may come round long after the moves have stopped: how long it was late.
            mover->Join();
            state.counters["late_s"] = std::chrono::duration<double>(end - mover->end_).count();
            end = mover->end_;
            counts = mover->atEnd_ - before;
        }
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        ReportFrames(state, counts, seconds);
        fps[moving ? "moving" : "still"] = counts.swaps / seconds;
    }
    speed->setValue(RangeOf(Slider::TrackBar1).def);
}

// The bare loop: a frame, then the window system's events, again and again.
void Bare(benchmark::State &state, bool moving) {
    MainForm->Timer1.SetEnabled(false);
    {
        BareLoop bare(900, 600);
        if (!bare.Ready() ||
            !HandleEventsUntil([&] { return probe->Shown(bare.Window()); }, 20000)) {
            state.SkipWithError("the bare window did not show");
        } else {
            for (auto _ : state) {
                std::unique_ptr<Mover> mover;
                if (moving) mover = std::make_unique<Mover>(std::chrono::seconds(kSecondsPerCase));
                const BareLoop::Result r = bare.Run(kSecondsPerCase);
                state.SetIterationTime(r.seconds);
                ReportFrames(state, r.counts, r.seconds);
                fps[moving ? "bare moving" : "bare still"] = r.counts.swaps / r.seconds;
            }
        }
    }
    MainForm->Timer1.SetEnabled(true);
}

void FpsProgram(benchmark::State &state) {
    Program(state, false);
}
void FpsBare(benchmark::State &state) {
    Bare(state, false);
}
void FpsProgramMoving(benchmark::State &state) {
    Program(state, true);
}
void FpsBareMoving(benchmark::State &state) {
    Bare(state, true);
}

BENCHMARK(FpsProgram)
    ->Name("Fps/Program")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(FpsBare)->Name("Fps/Bare")->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(FpsProgramMoving)
    ->Name("Fps/ProgramMoving")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(FpsBareMoving)
    ->Name("Fps/BareMoving")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void PrintRatios() {
    const auto ratio = [](const char *what, const char *program, const char *bare) {
        if (fps.count(program) && fps.count(bare) && fps[bare] > 0)
            std::printf("%s: program %.2f fps, bare %.2f fps, program/bare %.3f\n", what,
                        fps[program], fps[bare], fps[program] / fps[bare]);
    };
    std::printf("\n");
    ratio("still", "still", "bare still");
    ratio("another window moving", "moving", "bare moving");
}

} // namespace

int main(int argc, char **argv) try {
    if (int code; RunAsBareLoop(argc, argv, code)) return code;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    XServer server(
        {"-screen", "0", "1600x1200x24", "-listen", "tcp", "-ac", "-extension", "MIT-SHM"});
    serverDisplay = server.Display();
    SlowLink link(server.Number());
    setenv("DISPLAY", link.Display().c_str(), 1);
    probe = std::make_unique<Probe>(serverDisplay);
    const int code = RunProgram(*probe, [] {
        benchmark::RunSpecifiedBenchmarks();
        PrintRatios();
    });
    benchmark::Shutdown();
    probe.reset();
    return code;
} catch (const std::exception &e) {
    // Returning, rather than ending at the throw, leaves nothing behind.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
}
