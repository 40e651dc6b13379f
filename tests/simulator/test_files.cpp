// Files on the controller drives, and the rule that a path never leaves its drive's folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "quelvo.h"
#include "runtime_fixture.hpp"

namespace fs = std::filesystem;

namespace
{
// Reads the whole file through the host, bypassing the calls under test. Binary mode keeps "\r\n"
// as written; a file that cannot be opened gives an empty string.
std::string readHost(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
} // namespace

using FileTest = RuntimeTest;

TEST_F(FileTest, DrivesAreFoldersUnderTheStateDirectory)
{
    EXPECT_EQ(sim::driveFolder("QVSRAM1:0"), stateDir_ + "/sram");
    EXPECT_EQ(sim::driveFolder("QVRAM1:0"), stateDir_ + "/dram");
    EXPECT_EQ(sim::driveFolder("QVUSB0"), stateDir_ + "/usb");
    // The folder is there as soon as the runtime has started; the test did not create it.
    EXPECT_TRUE(fs::is_directory(stateDir_ + "/usb"));
    EXPECT_EQ(sim::hostPath("QVSRAM1:0\\velarix2_config.yaml"), stateDir_ + "/sram/velarix2_config.yaml");
    // Translation does not need the target to exist: sub was never created, yet the path maps,
    // with each backslash turned into a slash.
    EXPECT_EQ(sim::hostPath("QVUSB0\\sub\\f.txt"), stateDir_ + "/usb/sub/f.txt");
}

class HostilePath : public FileTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(HostilePath, IsRefusedByEveryFileCall)
{
    // Each path goes to the translation and to every call that takes a path, since a check missing
    // from one of them would be enough to leave the drive.
    const char* path = GetParam();
    // A target outside the drives that a successful escape would reach.
    std::ofstream(stateDir_ + "/secret.txt") << "x";
    EXPECT_FALSE(sim::hostPath(path).has_value()) << path;
    EXPECT_LT(qvCreate(path, O_WRONLY), 0);
    EXPECT_LT(qvOpen(path, O_RDONLY, 0), 0);
    EXPECT_EQ(qvRemove(path), -1);
    // A valid source file makes sure the rename below can fail only because of its new name.
    std::ofstream(stateDir_ + "/sram/ok.txt") << "y";
    if (std::string(path) != "secret.txt") // as a new name, a bare name stays in the folder: allowed
    {
        EXPECT_EQ(qvRename("QVSRAM1:0\\ok.txt", path), -1);
    }
    // Return codes alone are not enough: both files must still be there, which shows that no call
    // removed or moved them before reporting failure.
    EXPECT_TRUE(fs::exists(stateDir_ + "/secret.txt"));
    EXPECT_TRUE(fs::exists(stateDir_ + "/sram/ok.txt"));
}

// The list covers "." and ".." as folder names, doubled and trailing separators, forward slashes,
// host paths, unknown drives and a bare drive name. Drive names are case-sensitive, so "qvsram1:0"
// is refused as well.
INSTANTIATE_TEST_SUITE_P(Drives, HostilePath,
                         ::testing::Values("QVSRAM1:0\\..\\secret.txt", "QVSRAM1:0\\sub\\..\\..\\secret.txt",
                                           "QVSRAM1:0\\.\\ok.txt", "QVSRAM1:0\\..", "QVSRAM1:0\\",
                                           "QVSRAM1:0\\\\secret.txt", "QVSRAM1:0\\../secret.txt",
                                           "QVSRAM1:0\\a/b", "QVSRAM1:0", "/tmp/secret.txt",
                                           "QVSRAM1:0\\C:\\secret.txt", "C:\\secret.txt", "QVHD0\\secret.txt",
                                           "qvsram1:0\\ok.txt", "secret.txt", "..\\secret.txt", ""));

TEST_F(FileTest, AFolderThatIsASymbolicLinkIsRefused)
{
    fs::create_directory(stateDir_ + "/outside");
    // The path contains no ".." and looks harmless as text, so the refusal needs a look at the
    // file system. Following the link would create f.txt outside the drive folder.
    fs::create_directory_symlink(stateDir_ + "/outside", stateDir_ + "/sram/link");
    EXPECT_FALSE(sim::hostPath("QVSRAM1:0\\link\\f.txt").has_value());
    EXPECT_LT(qvCreate("QVSRAM1:0\\link\\f.txt", O_WRONLY), 0);
    EXPECT_FALSE(fs::exists(stateDir_ + "/outside/f.txt"));
}

TEST_F(FileTest, CreateWriteSeekReadAndStat)
{
    const int out = qvCreate("QVRAM1:0\\SC.PRM", O_WRONLY);
    ASSERT_GE(out, 0);
    // 17 bytes: 8 for the first line, 5 for the second and two line ends of 2 each.
    const char text[] = "///S1C1G\r\n1,2,3\r\n";
    EXPECT_EQ(qvWrite(out, text, static_cast<int>(std::strlen(text))), static_cast<int>(std::strlen(text)));
    EXPECT_EQ(qvClose(out), 0);
    EXPECT_EQ(qvClose(out), -1) << "closed already";
    EXPECT_EQ(readHost(stateDir_ + "/dram/SC.PRM"), text);

    const int in = qvOpen("QVRAM1:0\\SC.PRM", O_RDONLY, 0);
    ASSERT_GE(in, 0);
    QV_FSTAT_RSP_DATA st;
    ASSERT_EQ(qvFstat(in, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<INT64>(std::strlen(text)));
    char block[8] = {};
    EXPECT_EQ(qvRead(in, block, 8), 8);
    // After reading 8 bytes, going back 3 gives position 5, and the next 3 bytes are the "C1G"
    // that ends "///S1C1G".
    EXPECT_EQ(qvLseek(in, -3, SEEK_CUR), 5);
    EXPECT_EQ(qvRead(in, block, 3), 3);
    EXPECT_EQ(std::string(block, 3), "C1G");
    EXPECT_EQ(qvLseek(in, 0, SEEK_END), static_cast<int>(std::strlen(text)));
    EXPECT_EQ(qvRead(in, block, 8), 0) << "end of file";
    EXPECT_EQ(qvWrite(in, "x", 1), -1) << "opened for reading";
    // 7 is none of SEEK_SET, SEEK_CUR and SEEK_END.
    EXPECT_EQ(qvLseek(in, 0, 7), -1);
    qvClose(in);

    EXPECT_EQ(qvCreate("QVRAM1:0\\SC.PRM", O_WRONLY) >= 0, true) << "create truncates";
    EXPECT_EQ(fs::file_size(stateDir_ + "/dram/SC.PRM"), 0u);
}

TEST_F(FileTest, OpenNeedsAnExistingRegularFileAndAKnownAccessMode)
{
    EXPECT_LT(qvOpen("QVSRAM1:0\\missing.yaml", O_RDONLY, 0), 0);
    fs::create_directory(stateDir_ + "/sram/folder");
    EXPECT_LT(qvOpen("QVSRAM1:0\\folder", O_RDONLY, 0), 0);
    std::ofstream(stateDir_ + "/sram/f") << "z";
    // The file exists, so these two refusals come from the mode: 3 is no access mode, and 0x200
    // carries a bit beyond the access mode.
    EXPECT_LT(qvOpen("QVSRAM1:0\\f", 3, 0), 0);
    EXPECT_LT(qvOpen("QVSRAM1:0\\f", 0x200, 0), 0);
    // 0 and 1 are normally the standard input and output of the host process. Only descriptors
    // handed out by qvOpen or qvCreate are accepted; otherwise an application could close the test
    // program's own output.
    EXPECT_EQ(qvRead(0, nullptr, 1), -1) << "descriptors the application did not open";
    EXPECT_EQ(qvClose(1), -1);
}

TEST_F(FileTest, RenameStaysOnTheDriveAndNeverReplaces)
{
    std::ofstream(stateDir_ + "/usb/velarix2_config.yaml") << "a";
    std::ofstream(stateDir_ + "/usb/taken") << "b";
    // Unlike POSIX rename, an existing target is an error and is not replaced.
    EXPECT_EQ(qvRename("QVUSB0\\velarix2_config.yaml", "QVUSB0\\taken"), -1);
    EXPECT_EQ(qvRename("QVUSB0\\velarix2_config.yaml", "QVSRAM1:0\\moved.yaml"), -1);
    EXPECT_EQ(qvRename("QVUSB0\\velarix2_config.yaml", "QVUSB0\\velarix2_config.yaml.20260101_120000"), 0);
    EXPECT_TRUE(fs::exists(stateDir_ + "/usb/velarix2_config.yaml.20260101_120000"));
    // A new name without a drive is placed in the folder of the old file, here usb.
    EXPECT_EQ(qvRename("QVUSB0\\velarix2_config.yaml.20260101_120000", "short.yaml"), 0) << "a bare new name";
    EXPECT_TRUE(fs::exists(stateDir_ + "/usb/short.yaml"));
    EXPECT_EQ(qvRename("QVUSB0\\missing", "x"), -1);
}

TEST_F(FileTest, RemoveTakesFilesOnly)
{
    std::ofstream(stateDir_ + "/dram/SC_TEMP.PRM") << "a";
    EXPECT_EQ(qvRemove("QVRAM1:0\\SC_TEMP.PRM"), 0);
    EXPECT_EQ(qvRemove("QVRAM1:0\\SC_TEMP.PRM"), -1);
    fs::create_directory(stateDir_ + "/dram/folder");
    // The folder is empty, so it is refused for being a folder and not for its contents.
    EXPECT_EQ(qvRemove("QVRAM1:0\\folder"), -1);
}

TEST_F(FileTest, ResetClosesOpenFiles)
{
    const int fd = qvCreate("QVSRAM1:0\\f", O_RDWR);
    ASSERT_GE(fd, 0);
    // The descriptor number is still in fd, but the runtime no longer knows it, so the write fails
    // and cannot reach some other file.
    sim::reset();
    EXPECT_EQ(qvWrite(fd, "x", 1), -1);
}

// A plain TEST, because RuntimeTest always supplies a state directory. Without the fixture the
// test has to call reset itself, or the started runtime would carry over into the next test.
TEST(FileWithoutStateDir, FileCallsFail)
{
    sim::RuntimeSettings s;
    s.stateDir.clear();
    sim::start(s);
    EXPECT_LT(qvCreate("QVSRAM1:0\\f", O_WRONLY), 0);
    EXPECT_EQ(sim::driveFolder("QVSRAM1:0"), "");
    sim::reset();
}
