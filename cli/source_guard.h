#pragma once
// Saving must not write onto the device being read: a file system mounted from it would take
// the saved files into the very sectors still to be recovered.
#include <string>
#include <vector>

namespace brv::cli {

// True when the save may go on: outDir does not lie on any of the sources (devices or
// images, as given on the command line), or allowSource says to save there anyway (with a
// warning). Otherwise prints why not on stderr and returns false.
bool destinationAllowed(const std::string& outDir, const std::vector<std::string>& sources, bool allowSource);

// Run as root through sudo (SUDO_UID and SUDO_GID set), what is saved is given to that user.
void adoptSudoUser();

// The log goes to stderr when verbose, else to brevindel-cli.log in the state folder (made
// when the first line comes): never to the current folder.
void setUpLog(bool verbose);

} // namespace brv::cli
