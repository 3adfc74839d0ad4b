// placeholder, replaced by the text conversions
#include "bytes.h"
extern "C" {
char* id3_decode_id3_text(uint8_t, const uint8_t*, size_t) { return nullptr; }
char* id3_utf16_to_utf8(const uint8_t*, size_t, int) { return nullptr; }
int id3_utf8_to_latin1(const char*, char**, size_t*) { return -1; }
}
