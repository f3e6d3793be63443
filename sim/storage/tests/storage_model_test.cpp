// The storage service against a fake card: no folder, no runner. The failure model decides
// each write's result when the app makes it and the card gets only what was taken; opens carry
// the app whose folder /data is, and a failing card's reason is logged, not the app's to see;
// files left open are closed on the card when the service stops, which flushes it and keeps
// its root for the report. Each test has a device of its own.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/furi.h"
#include "platform/storage.h"
#include "sim/core/device_object.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"
#include "sim/storage/control.h"
#include "sim/storage/storage_folder.h"
#include "sim/storage/storage_service.h"

namespace {

class FakeFolder final : public sim::storage::StorageFolder {
  public:
    int open(const sim::storage::OpenRequest& request, std::string& reason) override {
        requests.push_back(request);
        if (request.path == "/ext/broken") {
            reason = "the fake says no";
            return -1;
        }
        int handle = next++;
        files[handle] = "";
        return handle;
    }
    bool write(int handle, const void* data, size_t size) override {
        bool first = held == 0;
        files[handle].append(static_cast<const char*>(data), size);
        held += size;
        return first;
    }
    void close(int handle) override { closed.push_back(handle); }
    void flush() override {
        ++flushes;
        held = 0;
    }
    std::string root() override { return "fake-card"; }

    std::vector<sim::storage::OpenRequest> requests;
    std::map<int, std::string> files;
    std::vector<int> closed;
    size_t held = 0;
    int flushes = 0;
    int next = 3;
};

class StorageModel : public ::testing::Test {
  protected:
    void start(sim::storage::Faults faults = {}) {
        sim::set_app_name("corvash");
        sim::storage::service_start(faults, &folder);
        storage = sim::storage::service_record();
    }

    // The test's thread leaves this device's core (if it joined it) before the device goes.
    void TearDown() override { sim::sched::leave_core(); }

    sim::Device device;
    sim::DeviceScope scope{device};
    FakeFolder folder;
    Storage* storage = nullptr;
};

TEST_F(StorageModel, WritesPastTheLimitFailWhenMadeAndTheCardGetsWhatWasTaken) {
    sim::storage::Faults faults;
    faults.write_limited = true;
    faults.write_after = 5;
    start(faults);
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, "/data/log.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
    ASSERT_EQ(folder.requests.size(), 1u);
    EXPECT_EQ(folder.requests[0].path, "/data/log.txt");
    EXPECT_EQ(folder.requests[0].app, "corvash");
    EXPECT_TRUE(folder.requests[0].write);
    EXPECT_FALSE(folder.requests[0].read);
    EXPECT_EQ(storage_file_write(file, "abc", 3), 3);
    EXPECT_EQ(storage_file_write(file, "defg", 4), 2);
    EXPECT_EQ(storage_file_write(file, "h", 1), 0);
    EXPECT_EQ(folder.files[3], "abcde");
    EXPECT_EQ(sim::storage::stats().bytes_written, 5u);
    storage_file_free(file);
    EXPECT_EQ(folder.closed, std::vector<int>{3});
    sim::storage::service_stop();
}

TEST_F(StorageModel, FailedOpensAskTheCardOnlyWhenItIsThere) {
    sim::storage::Faults faults;
    faults.fail_open = true;
    start(faults);
    File* file = storage_file_alloc(storage);
    EXPECT_FALSE(storage_file_open(file, "/ext/a", FSAM_READ, FSOM_OPEN_EXISTING));
    EXPECT_TRUE(folder.requests.empty()) << "a missing card was asked to open";
    storage_file_free(file);
    sim::storage::service_stop();

    start();
    file = storage_file_alloc(storage);
    EXPECT_FALSE(storage_file_open(file, "/ext/broken", FSAM_READ, FSOM_OPEN_EXISTING));
    EXPECT_EQ(folder.requests.size(), 1u);
    EXPECT_EQ(sim::storage::stats().failed_opens, 1u);
    storage_file_free(file);
    sim::storage::service_stop();
}

TEST_F(StorageModel, StoppingClosesWhatTheAppLeftOpenFlushesTheCardAndKeepsItsRoot) {
    start();
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, "/ext/left.bin", FSAM_WRITE, FSOM_OPEN_ALWAYS));
    EXPECT_EQ(storage_file_write(file, "x", 1), 1);
    sim::storage::write_pending();
    EXPECT_EQ(folder.flushes, 1);
    EXPECT_EQ(storage_file_write(file, "y", 1), 1);
    sim::storage::service_stop();
    EXPECT_EQ(folder.closed, std::vector<int>{3});
    EXPECT_EQ(folder.held, 0u) << "what the card held was not flushed at the stop";
    EXPECT_EQ(sim::storage::root(), "fake-card");
    // The audit still names what the app left behind.
    std::string leaks;
    for (const std::string& leak : sim::audit_leaks()) {
        leaks += leak + "\n";
    }
    EXPECT_NE(leaks.find("left.bin"), std::string::npos) << leaks;
    sim::audit_clear();
}

} // namespace
