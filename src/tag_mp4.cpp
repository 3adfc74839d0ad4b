// placeholder, replaced by the MP4 reader
#include "bytes.h"
extern "C" {
int id3_mp4_read(const uint8_t*, size_t, id3_tags*) { return -1; }
}
