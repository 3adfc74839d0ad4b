// placeholder, replaced by the command-line tool
#include "mirelune_id3.h"
int main() { return 1; }
