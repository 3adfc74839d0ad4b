// The help texts of mirelune-tag: the whole tool's, and each command's.
#ifndef MIRELUNE_CLI_HELP_TEXT_H
#define MIRELUNE_CLI_HELP_TEXT_H

#include <string>
#include <vector>

namespace mirelune_cli {

// "mirelune-tag --help": every command's synopsis and every option.
std::string tool_help();

// "mirelune-tag COMMAND --help" and "mirelune-tag help COMMAND": the
// command's synopsis, what it does, and its options. "" for a name that is
// no command.
std::string command_help(const std::string& command);

// The commands, in the order the help lists them.
std::vector<std::string> command_names();

}  // namespace mirelune_cli

#endif
