// A disk device over a descriptor someone else opened: only read-only block devices and
// files are taken, and a refused descriptor is closed rather than leaked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/disk_dev.h"
#include "test_tempdir.h"

using namespace brv;
using brvtest::TempDir;
using brvtest::writeFile;

TEST(AdoptedDescriptor, OnlyReadOnlyFilesAndDevicesAreTaken)
{
    TempDir dir;
    const std::string image = dir.file("card.img");
    // The 1024 bytes make two 512-byte sectors, which GetSectorCount must report, and the 'c' fill
    // lets a read sector be checked.
    ASSERT_TRUE(writeFile(image, std::string(1024, 'c')));
    const struct {
        const char* what;
        int flags;
        bool folder;
        bool taken;
    } cases[] = {
        {"read-only file", O_RDONLY, false, true},
        {"read-write file", O_RDWR, false, false},
        {"write-only file", O_WRONLY, false, false},
        {"folder", O_RDONLY | O_DIRECTORY, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder case opens the temp folder itself, with O_DIRECTORY, while every other case
        // opens the image file.
        const int fd = ::open(c.folder ? dir.path().c_str() : image.c_str(), c.flags);
        ASSERT_GE(fd, 0);
        CDiskDev disk(AdoptedDescriptor{fd}, image);
        EXPECT_EQ(disk.IsOpen(), c.taken);
        if (!c.taken) {
            EXPECT_EQ(disk.GetOpenError(), EINVAL);
            // F_GETFD failing with -1 shows the refused descriptor was closed by the constructor,
            // not left open.
            EXPECT_EQ(::fcntl(fd, F_GETFD), -1); // closed
            continue;
        }
        // A taken descriptor must have close-on-exec set.
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(disk.GetSectorCount(), 2u);
        char sector[512];
        ASSERT_TRUE(disk.ReadSectors(sector, 1, 1));
        EXPECT_EQ(sector[0], 'c');
    }
    // A descriptor of -1 is refused with EBADF, unlike the EINVAL given to a descriptor of the
    // wrong kind.
    CDiskDev none(AdoptedDescriptor{-1}, image);
    EXPECT_FALSE(none.IsOpen());
    EXPECT_EQ(none.GetOpenError(), EBADF);
}
