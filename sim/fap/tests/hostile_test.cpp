// Hostile packages (hostile/*.c, built by the test build) against the package runner: whatever
// a package's code hands the firmware, the run ends with one fault report naming the cause
// and status 3, and nothing of the host's memory reaches a file, the UART or the report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/flipsim_run.h"

namespace {

using flipsim_test::contains;

const std::string& folder() {
    static const std::string dir = test_support::make_temp_dir("fap-hostile-test");
    return dir;
}

std::string package(const std::string& name) {
    return std::string(HOSTILE_DIR) + "/" + name + ".fap";
}

// Single-quoted for the shell, whatever the text holds.
std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// A package runs as its id, the file's base name: its entry's thread has that name.
flipsim_test::RunResult run_package(const std::string& path, const std::string& options,
                                    const std::string& script = "wait 200") {
    return flipsim_test::run_flipsim(folder(), shell_quoted(path) + " --headless " + options +
                                                   " -e '" + script + "'");
}

// Bytes in every file below dir.
size_t bytes_below(const std::string& dir) {
    size_t total = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return 0;
    }
    while (dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = dir + "/" + name;
        struct stat info;
        if (stat(path.c_str(), &info) == 0) {
            total += S_ISDIR(info.st_mode) ? bytes_below(path) : static_cast<size_t>(info.st_size);
        }
    }
    closedir(d);
    return total;
}

TEST(HostilePackage, EachEndsWithAReportNamingTheCauseAndLeavesTheHostAlone) {
    struct Case {
        const char* name;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"wrong_kind",
         {"furi_string_push_back: argument 1 is a message queue, not a string", "hostile_app+0x",
          "wrong_kind.c:7"}},
        {"fake_string",
         {"furi_string_push_back: argument 1 is 0x", " (guest memory), not a string"}},
        {"null_queue", {"furi_message_queue_get: argument 1 is NULL, not a message queue"}},
        {"freed_string", {"furi_string_push_back: argument 1 is a freed string, not a string"}},
        {"short_message",
         {"furi_message_queue_get: argument 2: 64 bytes at 0x", " run past the end of the area",
          "the firmware's furi_message_queue_get (reached by a tail call)"}},
        {"file_write_past_memory",
         {"storage_file_write: argument 2: 60000 bytes at 0x20720ff0 are not guest memory"}},
        {"uart_past_memory",
         {"furi_hal_uart_tx: argument 2: 60000 bytes at 0x20720ff0 are not guest memory"}},
        {"huge_width",
         {"furi_string_printf: a width of 1500000000 bytes is more than the device's memory"}},
        {"big_frame", {"moves its stack pointer 10240 bytes below its stack)", "fill"}},
        {"data_called",
         {"a call to the firmware data object gpio_ext_pc0, which is not a function",
          "called from hostile_app+0x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string storage = folder() + "/" + c.name + "-sd";
        std::string uart = folder() + "/" + c.name + "-uart.bin";
        flipsim_test::RunResult run =
            run_package(package(c.name),
                        "--storage " + shell_quoted(storage) + " --uart-out " + shell_quoted(uart));
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_TRUE(contains(run.err, std::string("flipsim: device halted: fault in thread \"") +
                                          c.name + "\": "))
            << run.err;
        for (const std::string& part : c.expected) {
            EXPECT_TRUE(contains(run.err, part)) << part << "\n" << run.err;
        }
        // The header's pc and the register dump's are the same instruction's.
        size_t pc = run.err.find("\n  pc 0x");
        ASSERT_NE(pc, std::string::npos) << run.err;
        std::string address = run.err.substr(pc + 8, 8);
        EXPECT_TRUE(contains(run.err, "pc   " + address)) << run.err;
        EXPECT_EQ(bytes_below(storage), 0u);
        std::string sent = test_support::read_file(uart);
        EXPECT_TRUE(sent == "<absent>" || sent.empty()) << sent.size() << " bytes sent";
    }
}

TEST(HostilePackage, AStackPeakCountsItsOwnFramesNotAnotherThreadsWrites) {
    // Another thread writes 1700 bytes below the app thread's frame, which itself uses a few
    // dozen bytes.
    flipsim_test::RunResult run = run_package(package("foreign_stack_write"), "", "key back");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string line = "stack: thread \"foreign_stack_write\": peak ";
    size_t at = run.err.find(line);
    ASSERT_NE(at, std::string::npos) << run.err;
    int peak = std::stoi(run.err.substr(at + line.size()));
    EXPECT_GT(peak, 0) << run.err;
    EXPECT_LT(peak, 512) << run.err;
    EXPECT_TRUE(contains(run.err, "stack: thread \"Scribbler\": peak ")) << run.err;
}

TEST(HostilePackage, APathIsNeverReadByAShell) {
    // The report's symbolizer gets the debug file's path: from a folder named like this a
    // shell would run touch.
    std::string dir = folder() + "/q';touch shell-ran;'q";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (const char* suffix : {".fap", ".debug"}) {
        std::string from = std::string(HOSTILE_DIR) + "/wrong_kind" + suffix;
        std::string bytes = test_support::read_file(from);
        ASSERT_NE(bytes, "<absent>") << from;
        FILE* out = std::fopen((dir + "/wrong_kind" + suffix).c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
    flipsim_test::RunResult run = run_package(dir + "/wrong_kind.fap", "");
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_TRUE(contains(run.err, "wrong_kind.c:7")) << run.err;
    EXPECT_EQ(test_support::read_file(folder() + "/shell-ran"), "<absent>");
    EXPECT_EQ(test_support::read_file(dir + "/shell-ran"), "<absent>");
}

} // namespace
