// placeholder, replaced by the FLAC reader and writer
#include "bytes.h"
extern "C" {
int id3_flac_read(const uint8_t*, uint64_t, id3_tags*) { return -1; }
int id3_flac_write(const char*, const id3_tags*, int) { return -1; }
}
