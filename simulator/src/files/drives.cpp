// Drives are folders under the state directory: "QVSRAM1:0" in sram/, "QVRAM1:0" in dram/,
// "QVUSB0" in usb/. A controller path is the drive, a backslash and names separated by
// backslashes; it is refused when a name is empty, "." or "..", holds a forward slash or a colon,
// or when a folder on the way is a symbolic link, so no path leaves its drive's folder.
#include "core/runtime.hpp"

#include <sys/stat.h>

#include <filesystem>

namespace sim::detail
{
namespace
{
struct Drive
{
    const char* name;
    const char* folder;
};
constexpr Drive kDrives[] = {{"QVSRAM1:0", "sram"}, {"QVRAM1:0", "dram"}, {"QVUSB0", "usb"}};
constexpr size_t kMaxPath = 1024;

bool nameAllowed(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
    {
        return false;
    }
    for (unsigned char c : name)
    {
        if (c == '/' || c == ':' || c < 0x20)
        {
            return false;
        }
    }
    return true;
}

bool isSymlink(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
} // namespace

void createDriveFolders(const std::string& stateDir)
{
    for (const auto& d : kDrives)
    {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(stateDir) / d.folder, ec);
    }
}

std::optional<std::string> translatePath(const std::string& controllerPath, std::string* driveName)
{
    const std::string& stateDir = rt().settings.stateDir;
    const size_t split = controllerPath.find('\\');
    if (stateDir.empty() || controllerPath.size() > kMaxPath || split == std::string::npos)
    {
        return std::nullopt;
    }
    const std::string drive = controllerPath.substr(0, split);
    const Drive* found = nullptr;
    for (const auto& d : kDrives)
    {
        found = drive == d.name ? &d : found;
    }
    if (found == nullptr)
    {
        return std::nullopt;
    }
    std::string host = stateDir + "/" + found->folder;
    size_t begin = split + 1;
    while (true)
    {
        const size_t end = controllerPath.find('\\', begin);
        const std::string name = controllerPath.substr(begin, end == std::string::npos ? end : end - begin);
        if (!nameAllowed(name))
        {
            return std::nullopt;
        }
        host += "/" + name;
        if (end == std::string::npos)
        {
            break;
        }
        if (isSymlink(host))
        {
            return std::nullopt;
        }
        begin = end + 1;
    }
    if (driveName != nullptr)
    {
        *driveName = drive;
    }
    return host;
}

} // namespace sim::detail

namespace sim
{

std::string driveFolder(const std::string& drive)
{
    const std::string& stateDir = detail::rt().settings.stateDir;
    for (const auto& d : detail::kDrives)
    {
        if (drive == d.name && !stateDir.empty())
        {
            return stateDir + "/" + d.folder;
        }
    }
    return {};
}

std::optional<std::string> hostPath(const std::string& controllerPath)
{
    return detail::translatePath(controllerPath);
}

} // namespace sim
