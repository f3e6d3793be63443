// The GDB server's round trip over TCP in ack mode, as gdb-multiarch talks to it before
// QStartNoAckMode and as some clients talk all along: each packet is acked and answered, and
// the next one goes out only once the answer is in. A server that leaves Nagle's algorithm on
// holds each answer behind its own ack until the client's delayed ACK (some 40 ms a packet).
//
// Counters: round_trip_us, the mean time from a packet's send to its whole answer, for a
// thread query (qC) and a register read (g), flipsim --gdb 0 --gdb-wait holding Vellano's
// package at its entry.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::string framed(const std::string& body) {
    unsigned sum = 0;
    for (unsigned char c : body) {
        sum += c;
    }
    char check[3];
    std::snprintf(check, sizeof check, "%02x", sum & 0xff);
    return "$" + body + "#" + check;
}

// flipsim holding the package for a debugger on a free port; the bench's client connected.
struct Served {
    pid_t pid = -1;
    int fd = -1;
    std::string err = "/tmp/bench-gdb-" + std::to_string(getpid()) + ".err";

    bool start() {
        std::string line = std::string("exec ") + FLIPSIM_PATH + " '" + FAP_DIR +
                           "/vellano.fap' --headless --timeout 600000 --gdb 0 --gdb-wait -e " +
                           "'wait 100; key back' 2>" + err + " >/dev/null";
        const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            return false;
        }
        int port = 0;
        for (int i = 0; i < 400 && port == 0; ++i) {
            std::ifstream in(err);
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            size_t at = text.find("127.0.0.1:");
            if (at != std::string::npos) {
                port = std::atoi(text.c_str() + at + 10);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        return port != 0 &&
               ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    // Sends the packet and reads its ack and its whole answer; false on a broken connection.
    bool ask(const std::string& packet) {
        if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(packet.size())) {
            return false;
        }
        char c = 0;
        int hashes_left = -1; // the answer's two checksum digits after '#'
        while (hashes_left != 0) {
            if (::recv(fd, &c, 1, 0) != 1) {
                return false;
            }
            if (hashes_left > 0) {
                --hashes_left;
            } else if (c == '#') {
                hashes_left = 2;
            }
        }
        return true;
    }

    ~Served() {
        if (fd >= 0) {
            ::close(fd); // the run goes on to its end, which removes what it made
        }
        if (pid > 0) {
            waitpid(pid, nullptr, 0);
        }
        ::unlink(err.c_str());
    }
};

void round_trip(benchmark::State& state, const char* body) {
    Served served;
    if (!served.start() || !served.ask(framed("?"))) {
        state.SkipWithError("flipsim --gdb did not serve");
        return;
    }
    std::string packet = framed(body);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!served.ask(packet)) {
            state.SkipWithError("the connection broke");
            return;
        }
    }
    std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    state.counters["round_trip_us"] = spent.count() / static_cast<double>(state.iterations());
}

void BM_AckModeThreadQuery(benchmark::State& state) {
    round_trip(state, "qC");
}
void BM_AckModeRegisterRead(benchmark::State& state) {
    round_trip(state, "g");
}

BENCHMARK(BM_AckModeThreadQuery)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AckModeRegisterRead)->Iterations(100)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
