#pragma once
// Where the programs keep their own files (logs, crash files): never the current folder, which
// may be a folder on the very device being recovered.
#include <string>

namespace brv {

// $XDG_STATE_HOME/brevindel, else ~/.local/state/brevindel. A relative XDG_STATE_HOME is
// ignored, as the XDG base directory rules say.
std::string stateFolderPath();

// Creates the folder and its missing parents (mode 0700); true when it exists afterwards as a
// real folder of the effective user that no one else may write to.
bool makePrivateFolder(const std::string& path);

} // namespace brv
