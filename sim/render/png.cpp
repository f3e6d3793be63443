// Writes screenshots through libpng's simplified API as a two-entry palette image, so a
// screenshot stays small at any scale and reads back in any viewer.
#include "sim/render/png.h"

#include "sim/render/colours.h"

#include <png.h>

#include <cstdio>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace sim {
namespace {

std::string failure(const std::string& path, const std::string& reason) {
    return "cannot write screenshot '" + path + "': " + reason;
}

} // namespace

std::string check_png_path(const std::string& path) {
    std::error_code error;
    std::filesystem::path target(path);
    if (path.empty()) {
        return failure(path, "no file name");
    }
    if (std::filesystem::is_directory(target, error)) {
        return failure(path, "it is a folder");
    }
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    if (!std::filesystem::is_directory(folder, error)) {
        return failure(path, "no folder '" + folder.string() + "'");
    }
    if (::access(folder.c_str(), W_OK) != 0) {
        return failure(path, "the folder '" + folder.string() + "' is not writable");
    }
    return "";
}

std::string write_png(const std::string& path, const Bitmap& bitmap, int scale) {
    if (scale < 1 || scale > max_png_scale) {
        return failure(path, "scale " + std::to_string(scale) + " is not between 1 and " +
                                 std::to_string(max_png_scale));
    }
    auto width = static_cast<size_t>(Bitmap::width * scale);
    auto height = static_cast<size_t>(Bitmap::height * scale);

    // One palette index per output pixel: 0 background, 1 ink.
    std::vector<uint8_t> indices(width * height);
    for (size_t y = 0; y < height; ++y) {
        for (size_t x = 0; x < width; ++x) {
            bool ink = bitmap.get(static_cast<int>(x) / scale, static_cast<int>(y) / scale);
            indices[y * width + x] = ink ? 1 : 0;
        }
    }
    const uint8_t palette[] = {screen_background.r, screen_background.g, screen_background.b,
                               screen_ink.r,        screen_ink.g,        screen_ink.b};

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB_COLORMAP;
    image.colormap_entries = 2;

    // Beside the target, so the rename stays on one file system and is atomic.
    std::string temporary = path + ".part";
    if (png_image_write_to_file(&image, temporary.c_str(), 0, indices.data(), 0, palette) == 0) {
        std::string reason = image.message;
        png_image_free(&image);
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return failure(path, reason);
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return failure(path, error.message());
    }
    return "";
}

} // namespace sim
