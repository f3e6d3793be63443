// What `flipsim --version` says: the project's version from CMake and the tree's git describe
// at build time. The definitions are generated into the build tree by cmake/version.cmake.
#pragma once

namespace sim {

const char* project_version(); // "1.0.0"
const char* git_describe();    // "v1.0.0-3-gabc1234-dirty", "" outside a git checkout

} // namespace sim
