// Bad usage in mirelune-tag: thrown wherever the arguments are found
// wanting, printed by main with a hint at the help, exit status 2.
#ifndef MIRELUNE_CLI_USAGE_ERROR_H
#define MIRELUNE_CLI_USAGE_ERROR_H

#include <string>

namespace mirelune_cli {

struct usage_error {
  std::string what;
};

}  // namespace mirelune_cli

#endif
