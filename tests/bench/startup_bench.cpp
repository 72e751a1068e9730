// Start-up benchmark: velt_local beside the floor (startup_floor, the least a GTK + WebKitGTK
// program does to show a page of its own URI scheme). Run it under Xvfb:
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/tests/startup_bench [--rounds N] [--idle S]
//       [--app PATH] [--floor PATH] [--grown]
//
// With --floor naming another build of velt_local, it compares two builds.
//
// Each round starts both programs one after the other, the order alternating between rounds, so a
// load that comes and goes hits both columns alike; one start of each before the first round warms
// the disk cache and the profile and is not counted. Each program keeps one profile (XDG folders
// under a temporary folder) across its starts, as a user's installation does. Per start:
//   window       time from the spawn to the X server's MapNotify of the program's top-level window
//                (watched on the root window, so neither program reports it itself);
//   booted page  time to the page's console line that says it has booted ("floor: page booted"
//                after the floor's load event, "Pagina avviata" once Velt's boot has attached its
//                handlers), read from a pseudo-terminal (the web process buffers a pipe);
//   cpu          user + system time of the program and its web-view processes at that moment;
//   idle PSS     the proportional set size of the program and all its descendants (smaps_rollup)
//                after S seconds idle (default 10).
// The summary prints the medians of both columns, the ratios and the load average before and after.
// With --grown, velt_local then starts as many rounds again on a grown profile (built first, in
// the application, by tests/bench/grown_profile.mjs: 1,000 conversations holding 2,000 grounded
// answers, 20 active knowledge folders of 10 files), alternating with the floor on its own
// profile. The last line gives the ratios to the floor:
//   start-up: booted B x, cpu C x, idle pss P x, grown booted GB x
// (without --grown it ends after P x).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr auto k_start_bound = std::chrono::seconds(120);  // a start that takes longer is a failure
constexpr auto k_exit_bound = std::chrono::seconds(30);

struct program {
    std::string label;
    std::string path;
    std::vector<std::string> env;
};

// The console lines of a booted page: the floor's, and Velt's once its boot has attached the
// handlers. Either counts for either program, so two builds of velt_local can be compared too.
constexpr const char* k_boot_lines[] = {"floor: page booted", "Pagina avviata"};

bool shows_boot_line(const std::string& output) {
    return std::any_of(std::begin(k_boot_lines), std::end(k_boot_lines),
                       [&](const char* line) { return output.find(line) != std::string::npos; });
}

struct sample {
    double window_ms = 0;
    double booted_ms = 0;
    double cpu_ms = 0;
    double pss_mib = 0;
    std::map<std::string, double> pss_by_process;  // MiB by process name
};

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "startup_bench: %s\n", why.c_str());
    std::exit(1);
}

double ms_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string load_average() {
    std::string text = read_text("/proc/loadavg");
    std::istringstream in(text);
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---- The process tree -------------------------------------------------------------------------

struct proc_stat {
    pid_t ppid = 0;
    std::string name;
    long long cpu_ticks = 0;  // utime + stime + cutime + cstime
};

std::optional<proc_stat> read_stat(pid_t pid) {
    std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    proc_stat out;
    out.name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // Fields from the state on: state(3) ppid(4) ... utime(14) stime(15) cutime(16) cstime(17).
    if (fields.size() < 15) return std::nullopt;
    out.ppid = static_cast<pid_t>(std::stol(fields[1]));
    for (int i = 11; i <= 14; ++i) out.cpu_ticks += std::stoll(fields[static_cast<std::size_t>(i)]);
    return out;
}

// The program and every process descended from it.
std::vector<std::pair<pid_t, proc_stat>> process_tree(pid_t root) {
    std::map<pid_t, proc_stat> all;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (auto stat = read_stat(pid)) all.emplace(pid, *stat);
    }
    std::vector<std::pair<pid_t, proc_stat>> tree;
    if (auto it = all.find(root); it != all.end()) tree.emplace_back(*it);
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, stat] : all)
            if (stat.ppid == tree[i].first) tree.emplace_back(pid, stat);
    return tree;
}

double tree_cpu_ms(pid_t root) {
    long long ticks = 0;
    for (const auto& [pid, stat] : process_tree(root)) ticks += stat.cpu_ticks;
    return 1000.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double pss_kib(pid_t pid) {
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Pss:")) return std::stod(line.substr(4));
    return 0;
}

// ---- One start --------------------------------------------------------------------------------

class x_watch {
public:
    x_watch() : m_display(XOpenDisplay(nullptr)) {
        if (m_display == nullptr) give_up("no X display: run under xvfb-run");
        XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
        m_pid_atom = XInternAtom(m_display, "_NET_WM_PID", False);
        XSync(m_display, False);
    }
    ~x_watch() { XCloseDisplay(m_display); }
    x_watch(const x_watch&) = delete;
    x_watch& operator=(const x_watch&) = delete;

    int fd() const { return ConnectionNumber(m_display); }

    void discard_pending() {
        XSync(m_display, False);
        XEvent event;
        while (XPending(m_display) > 0) XNextEvent(m_display, &event);
    }

    // True once a top-level window of `pid` has been mapped among the pending events.
    bool mapped_window_of(pid_t pid) {
        bool mapped = false;
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == MapNotify && !event.xmap.override_redirect && owner(event.xmap.window) == pid)
                mapped = true;
        }
        return mapped;
    }

private:
    pid_t owner(Window window) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        pid_t pid = 0;
        if (XGetWindowProperty(m_display, window, m_pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                               &after, &data) == Success &&
            data != nullptr) {
            if (type == XA_CARDINAL && format == 32 && count == 1) pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
            XFree(data);
        }
        return pid;
    }

    Display* m_display;
    Atom m_pid_atom = None;
};

struct running {
    pid_t pid = -1;
    int terminal = -1;  // the pseudo-terminal's master: the program's standard output and error
    std::string output;
};

running spawn_program(const program& p) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) give_up("openpty: " + std::string(std::strerror(errno)));
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, slave, 1);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), p.env.begin(), p.env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = p.path;
    char* argv[] = {path.data(), nullptr};
    running out;
    const int spawned = posix_spawn(&out.pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(slave);
    if (spawned != 0) give_up("cannot start " + p.path + ": " + std::strerror(spawned));
    out.terminal = master;
    return out;
}

// Reads what the program wrote so far; false once the terminal is closed (the program ended).
bool drain(running& r) {
    char buffer[4096];
    const ssize_t n = read(r.terminal, buffer, sizeof buffer);
    if (n <= 0) return false;
    r.output.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Ends the program and waits until neither it nor any of its descendants remains.
void stop_program(running& r) {
    std::vector<int> handles;
    for (const auto& [pid, stat] : process_tree(r.pid)) {
        const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (handle >= 0) handles.push_back(handle);
    }
    kill(r.pid, SIGTERM);
    const auto deadline = clock_type::now() + k_exit_bound;
    for (int handle : handles) {
        pollfd one{handle, POLLIN, 0};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            if (left.count() <= 0) {
                syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
                poll(&one, 1, -1);
                break;
            }
            pollfd fds[2] = {one, {r.terminal, POLLIN, 0}};
            poll(fds, 2, static_cast<int>(left.count()));
            if (fds[1].revents != 0 && !drain(r)) fds[1].fd = -1;
            if (fds[0].revents != 0) break;
        }
        close(handle);
    }
    int status = 0;
    waitpid(r.pid, &status, 0);
    close(r.terminal);
}

sample measure(const program& p, x_watch& x, std::chrono::seconds idle) {
    x.discard_pending();
    const auto start = clock_type::now();
    running r = spawn_program(p);
    std::optional<clock_type::time_point> window, booted;
    sample s;
    const auto bound = start + k_start_bound;
    while (!window || !booted) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - clock_type::now());
        if (left.count() <= 0) {
            stop_program(r);
            give_up(p.label + ": no " + std::string(window ? "booted page" : "window") + " within " +
                    std::to_string(k_start_bound.count()) + " s; its output:\n" + r.output);
        }
        pollfd fds[2] = {{x.fd(), POLLIN, 0}, {r.terminal, POLLIN, 0}};
        poll(fds, 2, static_cast<int>(left.count()));
        const auto now = clock_type::now();
        if (!window && x.mapped_window_of(r.pid)) window = now;
        if (fds[1].revents != 0) {
            if (!drain(r)) {
                stop_program(r);
                give_up(p.label + " ended before its page booted; its output:\n" + r.output);
            }
            if (!booted && shows_boot_line(r.output)) {
                booted = now;
                s.cpu_ms = tree_cpu_ms(r.pid);
            }
        }
    }
    s.window_ms = ms_between(start, *window);
    s.booted_ms = ms_between(start, *booted);

    // Idle: only the terminal is read, so the program never blocks on a full buffer.
    const auto idle_end = *booted + idle;
    for (auto now = clock_type::now(); now < idle_end; now = clock_type::now()) {
        pollfd one{r.terminal, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idle_end - now);
        if (poll(&one, 1, static_cast<int>(left.count()) + 1) > 0 && !drain(r)) give_up(p.label + " ended while idle");
    }
    for (const auto& [pid, stat] : process_tree(r.pid)) {
        const double mib = pss_kib(pid) / 1024.0;
        s.pss_mib += mib;
        s.pss_by_process[pid == r.pid ? "application" : stat.name] += mib;
    }
    stop_program(r);
    return s;
}

// ---- Figures ----------------------------------------------------------------------------------

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename Fn>
double median_of(const std::vector<sample>& samples, Fn field) {
    std::vector<double> values;
    for (const auto& s : samples) values.push_back(field(s));
    return median(values);
}

void print_row(const char* what, double floor_value, double app_value) {
    std::printf("%-24s %12.1f %12.1f %8.2fx\n", what, floor_value, app_value, app_value / floor_value);
}

fs::path beside_self(const char* name) {
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error).parent_path() / name;
}

std::string profile_env(const fs::path& home, const char* variable, const char* sub) {
    fs::create_directories(home / sub);
    return std::string(variable) + "=" + (home / sub).string();
}

program make_program(std::string label, std::string path, const fs::path& home) {
    program p{std::move(label), std::move(path), {}};
    p.env = {"HOME=" + home.string(),
             profile_env(home, "XDG_CONFIG_HOME", "config"),
             profile_env(home, "XDG_DATA_HOME", "data"),
             profile_env(home, "XDG_CACHE_HOME", "cache"),
             profile_env(home, "XDG_STATE_HOME", "state"),
             "DBUS_SESSION_BUS_ADDRESS=disabled:",
             "GSETTINGS_BACKEND=memory",
             "VELT_PAGE_CONSOLE=stdout"};
    return p;
}


// `rounds` rounds of both programs, the order alternating; each start printed as it ends.
std::pair<std::vector<sample>, std::vector<sample>> alternate(const program& floor_program, const program& app_program,
                                                              x_watch& x, int rounds, std::chrono::seconds idle) {
    std::vector<sample> floor_samples, app_samples;
    for (int round = 1; round <= rounds; ++round) {
        const bool floor_first = round % 2 == 1;
        for (int turn = 0; turn < 2; ++turn) {
            const bool is_floor = (turn == 0) == floor_first;
            const program& p = is_floor ? floor_program : app_program;
            sample s = measure(p, x, idle);
            std::printf("%-6d %-11s %10.1f %11.1f %9.0f %13.1f\n", round, p.label.c_str(), s.window_ms, s.booted_ms,
                        s.cpu_ms, s.pss_mib);
            std::fflush(stdout);
            (is_floor ? floor_samples : app_samples).push_back(std::move(s));
        }
    }
    return {std::move(floor_samples), std::move(app_samples)};
}

template <typename Fn>
double ratio_of(const std::vector<sample>& floor_samples, const std::vector<sample>& app_samples, Fn field) {
    return median_of(app_samples, field) / median_of(floor_samples, field);
}

double booted_ratio(const std::vector<sample>& floor_samples, const std::vector<sample>& app_samples) {
    return ratio_of(floor_samples, app_samples, [](const sample& s) { return s.booted_ms; });
}

std::string two_places(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

void print_medians(int rounds, const std::vector<sample>& floor_samples, const std::vector<sample>& app_samples) {
    std::printf("\nmedians of %d%-13s %12s %12s %9s\n", rounds, "", "floor", app_samples.empty() ? "" : "velt_local",
                "ratio");
    print_row("window (ms)", median_of(floor_samples, [](const sample& s) { return s.window_ms; }),
              median_of(app_samples, [](const sample& s) { return s.window_ms; }));
    print_row("booted page (ms)", median_of(floor_samples, [](const sample& s) { return s.booted_ms; }),
              median_of(app_samples, [](const sample& s) { return s.booted_ms; }));
    print_row("cpu to booted page (ms)", median_of(floor_samples, [](const sample& s) { return s.cpu_ms; }),
              median_of(app_samples, [](const sample& s) { return s.cpu_ms; }));
    print_row("idle PSS (MiB)", median_of(floor_samples, [](const sample& s) { return s.pss_mib; }),
              median_of(app_samples, [](const sample& s) { return s.pss_mib; }));
    std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> by_process;
    for (const auto& s : floor_samples)
        for (const auto& [name, mib] : s.pss_by_process) by_process[name].first.push_back(mib);
    for (const auto& s : app_samples)
        for (const auto& [name, mib] : s.pss_by_process) by_process[name].second.push_back(mib);
    for (const auto& [name, values] : by_process) {
        const double f = values.first.empty() ? 0 : median(values.first);
        const double a = values.second.empty() ? 0 : median(values.second);
        std::printf("  PSS %-20s %12.1f %12.1f\n", name.c_str(), f, a);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 10;
    int idle_seconds = 10;
    std::string app_path = fs::path(beside_self("..") / "velt_local").lexically_normal().string();
    std::string floor_path = beside_self("startup_floor").string();
    bool grown = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--rounds" && has_value) rounds = std::atoi(argv[++i]);
        else if (arg == "--idle" && has_value) idle_seconds = std::atoi(argv[++i]);
        else if (arg == "--app" && has_value) app_path = argv[++i];
        else if (arg == "--floor" && has_value) floor_path = argv[++i];
        else if (arg == "--grown") grown = true;
        else give_up("usage: startup_bench [--rounds N] [--idle S] [--app PATH] [--floor PATH] [--grown]");
    }
    if (rounds < 1 || idle_seconds < 0) give_up("--rounds must be at least 1 and --idle at least 0");
    for (const auto& path : {app_path, floor_path})
        if (access(path.c_str(), X_OK) != 0) give_up("not an executable: " + path);

    char pattern[] = "/tmp/velt-startup-XXXXXX";
    if (mkdtemp(pattern) == nullptr) give_up("mkdtemp: " + std::string(std::strerror(errno)));
    const fs::path scratch(pattern);
    const program floor_program = make_program("floor", floor_path, scratch / "floor");
    const program app_program = make_program("velt_local", app_path, scratch / "velt");
    const std::string load_before = load_average();
    std::printf("start-up: %d rounds, alternating order, %d s idle; load average before %s\n", rounds, idle_seconds,
                load_before.c_str());
    std::printf("%-6s %-11s %10s %11s %9s %13s\n", "round", "program", "window ms", "booted ms", "cpu ms",
                "idle PSS MiB");

    x_watch x;
    const auto idle = std::chrono::seconds(idle_seconds);
    measure(floor_program, x, std::chrono::seconds(0));  // warm-up, not counted
    measure(app_program, x, std::chrono::seconds(0));
    const auto [floor_samples, app_samples] = alternate(floor_program, app_program, x, rounds, idle);
    print_medians(rounds, floor_samples, app_samples);
    const double booted = booted_ratio(floor_samples, app_samples);
    const double cpu = ratio_of(floor_samples, app_samples, [](const sample& s) { return s.cpu_ms; });
    const double pss = ratio_of(floor_samples, app_samples, [](const sample& s) { return s.pss_mib; });
    std::string last = "start-up: booted " + two_places(booted) + " x, cpu " + two_places(cpu) + " x, idle pss " +
                       two_places(pss) + " x";
    if (grown) {
        const program grown_program = make_program("velt_grown", app_path, scratch / "velt-grown");
        std::printf("\nbuilding the grown profile in the application (tests/bench/grown_profile.mjs)\n");
        std::fflush(stdout);
        const std::string command = "VELT_BINARY='" + app_path + "' node '" + std::string(VELT_SOURCE_DIR) +
                                    "/tests/bench/grown_profile.mjs' '" + (scratch / "velt-grown").string() + "'";
        if (std::system(command.c_str()) != 0) give_up("the grown profile could not be built");
        measure(grown_program, x, std::chrono::seconds(0));  // warm-up, not counted
        const auto [grown_floor, grown_app] = alternate(floor_program, grown_program, x, rounds, idle);
        print_medians(rounds, grown_floor, grown_app);
        last += ", grown booted " + two_places(booted_ratio(grown_floor, grown_app)) + " x";
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    std::printf("load average before %s, after %s\n", load_before.c_str(), load_average().c_str());
    std::printf("%s\n", last.c_str());
    return 0;
}
