/*
 * The storage service (record "storage"): files on the SD card and the app's data folder.
 *
 * Declarations only. Paths are absolute: "/ext/..." is the card, "/data/..." the running app's
 * own data folder.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Storage Storage;
typedef struct File File;

typedef uint8_t FS_AccessMode;
#define FSAM_READ 1u
#define FSAM_WRITE 2u

typedef uint8_t FS_OpenMode;
#define FSOM_OPEN_EXISTING 1u
#define FSOM_OPEN_ALWAYS 2u
#define FSOM_OPEN_APPEND 4u
#define FSOM_CREATE_NEW 8u
#define FSOM_CREATE_ALWAYS 16u

/* Returns a new file object, not yet open. Thread. */
File* storage_file_alloc(Storage* storage);
/* Opens the path. FSOM_OPEN_APPEND creates the file when absent and writes at its end.
 * Returns true when the file is open. Thread. */
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode,
                       FS_OpenMode open_mode);
/* Writes size bytes and waits for the card. Returns the count written, 0 when nothing was
 * (also on a file whose open failed). Thread. */
uint16_t storage_file_write(File* file, const void* buffer, uint16_t size);
/* Closes the file; accepts a file whose open failed. Returns true when it was open. Thread. */
bool storage_file_close(File* file);
/* Destroys the file object (closing it first if needed). Thread. */
void storage_file_free(File* file);

#ifdef __cplusplus
}
#endif
