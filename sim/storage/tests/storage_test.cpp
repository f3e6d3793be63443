// The storage service over a host folder: where device paths land, that none lands outside
// the folder, the open modes, writes that reach the host file at once, files whose open failed,
// the fault switches and the audit of files left open.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/furi.h"
#include "platform/storage.h"
#include "sim/control.h"
#include "sim/device.h"
#include "sim/storage/control.h"
#include "tests/support/files.h"

namespace {

namespace control = sim::control;

using test_support::read_file;

std::string temp_dir() {
    return test_support::make_temp_dir("storage-test");
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

class StorageTest : public ::testing::Test {
  protected:
    // Boots on a folder that does not exist yet, one level below a fresh temporary directory, so
    // that tests can plant things beside it that are still theirs. The standard options go in
    // front of the caller's, which lets a later "--log-level warn" replace "none". booted_ is set
    // last: after a failed ASSERT, TearDown has nothing to finish.
    void boot(std::vector<std::string> options = {}) {
        root_ = temp_dir() + "/card";
        options.insert(options.begin(), {"--storage", root_, "--log-level", "none"});
        ASSERT_EQ(control::boot(options), "");
        sim::set_app_name("corvash");
        storage_ = static_cast<Storage*>(furi_record_open("storage"));
        booted_ = true;
    }
    void TearDown() override {
        if (booted_) {
            furi_record_close("storage");
            control::finish();
        }
    }
    // Opens, writes the bytes (when open) and closes; returns whether the open worked.
    bool put(const std::string& path, const std::string& bytes, FS_OpenMode mode = FSOM_OPEN_APPEND,
             FS_AccessMode access = FSAM_WRITE) {
        File* file = storage_file_alloc(storage_);
        // The calls after this run even when the open failed: closing then just returns false, and
        // the file object still has to be freed or the audit would list it.
        bool open = storage_file_open(file, path.c_str(), access, mode);
        if (open) {
            // With FSAM_READ the file is open but not writable, so the write must report 0 bytes.
            EXPECT_EQ(storage_file_write(file, bytes.data(), static_cast<uint16_t>(bytes.size())),
                      access == FSAM_READ ? 0u : bytes.size());
        }
        storage_file_close(file);
        storage_file_free(file);
        return open;
    }

    std::string root_;
    Storage* storage_ = nullptr;
    bool booted_ = false;
};

TEST_F(StorageTest, DevicePathsLandInTheFolder) {
    boot();
    // The bytes written are the device path itself, so a file landing under another row's name
    // would show. "/ext/.//b.txt" splits into ".", "" and "b.txt", of which only the last is kept.
    struct Row {
        const char* path;
        const char* host; // relative to the folder
    } rows[] = {
        {"/ext/a.txt", "a.txt"},
        {"/data/corvash_data.csv", "apps_data/corvash/corvash_data.csv"},
        {"/ext/.//b.txt", "b.txt"},
        {"/ext/apps_data/corvash/c.txt", "apps_data/corvash/c.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_TRUE(put(row.path, row.path));
        EXPECT_EQ(read_file(root_ + "/" + row.host), row.path);
    }
}

TEST_F(StorageTest, NoPathLeadsOutOfTheFolder) {
    boot();
    // Resolves to a sibling of the card folder inside the same temporary directory, where an
    // escaped write would show up.
    std::string outside = root_ + "/../outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    std::ofstream(outside + "/secret") << "kept";
    ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/linkdir").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/secret").c_str(), (root_ + "/linkfile").c_str()), 0);
    // A relative target counts from the link's own folder: from card/sub, two steps up and into
    // "outside" is the same sibling.
    ASSERT_EQ(::symlink("../../outside", (root_ + "/sub/up").c_str()), 0);
    ASSERT_EQ(::mkdir((root_ + "/apps_data").c_str(), 0755), 0);
    // Planted before any app named "other" opens a file, where the service would otherwise create
    // that app's folder.
    ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/apps_data/other").c_str()), 0);
    // Covers "..", links as folder and as last component, unknown prefixes and paths that name no
    // file. "/ext" lacks the slash the prefix check wants, "/ext/" leaves no components, and
    // "/data/" leaves only the two of the app's own folder. "/ext/missing/new" fails because
    // folders are created only for the app's own path.
    const char* paths[] = {
        "/ext/../outside/new",
        "/ext/sub/../../outside/new",
        "/data/../../../outside/new",
        "/ext/linkdir/new",
        "/ext/linkfile",
        "/ext/sub/up/new",
        "/ext/sub/up",
        "/int/new",
        "relative/new",
        "/ext",
        "/ext/",
        "/data/",
        "/ext/sub",
        "/ext/missing/new",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(put(path, "escaped"));
    }
    // An app whose name is a link to elsewhere does not get a folder there either.
    sim::set_app_name("other");
    EXPECT_FALSE(put("/data/new", "escaped"));
    EXPECT_FALSE(exists(outside + "/new"));
    EXPECT_EQ(read_file(outside + "/secret"), "kept");
    EXPECT_FALSE(exists(root_ + "/missing"));
}

// What the folder refuses, the app sees as a failed open; the reason goes to the log under the
// service's own tag. A second hard link may name a file outside, so nothing reaches it, not even
// the truncation of a create-always open.
TEST_F(StorageTest, RefusalsAreLoggedWithTheirReason) {
    boot({"--log-level", "warn"});
    std::string outside = root_ + "/../outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    std::ofstream(outside + "/secret") << "kept";
    ASSERT_EQ(::symlink((outside + "/secret").c_str(), (root_ + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/linkdir").c_str()), 0);
    // Gives the file two names, so its link count is 2 although the one in the card folder is a
    // regular file.
    ASSERT_EQ(::link((outside + "/secret").c_str(), (root_ + "/hard").c_str()), 0);
    // Nobody reads this FIFO, so a blocking open for writing would hang the test; the service's
    // O_NONBLOCK makes it fail at once.
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((root_ + "/dir").c_str(), 0755), 0);
    // Expected reasons come from different stages: a link in the middle of a path is quoted by
    // name, a hard link is noticed only after the file has opened, and the last row gets the
    // system's own error text.
    struct Row {
        const char* path;
        FS_OpenMode mode;
        const char* reason;
    } rows[] = {
        {"/ext/link", FSOM_OPEN_APPEND, "a symbolic link"},
        {"/ext/linkdir/new", FSOM_OPEN_ALWAYS, "'linkdir': a symbolic link"},
        {"/ext/hard", FSOM_OPEN_APPEND, "2 hard links"},
        {"/ext/hard", FSOM_CREATE_ALWAYS, "2 hard links"},
        {"/ext/fifo", FSOM_OPEN_APPEND, "a FIFO"},
        {"/ext/dir", FSOM_OPEN_APPEND, "a folder"},
        {"/data/corvash_data.csv", FSOM_OPEN_EXISTING, "No such file or directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        // Counted before each open, so the check below proves that one refusal adds exactly one
        // line.
        size_t logged = control::log_lines().size();
        EXPECT_FALSE(put(row.path, "escaped", row.mode));
        std::vector<std::string> log = control::log_lines();
        ASSERT_EQ(log.size(), logged + 1);
        EXPECT_EQ(log.back(),
                  std::string("[W][storage] cannot open ") + row.path + " (" + row.reason + ")");
    }
    EXPECT_EQ(read_file(outside + "/secret"), "kept");
    // Each row opens once and fails, so the counter must equal the number of rows.
    EXPECT_EQ(sim::storage::stats().failed_opens, std::size(rows));
}

TEST_F(StorageTest, OpenModes) {
    boot();
    // Append creates when absent and adds at the end.
    EXPECT_TRUE(put("/ext/log", "one"));
    EXPECT_TRUE(put("/ext/log", "two"));
    EXPECT_EQ(read_file(root_ + "/log"), "onetwo");
    EXPECT_FALSE(put("/ext/absent", "x", FSOM_OPEN_EXISTING));
    EXPECT_FALSE(exists(root_ + "/absent"));
    // Opening an existing file neither truncates nor appends: two bytes written at offset 0 turn
    // "onetwo" into "ONetwo".
    EXPECT_TRUE(put("/ext/log", "ON", FSOM_OPEN_EXISTING));
    EXPECT_EQ(read_file(root_ + "/log"), "ONetwo");
    EXPECT_FALSE(put("/ext/log", "x", FSOM_CREATE_NEW));
    EXPECT_TRUE(put("/ext/log", "new", FSOM_CREATE_ALWAYS));
    EXPECT_EQ(read_file(root_ + "/log"), "new");
    EXPECT_TRUE(put("/ext/log", "ignored", FSOM_OPEN_EXISTING, FSAM_READ));
    EXPECT_EQ(read_file(root_ + "/log"), "new");
}

// Writes go behind: the host file has each byte once the card's pending writes are out (as
// `expect file` reads it), and not before, with nothing else letting the core go.
TEST_F(StorageTest, EachWriteReachesTheHostFileThroughTheCard) {
    boot();
    File* file = storage_file_alloc(storage_);
    ASSERT_TRUE(storage_file_open(file, "/data/live.csv", FSAM_WRITE, FSOM_OPEN_APPEND));
    std::string path = root_ + "/apps_data/corvash/live.csv";
    std::string expected;
    for (char c : std::string("abc")) {
        EXPECT_EQ(storage_file_write(file, &c, 1), 1u);
        EXPECT_EQ(read_file(path), expected);
        sim::storage::write_pending();
        expected += c;
        EXPECT_EQ(read_file(path), expected);
    }
    EXPECT_TRUE(storage_file_close(file));
    storage_file_free(file);
}

// What the card holds when the run ends reaches the host file, whatever ends it: a halt (as a
// timeout, the watchdog and a failed expectation end a run) or a signal. The run is a child
// process; the folder, named in the environment, is the parent's to read and remove.
void write_held_then_end(const std::string& root, bool by_signal) {
    ASSERT_EQ(control::boot({"--storage", root, "--log-level", "none"}), "");
    auto* storage = static_cast<Storage*>(furi_record_open("storage"));
    File* file = storage_file_alloc(storage);
    if (!storage_file_open(file, "/ext/evidence.csv", FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        std::_Exit(1);
    }
    for (char c : std::string("kept")) {
        storage_file_write(file, &c, 1);
    }
    // Nothing has let the core go: the card still holds the bytes.
    if (read_file(root + "/evidence.csv") != "") {
        std::fprintf(stderr, "the bytes were not held\n");
        std::_Exit(1);
    }
    if (by_signal) {
        std::raise(SIGTERM);
    }
    sim::set_ended_hook(sim::exit_process_with);
    sim::halt("the test ends the run");
}

TEST(StorageEnd, HeldWritesReachTheFolderOnEveryWayOut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body again: it takes the folder the parent made from the environment.
    const char* given = std::getenv("STORAGE_END_TEST_DIR");
    std::string root = given != nullptr ? given : temp_dir();
    ::setenv("STORAGE_END_TEST_DIR", root.c_str(), 1);
    EXPECT_EXIT(write_held_then_end(root, false), ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(read_file(root + "/evidence.csv"), "kept");
    std::remove((root + "/evidence.csv").c_str());
    EXPECT_EXIT(write_held_then_end(root, true), ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_EQ(read_file(root + "/evidence.csv"), "kept");
    ::unsetenv("STORAGE_END_TEST_DIR");
}

TEST_F(StorageTest, AFileWhoseOpenFailedTakesWritesCloseAndFree) {
    boot({"--storage-fail", "open"});
    File* file = storage_file_alloc(storage_);
    // The switch is tested before the host is touched, so not even the app's folder is created.
    // The handle stays -1, which is what makes the later write return 0 and the close return
    // false.
    EXPECT_FALSE(storage_file_open(file, "/data/corvash_data.csv", FSAM_WRITE, FSOM_OPEN_APPEND));
    char byte = 'x';
    EXPECT_EQ(storage_file_write(file, &byte, 1), 0u);
    EXPECT_FALSE(storage_file_close(file));
    storage_file_free(file);
    EXPECT_FALSE(exists(root_ + "/apps_data/corvash/corvash_data.csv"));
    EXPECT_EQ(sim::storage::stats().failed_opens, 1u);
}

TEST_F(StorageTest, WritesFailOnceTheCardIsFull) {
    boot({"--storage-fail", "write-after=5"});
    File* file = storage_file_alloc(storage_);
    ASSERT_TRUE(storage_file_open(file, "/ext/full", FSAM_WRITE, FSOM_OPEN_APPEND));
    EXPECT_EQ(storage_file_write(file, "abc", 3), 3u);
    // Three of the five bytes are used, so only "de" of these four fits; the next write finds no
    // room and returns 0.
    EXPECT_EQ(storage_file_write(file, "defg", 4), 2u); // what still fits
    EXPECT_EQ(storage_file_write(file, "h", 1), 0u);
    storage_file_free(file); // closes it too
    EXPECT_EQ(read_file(root_ + "/full"), "abcde");
}

TEST_F(StorageTest, FaultSwitchesLastOneBoot) {
    boot({"--storage-fail", "open"});
    EXPECT_FALSE(put("/ext/x", "x"));
    // TearDown ends only the last boot, so this one is ended by hand. The second boot passes no
    // fault switch and must not inherit the first one's.
    furi_record_close("storage");
    control::finish();
    boot();
    EXPECT_TRUE(put("/ext/x", "x"));
}

TEST_F(StorageTest, AuditNamesFilesLeftOpenAndObjectsNotFreed) {
    boot();
    // The app closes its record but neither closes nor frees the file, which leaves two audit
    // entries: one from the allocation and one from the open.
    control::start_app("leaky", [](void*) -> int32_t {
        Storage* storage = static_cast<Storage*>(furi_record_open("storage"));
        File* file = storage_file_alloc(storage);
        storage_file_open(file, "/ext/left-open", FSAM_WRITE, FSOM_OPEN_APPEND);
        furi_record_close("storage");
        return 0;
    });
    ASSERT_TRUE(control::wait_app(1000));
    std::vector<std::string> leaks = control::finish();
    // The boot is already finished, so TearDown must not finish it again.
    booted_ = false;
    EXPECT_EQ(leaks, (std::vector<std::string>{"file object: storage file object not freed",
                                               "file: file \"/ext/left-open\" not closed"}));
}

TEST_F(StorageTest, BadOptionsNameTheProblem) {
    // Calls control::boot directly, so booted_ stays false and TearDown does nothing after these
    // failed boots.
    EXPECT_EQ(control::boot({"--storage-fail", "sometimes"}),
              "--storage-fail: must be open or write-after=N (N bytes), not 'sometimes'");
    EXPECT_EQ(control::boot({"--storage-fail", "write-after=x"}),
              "--storage-fail: must be open or write-after=N (N bytes), not 'write-after=x'");
    std::string file = temp_dir() + "/plain";
    std::ofstream(file) << "x";
    // "plain" is a regular file: creating it as a folder gives EEXIST, which is tolerated, and the
    // failure comes one step later at "plain/card". Only the start of the message is compared, as
    // the rest is the path and the system's error text.
    EXPECT_EQ(control::boot({"--storage", file + "/card"}).rfind("cannot create storage folder", 0),
              0u);
}

TEST_F(StorageTest, DefaultFolderIsSdcardInTheWorkingDirectory) {
    std::string dir = temp_dir();
    // The default root is relative, so the working directory is moved to a temporary one before
    // the boot creates it.
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    ASSERT_EQ(control::boot({"--log-level", "none"}), "");
    EXPECT_EQ(sim::storage::root(), "sdcard");
    EXPECT_TRUE(exists(dir + "/sdcard"));
    control::finish();
}

} // namespace
