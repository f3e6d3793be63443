// Writes screenshots through libpng's simplified API as a two-entry palette image, so a
// screenshot stays small at any scale and reads back in any viewer.
//
// A new file or a regular one is written beside the target under a name made here and renamed
// over it, so it appears whole or not at all; anything else the name leads to (a device, a
// FIFO, a symbolic link) is written in place, never replaced.
#include "sim/render/png.h"

#include "sim/host/input_file.h"
#include "sim/host/output_file.h"
#include "sim/render/colours.h"

#include <png.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <system_error>
#include <vector>

namespace sim {
namespace {

// The shared wording of the write-side failures; success is an empty string throughout.
std::string failure(const std::string& path, const std::string& reason) {
    return "cannot write screenshot '" + path + "': " + reason;
}

} // namespace

// Checks without creating or opening anything, so a later write can still fail. The error_code
// overloads report a failed lookup as false instead of throwing.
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
    // A bare file name has no parent path and means the current folder.
    if (folder.empty()) {
        folder = ".";
    }
    if (!std::filesystem::is_directory(folder, error)) {
        return failure(path, "no folder '" + folder.string() + "'");
    }
    // Write permission on the folder matters because write_png_marked creates its temporary file
    // there and renames it.
    if (::access(folder.c_str(), W_OK) != 0) {
        return failure(path, "the folder '" + folder.string() + "' is not writable");
    }
    return "";
}

// An empty marks bitmap never sets the third colour, so the palette stays at two entries.
std::string write_png(const std::string& path, const Bitmap& bitmap, int scale, uint32_t wait_ms) {
    return write_png_marked(path, bitmap, Bitmap{}, scale, wait_ms);
}

namespace {

// A screenshot's bytes to path. A new or regular file, or any side file, appears whole or not
// at all: written beside the target (a name made here, O_EXCL, so nothing else is overwritten or
// followed) and renamed over it. A device, FIFO or symbolic link named as an output is written
// in place.
std::string store(const std::string& path, const std::string& bytes, uint32_t wait_ms,
                  bool side_file) {
    struct stat st;
    bool replaceable = ::lstat(path.c_str(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode);
    if (!replaceable && !side_file) {
        OutputFile out;
        std::string error = out.open(path, false, wait_ms);
        if (error.empty()) {
            error = out.begin();
        }
        if (error.empty()) {
            error = out.write(bytes);
        }
        std::string closing = out.close();
        if (error.empty()) {
            error = closing;
        }
        // "cannot write 'P': why" names the screenshot as the other failures do.
        return error.empty() ? "" : "cannot write screenshot " + error.substr(13);
    }
    std::string error = replace_file(path, bytes);
    return error.empty() ? "" : failure(path, error.substr(error.find("': ") + 3));
}

std::string encode_and_store(const std::string& path, const Bitmap& bitmap, const Bitmap& marks,
                             int scale, uint32_t wait_ms, bool side_file) {
    std::string encoded;
    if (std::string error = encode_png(bitmap, marks, scale, encoded); !error.empty()) {
        return failure(path, error);
    }
    return store(path, encoded, wait_ms, side_file);
}

} // namespace

std::string encode_png(const Bitmap& bitmap, const Bitmap& marks, int scale, std::string& bytes) {
    if (scale < 1 || scale > max_png_scale) {
        return "scale " + std::to_string(scale) + " is not between 1 and " +
               std::to_string(max_png_scale);
    }
    auto width = static_cast<size_t>(Bitmap::width * scale);
    auto height = static_cast<size_t>(Bitmap::height * scale);

    // One palette index per output pixel: 0 background, 1 ink, 2 marked.
    std::vector<uint8_t> indices(width * height);
    bool marked = false;
    for (size_t y = 0; y < height; ++y) {
        for (size_t x = 0; x < width; ++x) {
            int px = static_cast<int>(x) / scale;
            int py = static_cast<int>(y) / scale;
            uint8_t index = bitmap.get(px, py) ? 1 : 0;
            if (marks.get(px, py)) {
                index = 2;
                marked = true;
            }
            indices[y * width + x] = index;
        }
    }
    const uint8_t palette[] = {screen_background.r,
                               screen_background.g,
                               screen_background.b,
                               screen_ink.r,
                               screen_ink.g,
                               screen_ink.b,
                               0xFF,
                               0x00,
                               0x00};

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB_COLORMAP;
    // A plain screenshot keeps its two-entry palette.
    image.colormap_entries = marked ? 3 : 2;

    png_alloc_size_t size = 0;
    std::vector<uint8_t> encoded;
    if (png_image_write_to_memory(&image, nullptr, &size, 0, indices.data(), 0, palette) != 0) {
        encoded.resize(size);
        png_image_write_to_memory(&image, encoded.data(), &size, 0, indices.data(), 0, palette);
    }
    if (PNG_IMAGE_FAILED(image)) {
        std::string reason = image.message;
        png_image_free(&image);
        return reason;
    }
    png_image_free(&image);
    bytes.assign(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(size));
    return "";
}

std::string write_png_marked(const std::string& path, const Bitmap& bitmap, const Bitmap& marks,
                             int scale, uint32_t wait_ms) {
    return encode_and_store(path, bitmap, marks, scale, wait_ms, false);
}

std::string write_side_png(const std::string& path, const Bitmap& bitmap, const Bitmap& marks,
                           int scale) {
    return encode_and_store(path, bitmap, marks, scale, 0, true);
}

std::string read_png(const std::string& path, Bitmap& bitmap, int& scale) {
    auto failure = [&](const std::string& reason) {
        return "cannot read screenshot '" + path + "': " + reason;
    };
    // Read whole first, so that a FIFO or a device is refused instead of waited on.
    std::string bytes;
    if (std::string error = read_input_file(path, bytes); !error.empty()) {
        return failure(error.substr(error.find("': ") + 3));
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        std::string reason = image.message;
        png_image_free(&image);
        return failure(reason);
    }
    png_uint_32 width = image.width;
    png_uint_32 height = image.height;
    bool whole = width % Bitmap::width == 0 && height % Bitmap::height == 0 &&
                 width / Bitmap::width == height / Bitmap::height && width / Bitmap::width >= 1 &&
                 width / Bitmap::width <= max_png_scale;
    if (!whole) {
        png_image_free(&image);
        return failure(std::to_string(width) + " x " + std::to_string(height) +
                       " is not 128 x 64 at a whole scale from 1 to " +
                       std::to_string(max_png_scale));
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0) {
        std::string reason = image.message;
        png_image_free(&image);
        return failure(reason);
    }
    scale = static_cast<int>(width / Bitmap::width);
    auto distance = [](const uint8_t* p, Rgb c) {
        int dr = p[0] - c.r;
        int dg = p[1] - c.g;
        int db = p[2] - c.b;
        return dr * dr + dg * dg + db * db;
    };
    bitmap = Bitmap{};
    for (int y = 0; y < Bitmap::height; ++y) {
        for (int x = 0; x < Bitmap::width; ++x) {
            size_t offset =
                (static_cast<size_t>(y * scale) * width + static_cast<size_t>(x * scale)) * 3;
            const uint8_t* p = rgb.data() + offset;
            bitmap.set(x, y, distance(p, screen_ink) < distance(p, screen_background));
        }
    }
    return "";
}

} // namespace sim
