// The front end's screen sink: it keeps the newest frame however the frames arrive, and asks
// for a paint once after each.
#include "sim/render/terminal_screen.h"

#include <gtest/gtest.h>

namespace {

sim::Bitmap with_pixel(int x) {
    sim::Bitmap bitmap;
    bitmap.set(x, 0, true);
    return bitmap;
}

TEST(TerminalScreen, KeepsTheNewestFrameAndAsksForOnePaintAfterEach) {
    sim::TerminalScreen screen;
    EXPECT_TRUE(screen.take_dirty()) << "the first paint comes before any frame";
    EXPECT_FALSE(screen.take_dirty());
    EXPECT_FALSE(screen.pixels().get(0, 0));
    screen.frame(2, with_pixel(2));
    EXPECT_TRUE(screen.take_dirty());
    EXPECT_FALSE(screen.take_dirty());
    // An older frame (the one handed over as the sink was lent) does not replace a newer one.
    screen.frame(1, with_pixel(1));
    EXPECT_TRUE(screen.pixels().get(2, 0));
    EXPECT_FALSE(screen.pixels().get(1, 0));
    screen.frame(3, with_pixel(3));
    EXPECT_TRUE(screen.pixels().get(3, 0));
    screen.touch();
    EXPECT_TRUE(screen.take_dirty());
}

} // namespace
