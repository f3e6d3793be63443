// Kept so that code written against the reading helper's old place still builds; the helper
// lives beside the output helper now.
#pragma once

#include "sim/host/input_file.h"
