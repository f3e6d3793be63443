/* A file write whose buffer starts in guest memory and runs far past its end. */
#include "platform/platform.h"

int32_t hostile_app(void* p) {
    (void)p;
    Storage* storage = furi_record_open("storage");
    File* file = storage_file_alloc(storage);
    if (storage_file_open(file, "/data/leak.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        storage_file_write(file, (const void*)0x20720ff0u, 60000);
    }
    return 0;
}
