#pragma once
// What to tell a user who may not read a disk. The CLI prints it; the GUI shows it when it
// cannot ask UDisks2 for access either.

namespace brv {

inline constexpr const char* kDeviceAccessAdvice =
    "Your user may not read this device. Either add your user to the \"disk\" group "
    "(sudo usermod -a -G disk $USER, then log out and in again), or run the program with sudo.";

} // namespace brv
