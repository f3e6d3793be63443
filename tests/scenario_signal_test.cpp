// `flipsim test -j N` stopped by a signal: every child stops, every card folder goes, the JUnit
// report holds the runs that finished and the rest as interrupted errors, and the command ends
// by the signal it got.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/junit_schema.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Folders under dir whose name starts with prefix.
int count_folders(const std::string& dir, const std::string& prefix) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        count += entry.path().filename().string().rfind(prefix, 0) == 0;
    }
    return count;
}

// A process's command line, "" once it has gone (read with read(2): a stream would throw when
// the process ends between the open and the read).
std::string command_line(const std::string& proc_entry) {
    std::string text;
    int fd = ::open((proc_entry + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    return text;
}

// Ends the command and everything it started (its own process group) however the test left
// it, so that a failed check leaves no run behind.
struct ProcessGroup {
    pid_t pid = -1;
    bool reaped = false;
    ~ProcessGroup() {
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            if (!reaped) {
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
};

// Removes a folder the test made, on every way out of the test.
struct Folder {
    std::string path;
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Processes whose command line names text (the children name their card folders).
int count_processes_naming(const std::string& text) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || name == "self" ||
            std::to_string(::getpid()) == name) {
            continue;
        }
        count += command_line(entry.path().string()).find(text) != std::string::npos;
    }
    return count;
}

// Each stop signal; and SIGINT once more with the command started ignoring it (a background job
// of a script, nohup), when it stays ignored and SIGTERM then stops the run.
TEST(ScenarioSignals, EachStopSignalEndsEveryRunAndKeepsTheReport) {
    struct Case {
        int sig;
        bool ignored;
    };
    const Case cases[] = {
        {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGQUIT, false}, {SIGINT, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.ignored ? ", ignored" : ""));
        std::string dir = test_support::make_temp_dir("scenario-signal");
        Folder folder{dir};
        std::string tmp = dir + "/tmp";
        fs::create_directory(tmp);
        std::ofstream(dir + "/a_quick.scenario") << "app demo\nkey ok\n";
        for (const char* name : {"b_long", "c_long", "d_long"}) {
            std::ofstream(dir + "/" + name + ".scenario")
                << "app demo\noptions --timeout 600000 --realtime\nwait 600000\n";
        }
        std::string tmpdir = "TMPDIR=" + tmp;
        std::vector<std::string> words = {FLIPSIM_PATH,        "test", "-j", "3", "--junit",
                                          dir + "/report.xml", dir};
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> env = {tmpdir.data()};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("TMPDIR=", 0) != 0) {
                env.push_back(*e);
            }
        }
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (dir + "/out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ProcessGroup group;
        pid_t pid = -1;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction before {};
        if (c.ignored) {
            ::sigaction(c.sig, &ignore, &before);
        }
        int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), env.data());
        if (c.ignored) {
            ::sigaction(c.sig, &before, nullptr);
        }
        ASSERT_EQ(spawned, 0);
        group.pid = pid;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        // Running: the quick one has passed and two long ones hold their folders.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until &&
               !(test_support::read_file(dir + "/out").find("a_quick.scenario  host  passed") !=
                     std::string::npos &&
                 count_folders(tmp, "flipsim-test-") == 3 && count_processes_naming(tmp) == 3)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(count_processes_naming(tmp), 3)
            << test_support::read_file(dir + "/out") << test_support::read_file(dir + "/err");
        int stop = c.sig;
        if (c.ignored) {
            ASSERT_EQ(::kill(pid, c.sig), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "still running";
            EXPECT_EQ(count_processes_naming(tmp), 3);
            stop = SIGTERM;
        }
        ASSERT_EQ(::kill(pid, stop), 0);
        int raw = 0;
        ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
        group.reaped = true;
        EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == stop) << "status " << raw;
        EXPECT_EQ(count_folders(tmp, "flipsim-test-"), 0);
        EXPECT_EQ(count_processes_naming(tmp), 0);
        std::string xml = test_support::read_file(dir + "/report.xml");
        EXPECT_EQ(test_support::junit_schema_errors(dir + "/report.xml"), "") << xml;
        EXPECT_NE(xml.find("<testsuite name=\"demo\" tests=\"4\" failures=\"0\" errors=\"3\""),
                  std::string::npos)
            << xml;
        EXPECT_NE(xml.find("<testcase classname=\"demo.a_quick\" name=\"host\" time=\""),
                  std::string::npos)
            << xml;
        EXPECT_NE(xml.find("<error message=\"interrupted\">"), std::string::npos) << xml;
    }
}

} // namespace
