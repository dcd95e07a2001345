#pragma once
// The containers read through Debian's libyal libraries (libewf, libvhdi, libvmdk, libqcow).
// A build without one of them still tells its files apart and says it cannot read them.
#include <memory>
#include <string>

#include "storage/containers/container_device.h"

namespace brv {

std::unique_ptr<IContainerDevice> OpenEwf(const std::string& path, std::string& error);
// VHD and VHDX both.
std::unique_ptr<IContainerDevice> OpenVhdi(const std::string& path, std::string& error);
std::unique_ptr<IContainerDevice> OpenVmdk(const std::string& path, std::string& error);
std::unique_ptr<IContainerDevice> OpenQcow(const std::string& path, std::string& error);

} // namespace brv
