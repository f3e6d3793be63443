// The apps the runner can start, by name. The table is generated at configure time from the
// apps the build registered (cmake/FlipperApp.cmake).
#pragma once

#include <cstdint>

namespace sim {

struct AppEntry {
    const char* name;
    int32_t (*entry)(void*);
    bool listed; // false for the simulator's own test app, which help and messages leave out
};

// Ends with a row whose name is nullptr.
const AppEntry* app_table();

} // namespace sim
