// The places the Windows code calls %ProgramData%, %ProgramFiles%\Orvel Audio and the
// namespace of named objects, answered once for every caller. Tests set the variables
// ProgramData, ProgramFiles and ORVEL_LOCK_DIR; on a real machine, where a service has none
// of them and runs from "/", the places come from who runs the program:
//
//   ProgramData   root: /var/lib          a user: $XDG_DATA_HOME, else ~/.local/share
//   ProgramFiles  the folder of the running executable (the install step fills it)
//   lock folder   root: /run/Orvel Audio  a user: $XDG_RUNTIME_DIR/Orvel Audio
//
// ORVEL_ROOT_PREFIX (tests only) is a folder that stands for "/" in every place of that
// mapping, so a whole program can run with a service's environment without touching the
// machine's folders. Any thread may call these; nothing is cached.
#pragma once

#include <string>

namespace platform {

// The folder %ProgramData% stands for: the variable ProgramData when it is set and not
// empty, else the mapping above (made when missing). Empty when neither gives a place (a
// user without a home).
std::string program_data_folder();

// The folder %ProgramFiles%\Orvel Audio stands for, where the suite's programs are:
// ProgramFiles + "/Orvel Audio" when ProgramFiles is set and not empty, else the folder of
// the running executable.
std::string suite_program_folder();

// The folder of the named mutexes and events, made when missing. Only its owner may write
// or even enter it (0700): any user who can open a lock file can hold its lock.
// ORVEL_LOCK_DIR when set (made 0700 when this call creates it); else, when ProgramData is
// set (a test), "<ProgramData>/Orvel Audio/locks"; else the mapping. Apart from
// ORVEL_LOCK_DIR an existing folder of ours is put back to 0700, and one that another user
// owns, or that is no folder, is refused. Empty when no such folder can be had; never /tmp
// or another shared folder.
std::string lock_folder();

}  // namespace platform
