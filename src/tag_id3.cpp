// placeholder, replaced by the ID3v2 reader and writer
#include "bytes.h"
extern "C" {
int id3_mp3_read(const uint8_t*, size_t, id3_tags*) { return -1; }
int id3_mp3_write(const char*, const id3_tags*, int) { return -1; }
}
