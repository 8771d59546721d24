// kximg's commands, each given the arguments after its word.
#ifndef KXIMG_COMMANDS_H
#define KXIMG_COMMANDS_H

#include <span>

namespace kximg {

int cmd_plugins(std::span<char *const> args);
int cmd_convert(std::span<char *const> args);
int cmd_generate(std::span<char *const> args);
int cmd_info(std::span<char *const> args);
int cmd_verify(std::span<char *const> args);

}  // namespace kximg

#endif
