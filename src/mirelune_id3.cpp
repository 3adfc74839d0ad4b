// placeholder frame, being replaced
#include "bytes.h"
#include <cstdarg>
#include <cstdio>
extern "C" {
static thread_local char g_err[512];
void id3_tags_init(id3_tags* t) { std::memset(t, 0, sizeof *t); }
void id3_tags_free(id3_tags* t) { if (!t) return; std::free(t->title); std::free(t->artist); std::free(t->album); std::free(t->genre); std::free(t->date); std::free(t->track); std::free(t->cover); id3_tags_init(t); }
int id3_tags_set_str(char** f, const char* s) { if (!s) s = ""; char* c = strdup(s); if (!c) return -1; std::free(*f); *f = c; return 0; }
void id3_free_string(char* s) { std::free(s); }
void id3_set_error(const char* fmt, ...) { va_list ap; va_start(ap, fmt); vsnprintf(g_err, sizeof g_err, fmt, ap); va_end(ap); }
int id3_has_error(void) { return g_err[0] != 0; }
void id3_clear_error(void) { g_err[0] = 0; }
const char* id3_last_error(void) { return g_err; }
uint8_t* id3_slurp(const char*, uint64_t* len) { *len = 0; id3_set_error("stub"); return nullptr; }
int id3_detect_fmt(const uint8_t*, uint64_t) { return 0; }
int id3_atomic_write(const char*, const uint8_t*, uint64_t) { id3_set_error("stub"); return -1; }
char* id3_tags_to_json(const id3_tags*) { return nullptr; }
int id3_tags_from_json(id3_tags*, const char*) { return -1; }
char* id3_read(const char*) { return nullptr; }
int id3_extract_cover(const char*, const char*) { return -1; }
int id3_write(const char*, const char*) { return -1; }
int id3_set_cover(const char*, const char*) { return -1; }
int id3_batch(const char*, const char*) { return -1; }
}
