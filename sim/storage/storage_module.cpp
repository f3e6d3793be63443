// The storage service as a runner module and a peripheral of the board: --storage DIR,
// --storage-fail, the service on its host port (the folder), and the record "storage"
// registered for the app.
#include <cstdlib>
#include <string>

#include "sim/core/device_object.h"
#include "sim/device.h"
#include "sim/module.h"
#include "sim/peripheral.h"
#include "sim/storage/host_folder.h"
#include "sim/storage/storage_service.h"

namespace sim {
namespace {

const char* const DEFAULT_ROOT = "sdcard";

struct ModuleState {
    // Options count for the boot they were given for; the next boot starts from the defaults.
    std::string root = DEFAULT_ROOT;
    storage::Faults faults;
    // The card's host port, the same one across the device's boots.
    storage::HostFolder folder{[](const std::string& what) { output_failed(what); }};
};

ModuleState& state() {
    return device_part<ModuleState>();
}

std::string& configured_root() {
    return state().root;
}

storage::Faults& configured_faults() {
    return state().faults;
}

std::string apply_root(const char* value) {
    if (*value == '\0') {
        return "needs a folder";
    }
    configured_root() = value;
    return "";
}

// Each form sets its own fields and clears nothing, so switches add up until start() takes them.
std::string apply_fail(const char* value) {
    std::string text = value;
    storage::Faults& faults = configured_faults();
    if (text == "open") {
        faults.fail_open = true;
        return "";
    }
    const std::string prefix = "write-after=";
    if (text.rfind(prefix, 0) == 0) {
        std::string digits = text.substr(prefix.size());
        // At most 18 digits keeps N below 10^18, which fits uint64_t, so strtoull cannot overflow.
        // An empty count, a sign as in "-1" or trailing text falls through to the error.
        bool ok = !digits.empty() && digits.size() <= 18 &&
                  digits.find_first_not_of("0123456789") == std::string::npos;
        if (ok) {
            faults.write_limited = true;
            faults.write_after = std::strtoull(digits.c_str(), nullptr, 10);
            return "";
        }
    }
    return "must be open or write-after=N (N bytes), not '" + text + "'";
}

const Option options[] = {
    {"--storage", "DIR", "folder that stands for the SD card (default sdcard)", apply_root},
    {"--storage-fail", "open|write-after=N", "make every open fail, or writes after N bytes",
     apply_fail},
};

std::string start(const RunContext&) {
    std::string root = configured_root();
    storage::Faults faults = configured_faults();
    configured_root() = DEFAULT_ROOT;
    configured_faults() = storage::Faults{};
    std::string error = state().folder.open_root(root);
    if (!error.empty()) {
        return error;
    }
    storage::service_start(faults, &state().folder);
    record_register("storage", storage::service_record());
    return "";
}

void stop() {
    record_unregister("storage");
    storage::service_stop();
    state().folder.close_root();
}

} // namespace

extern const Module storage_module = {
    "storage", options, {}, start, stop, nullptr, nullptr,
};

extern const Peripheral storage_peripheral = {"storage", &storage_module, nullptr, {}};

} // namespace sim
