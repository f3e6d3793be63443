// The capture file's three operations. The path is handed to the storage service unchanged; the
// service maps "/data" onto the app's own folder. Failures are logged, never shown, and never
// stop the capture.
#include "capture_file.h"

#include "platform/furi.h"

namespace {

const char* const TAG = "CORVASH";
const char* const CAPTURE_PATH = "/data/corvash_data.csv";
const char* const STORAGE_RECORD = "storage";

} // namespace

extern "C" File* open_file(void) {
    Storage* storage = static_cast<Storage*>(furi_record_open(STORAGE_RECORD));
    File* file = storage_file_alloc(storage);
    if (!storage_file_open(file, CAPTURE_PATH, FSAM_WRITE, FSOM_OPEN_APPEND)) {
        furi_log_print_format(FURI_LOG_LEVEL_ERROR, TAG, "Failed to open file");
    }
    return file;
}

extern "C" int32_t write_to_file(uint8_t byte, File* file) {
    if (storage_file_write(file, &byte, 1) == 0) {
        furi_log_print_format(FURI_LOG_LEVEL_ERROR, TAG, "Failed to write to file");
    }
    return 0;
}

extern "C" int32_t close_file(File* file) {
    storage_file_close(file);
    storage_file_free(file);
    furi_record_close(STORAGE_RECORD);
    return 0;
}
