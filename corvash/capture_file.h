// Corvash's capture file: every byte the screen line model accepts, appended to
// "/data/corvash_data.csv" one storage write at a time, with nothing of the app's own added.
//
// open_file and close_file run on the application thread, write_to_file on the worker; the
// application's set-up and tear-down order keeps the three apart, so there is no lock here.
#pragma once

#include <cstdint>

#include "platform/storage.h"

extern "C" {
// Opens the capture file for appending (creating it when absent). Returns the file object
// also when the open failed; that failure is logged once.
File* open_file(void);
// Writes the one byte; a failed write is logged. Returns 0.
int32_t write_to_file(uint8_t byte, File* file);
// Closes and frees the file object and gives back the storage record. Returns 0.
int32_t close_file(File* file);
}
