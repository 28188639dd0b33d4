// Start-up as a user sees it: from exec to the moment the X server maps the program's window,
// for two programs run in pairs (the tool and a yardstick), with the ratio of the medians.
//
//   bench_startup [--runs N] [--size WxH] [--settle MS] [NAME=VALUE ...] PROGRAM [ARG ...]
//                 --vs [NAME=VALUE ...] PROGRAM [ARG ...]
//
// Runs on $DISPLAY (a private Xvfb in bench/whole_tool.sh). The clock starts just before the
// fork; the end is the MapNotify of the first top-level window of the given size (default
// 400x620), read from the X server's event stream (SubstructureNotify on the root window), so
// nothing polls. Each process is ended with SIGTERM once its window is mapped. The order inside
// a pair alternates, so neither program always runs on a cache the other warmed.
//
// Prints one line per pair, then the medians, their ratio and the range of the per-pair ratios;
// also the resident memory of each program at the moment its window was mapped.

#include <xcb/xcb.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto RUN_TIMEOUT = std::chrono::seconds(60);

struct Command
{
    std::vector<std::string> assignments; // NAME=VALUE for the child's environment
    std::vector<std::string> argv;
};

struct Options
{
    int runs = 11;
    uint16_t width = 400;
    uint16_t height = 620;
    int settle_ms = 300;
    Command measured;
    Command yardstick;
};

struct Sample
{
    double ms = 0;
    long rss_kib = 0;
};

[[noreturn]] void fail(const std::string &text)
{
    std::fprintf(stderr, "bench_startup: %s\n", text.c_str());
    std::exit(2);
}

Options parse(int argc, char **argv)
{
    Options o;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0 && std::strcmp(argv[i], "--vs") != 0;
         i += 2) {
        if (i + 1 >= argc)
            fail(std::string("missing value after ") + argv[i]);
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--runs")
            o.runs = std::max(1, std::atoi(value.c_str()));
        else if (name == "--settle")
            o.settle_ms = std::max(0, std::atoi(value.c_str()));
        else if (name == "--size") {
            unsigned w = 0, h = 0;
            if (std::sscanf(value.c_str(), "%ux%u", &w, &h) != 2 || !w || !h || w > 65535
                || h > 65535)
                fail("--size wants WIDTHxHEIGHT");
            o.width = static_cast<uint16_t>(w);
            o.height = static_cast<uint16_t>(h);
        } else
            fail("unknown option " + name);
    }
    Command *into = &o.measured;
    bool program_seen = false;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--vs") {
            if (into == &o.yardstick)
                fail("--vs given twice");
            into = &o.yardstick;
            program_seen = false;
        } else if (!program_seen && arg.find('=') != std::string::npos && arg.front() != '/') {
            into->assignments.push_back(arg);
        } else {
            into->argv.push_back(arg);
            program_seen = true;
        }
    }
    if (o.measured.argv.empty() || o.yardstick.argv.empty())
        fail("usage: bench_startup [--runs N] [--size WxH] [--settle MS] [NAME=VALUE ...] "
             "PROGRAM [ARG ...] --vs [NAME=VALUE ...] PROGRAM [ARG ...]");
    return o;
}

long rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

pid_t spawn(const Command &c)
{
    std::vector<char *> argv;
    for (const std::string &a : c.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork failed");
    if (pid == 0) {
        for (const std::string &a : c.assignments) {
            const auto eq = a.find('=');
            setenv(a.substr(0, eq).c_str(), a.substr(eq + 1).c_str(), 1);
        }
        execvp(argv[0], argv.data());
        std::perror(argv[0]);
        _exit(127);
    }
    return pid;
}

void end(pid_t pid)
{
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class Display
{
public:
    Display()
        : _conn(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(_conn))
            fail("cannot open the display (is DISPLAY set?)");
        _root = xcb_setup_roots_iterator(xcb_get_setup(_conn)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(_conn, _root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(_conn);
    }
    ~Display() { xcb_disconnect(_conn); }
    Display(const Display &) = delete;
    Display &operator=(const Display &) = delete;

    // Starts the command and waits for its window of the given size to be mapped.
    Sample measure(const Command &c, uint16_t width, uint16_t height)
    {
        drain();
        std::set<xcb_window_t> sized;
        const auto t0 = Clock::now();
        const pid_t pid = spawn(c);
        const int fd = xcb_get_file_descriptor(_conn);
        for (;;) {
            xcb_generic_event_t *raw = xcb_poll_for_event(_conn);
            if (!raw) {
                if (xcb_connection_has_error(_conn))
                    fail("the X connection broke");
                if (Clock::now() - t0 > RUN_TIMEOUT) {
                    end(pid);
                    fail("no window mapped within a minute: " + c.argv.front());
                }
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) == pid)
                    fail(c.argv.front() + " ended before its window was mapped");
                fd_set read_set;
                FD_ZERO(&read_set);
                FD_SET(fd, &read_set);
                timeval wait { 0, 100000 };
                select(fd + 1, &read_set, nullptr, nullptr, &wait);
                continue;
            }
            const std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(raw, &std::free);
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_CREATE_NOTIFY) {
                const auto *e = reinterpret_cast<xcb_create_notify_event_t *>(raw);
                if (e->width == width && e->height == height)
                    sized.insert(e->window);
            } else if (type == XCB_CONFIGURE_NOTIFY) {
                const auto *e = reinterpret_cast<xcb_configure_notify_event_t *>(raw);
                if (e->width == width && e->height == height)
                    sized.insert(e->window);
                else
                    sized.erase(e->window);
            } else if (type == XCB_MAP_NOTIFY) {
                const auto *e = reinterpret_cast<xcb_map_notify_event_t *>(raw);
                if (sized.count(e->window)) {
                    Sample s;
                    s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                    s.rss_kib = rss_kib(pid);
                    end(pid);
                    return s;
                }
            }
        }
    }

private:
    void drain()
    {
        while (xcb_generic_event_t *e = xcb_poll_for_event(_conn))
            std::free(e);
    }

    xcb_connection_t *_conn;
    xcb_window_t _root = 0;
};

std::string name(const Command &c)
{
    const std::string &path = c.argv.front();
    return path.substr(path.find_last_of('/') + 1);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    Display display;
    std::vector<double> measured, yardstick, ratios;
    long measured_rss = 0, yardstick_rss = 0;
    const auto settle
        = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(o.settle_ms)); };
    for (int run = 0; run < o.runs; ++run) {
        Sample a, b;
        if (run % 2 == 0) {
            a = display.measure(o.measured, o.width, o.height);
            settle();
            b = display.measure(o.yardstick, o.width, o.height);
        } else {
            b = display.measure(o.yardstick, o.width, o.height);
            settle();
            a = display.measure(o.measured, o.width, o.height);
        }
        settle();
        measured.push_back(a.ms);
        yardstick.push_back(b.ms);
        ratios.push_back(a.ms / b.ms);
        measured_rss = std::max(measured_rss, a.rss_kib);
        yardstick_rss = std::max(yardstick_rss, b.rss_kib);
        std::printf("pair %2d: %s %7.1f ms, %s %7.1f ms, ratio %.2f\n", run + 1,
            name(o.measured).c_str(), a.ms, name(o.yardstick).c_str(), b.ms, a.ms / b.ms);
    }
    const double m = median(measured), y = median(yardstick);
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("median %.1f ms against %.1f ms: ratio of medians %.2f (pairs %.2f to %.2f)\n", m,
        y, m / y, *lo, *hi);
    std::printf("resident memory when mapped: %ld MiB against %ld MiB\n", measured_rss / 1024,
        yardstick_rss / 1024);
    std::printf("ratio %.4f\n", m / y);
    return 0;
}
