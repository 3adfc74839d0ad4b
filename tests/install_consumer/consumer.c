/* A C program built against an installed mirelune-id3 through pkg-config:
 * it tags the MP3 file named on its command line and prints what reading
 * it back gives. Compiled as strict C99, so the header is checked as C. */
#include <mirelune_id3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE.mp3\n", argv[0]);
    return 2;
  }
  if (id3_write(argv[1], "{\"title\":\"Installed\",\"artist\":\"C consumer\"}") != 0) {
    fprintf(stderr, "write failed: %s\n", id3_last_error());
    return 1;
  }
  char* json = id3_read(argv[1]);
  if (!json) {
    fprintf(stderr, "read failed: %s\n", id3_last_error());
    return 1;
  }
  puts(json);
  int ok = strstr(json, "\"title\":\"Installed\"") != NULL &&
           strstr(json, "\"format\":\"mp3\"") != NULL;
  id3_free_string(json);
  /* The same bytes in memory give the same document as the path. */
  uint64_t len = 0;
  uint8_t* bytes = id3_slurp(argv[1], &len);
  char* by_path = id3_read_all(argv[1]);
  char* by_mem = bytes ? id3_read_all_mem(bytes, (size_t)len) : NULL;
  ok = ok && by_path && by_mem && strcmp(by_path, by_mem) == 0;
  id3_free_string(by_path);
  id3_free_string(by_mem);
  free(bytes);
  return ok ? 0 : 1;
}
