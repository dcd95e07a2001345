#pragma once
// One function per sub-command; argv[0] is the command name.

namespace brv::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Stopped by Ctrl-C, as shells report a process ended by SIGINT.
constexpr int kExitInterrupted = 130;

int cmdInfo(int argc, char** argv);
int cmdPartitions(int argc, char** argv);
int cmdTree(int argc, char** argv);
int cmdRecover(int argc, char** argv);
int cmdSearch(int argc, char** argv);
int cmdScan(int argc, char** argv);
int cmdCarve(int argc, char** argv);
int cmdDevices(int argc, char** argv);

} // namespace brv::cli
