// What watchers cost the door: one control_service at a flush point, with
// the screen unchanged or changed, for 0 to 8 watchers that read what they
// are sent, and with watchers that never read at all.
//
//   control_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "terminal/console.h"
#include "control/control.h"
#include "tool/control_client.h"

namespace {

std::string make_game_dir() {
    char tmpl[] = "/tmp/dodode-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl) + "/";
}

// A door listening, with watchers attached; readers drain their sockets on
// threads of their own, as the tool would.
struct Node {
    std::vector<ControlClient> clients;
    std::vector<std::thread> readers;
    std::atomic<bool> stop{false};
    std::string dir = make_game_dir();

    Node(int reading, int stalled) {
        console_init();
        control_start(Text(dir), Text("1"), Text("Bench Caller"), Text("Player1"));
        control_flush();
        clients.resize(static_cast<std::size_t>(reading + stalled));
        for (ControlClient& c : clients) {
            std::string detail;
            if (control_connect(dir, "1", 0, c, detail) != ControlConnect::ok) std::abort();
            control_service();
        }
        for (int i = 0; i < reading; ++i) {
            int fd = clients[static_cast<std::size_t>(i)].fd;
            readers.emplace_back([this, fd] {
                char buf[65536];
                while (!stop) {
                    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) std::this_thread::yield();
                }
            });
        }
    }
    ~Node() {
        stop = true;
        for (std::thread& t : readers) t.join();
        for (ControlClient& c : clients) control_disconnect(c);
        control_stop();
        std::filesystem::remove_all(dir);
    }
};

void change_screen(int i) {
    console_screen.cells[i % screen_rows][i % screen_columns][0] = static_cast<std::uint8_t>('A' + i % 26);
}

void BM_ServiceScreenUnchanged(benchmark::State& state) {
    Node node(static_cast<int>(state.range(0)), 0);
    for (auto _ : state) control_service();
}
BENCHMARK(BM_ServiceScreenUnchanged)->Arg(0)->Arg(1)->Arg(8);

void BM_ServiceScreenChanged(benchmark::State& state) {
    Node node(static_cast<int>(state.range(0)), 0);
    int i = 0;
    for (auto _ : state) {
        change_screen(i++);
        control_service();
    }
}
BENCHMARK(BM_ServiceScreenChanged)->Arg(0)->Arg(1)->Arg(8);

// Watchers that never read: after their sockets fill they are skipped.
void BM_ServiceWithStalledWatchers(benchmark::State& state) {
    Node node(1, static_cast<int>(state.range(0)));
    int i = 0;
    for (auto _ : state) {
        change_screen(i++);
        control_service();
    }
}
BENCHMARK(BM_ServiceWithStalledWatchers)->Arg(1)->Arg(7);

}  // namespace

BENCHMARK_MAIN();
