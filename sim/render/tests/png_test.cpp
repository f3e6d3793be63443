// Tests of screenshots: what is written reads back with libpng at the right size and in the
// screen's colours, and a failed write reports the file and leaves nothing behind.
#include "sim/render/png.h"

#include "sim/render/colours.h"

#include <gtest/gtest.h>
#include <png.h>

#include "tests/support/files.h"

#include <filesystem>
#include <fstream>
#include <vector>

namespace sim {
namespace {

namespace fs = std::filesystem;

// Each test a new folder of its own: a fixed name under the shared temporary folder would be
// another tree's folder when two run the same test at once.
class PngTest : public ::testing::Test {
  protected:
    // Declared before dir because members are built in declaration order and dir is initialised
    // from folder.path().
    test_support::TempDir folder{"png-test"};
    fs::path dir{folder.path()};
};

// Decoded pixels as three bytes each, rows top first with no padding. is() checks no bounds, so
// callers must keep x and y inside width and height.
struct Image {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<uint8_t> rgb;

    bool is(unsigned x, unsigned y, const Rgb& c) const {
        // With width 384, pixel (3, 1) starts at byte (384 + 3) * 3 = 1161.
        const uint8_t* p = &rgb[(y * width + x) * 3];
        return p[0] == c.r && p[1] == c.g && p[2] == c.b;
    }
};

// Decodes with libpng directly, so what the writer produced is judged without the project's own
// reader. A file that cannot be opened or parsed gives an Image of width 0, which the callers'
// width checks then catch.
Image read_png(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Image out;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        ADD_FAILURE() << image.message;
        return out;
    }
    // Must come before PNG_IMAGE_SIZE, which depends on the format: it makes libpng expand the
    // palette to plain RGB.
    image.format = PNG_FORMAT_RGB;
    out.width = image.width;
    out.height = image.height;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) == 0) {
        ADD_FAILURE() << image.message;
    }
    return out;
}

// File names only, in whatever order the directory yields them, so an expected list of more than
// one name would need sorting.
std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        out.push_back(e.path().filename());
    }
    return out;
}

TEST_F(PngTest, RoundTripsAtEachScaleInTheScreenColours) {
    Bitmap b;
    // Two opposite corners catch an offset or a swapped axis at the edges; (5, 7) has clear
    // neighbours to test against.
    b.set(0, 0, true);
    b.set(127, 63, true);
    b.set(5, 7, true);
    for (int scale : {1, 3}) {
        fs::path path = dir / ("shot" + std::to_string(scale) + ".png");
        ASSERT_EQ(write_png(path.string(), b, scale), "");
        Image img = read_png(path);
        ASSERT_EQ(img.width, 128u * unsigned(scale));
        ASSERT_EQ(img.height, 64u * unsigned(scale));
        auto s = unsigned(scale);
        for (unsigned dy = 0; dy < s; ++dy) {
            for (unsigned dx = 0; dx < s; ++dx) {
                // At scale 3 pixel (5, 7) covers x 15 to 17 and y 21 to 23, and the clear pixel
                // (6, 7) starts at x 18.
                EXPECT_TRUE(img.is(0 * s + dx, 0 * s + dy, screen_ink));
                EXPECT_TRUE(img.is(127 * s + dx, 63 * s + dy, screen_ink));
                EXPECT_TRUE(img.is(5 * s + dx, 7 * s + dy, screen_ink));
                EXPECT_TRUE(img.is(6 * s + dx, 7 * s + dy, screen_background));
                EXPECT_TRUE(img.is(5 * s + dx, 8 * s + dy, screen_background));
            }
        }
        EXPECT_TRUE(img.is(64 * s, 32 * s, screen_background));
    }
    EXPECT_TRUE(screen_background.r > 0xC0 && screen_background.b < 0x40); // amber
}

TEST_F(PngTest, ReplacesAnExistingFileWhole) {
    fs::path path = dir / "shot.png";
    std::ofstream(path) << "old contents";
    Bitmap b;
    ASSERT_EQ(write_png(path.string(), b, 2), "");
    EXPECT_EQ(read_png(path).width, 256u);
    // The exact listing also shows that the temporary file written beside the target is gone.
    EXPECT_EQ(entries(dir), std::vector<fs::path>{"shot.png"});
}

TEST_F(PngTest, FailureNamesTheFileAndLeavesNothing) {
    Bitmap b;
    struct Case {
        fs::path path;
        int scale;
    };
    fs::create_directory(dir / "taken.png"); // a directory where the file should go
    // In turn: no parent folder, a folder at the target, and a scale just below and just above the
    // accepted range.
    for (const Case& c : {Case{dir / "missing" / "shot.png", 1}, Case{dir / "taken.png", 1},
                          Case{dir / "shot.png", 0}, Case{dir / "shot.png", max_png_scale + 1}}) {
        std::string error = write_png(c.path.string(), b, c.scale);
        std::string prefix = "cannot write screenshot '" + c.path.string() + "': ";
        EXPECT_EQ(error.substr(0, prefix.size()), prefix) << error;
        EXPECT_GT(error.size(), prefix.size()) << "no reason given";
    }
    EXPECT_EQ(entries(dir), std::vector<fs::path>{"taken.png"});
    EXPECT_TRUE(fs::is_empty(dir / "taken.png"));
}

} // namespace
} // namespace sim
