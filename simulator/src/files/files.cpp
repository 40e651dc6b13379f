// File calls on the drives. Descriptors are the host's; only files opened here may be used.
// qvOpen opens existing regular files only; qvRename refuses to replace an existing file, as the
// controller's file system does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/runtime.hpp"
#include "quelvo.h"

namespace sim::detail
{
namespace
{

// Carries the controller's file calls out on host files beneath the drive folders. A path goes
// through translatePath, which yields a host path or nothing, and then to openHost, which enters
// the new descriptor in rt().descriptors; later calls accept only numbers found in that table, and
// qvClose takes them out again. Remove and rename work on paths alone and act on regular files
// only. The calls ask consume first whether to fail, then check their arguments, and report a
// failure as -1.
int openHost(const std::string& path, int hostFlags)
{
    // translatePath tests only the folders on the way for links, so O_NOFOLLOW has to refuse a
    // link in the last name. The 0644 counts only when O_CREAT makes the file.
    const int fd = ::open(path.c_str(), hostFlags | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        return -1;
    }
    struct stat st;
    // An open can also succeed on a folder or a device; such a descriptor is closed here, before
    // the table ever holds it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        ::close(fd);
        return -1;
    }
    rt().descriptors.add(fd, DescriptorKind::File);
    return fd;
}

// Takes exactly one of the three access modes. A further bit, as in O_RDWR | O_CREAT, falls to the
// default and gives -1, so creation and truncation come in only through `implied`.
int accessFlags(int flags)
{
    switch (flags)
    {
    case O_RDONLY:
        return O_RDONLY;
    case O_WRONLY:
        return O_WRONLY;
    case O_RDWR:
        return O_RDWR;
    default:
        return -1;
    }
}

// The shared path of qvOpen and qvCreate; `implied` adds the host flags the call itself stands for.
int openControllerPath(CallSite& site, const char* path, int flags, int implied)
{
    if (consume(site, -1) || path == nullptr)
    {
        return -1;
    }
    auto host = translatePath(path);
    const int access = accessFlags(flags);
    if (!host || access < 0)
    {
        return -1;
    }
    return openHost(*host, access | implied);
}

// Without `wanted` a descriptor of any kind in the table passes, which lets qvRead and qvWrite
// serve other kinds than files; qvLseek and qvFstat ask for File.
bool isOurs(int fd, std::optional<DescriptorKind> wanted = std::nullopt)
{
    auto kind = rt().descriptors.kind(fd);
    return kind && (!wanted || *kind == *wanted);
}

bool isRegularFile(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace
} // namespace sim::detail

using namespace sim::detail;

extern "C"
{

    int qvOpen(const char* path, int flags, int mode)
    {
        static auto& site = callSite("qvOpen");
        return openControllerPath(site, path, flags, 0);
    }

    int qvCreate(const char* path, int flags)
    {
        static auto& site = callSite("qvCreate");
        return openControllerPath(site, path, flags, O_CREAT | O_TRUNC);
    }

    int qvRead(int fd, void* buffer, int maxBytes)
    {
        static auto& site = callSite("qvRead");
        if (consume(site, -1) || buffer == nullptr || maxBytes < 0 || !isOurs(fd))
        {
            return -1;
        }
        const ssize_t n = ::read(fd, buffer, static_cast<size_t>(maxBytes));
        return n < 0 ? -1 : static_cast<int>(n);
    }

    int qvWrite(int fd, const void* buffer, int bytes)
    {
        static auto& site = callSite("qvWrite");
        if (consume(site, -1) || buffer == nullptr || bytes < 0 || !isOurs(fd))
        {
            return -1;
        }
        const ssize_t n = ::write(fd, buffer, static_cast<size_t>(bytes));
        return n < 0 ? -1 : static_cast<int>(n);
    }

    int qvLseek(int fd, LONG offset, int origin)
    {
        static auto& site = callSite("qvLseek");
        if (consume(site, -1) || !isOurs(fd, DescriptorKind::File) ||
            (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END))
        {
            return -1;
        }
        const off_t position = ::lseek(fd, offset, origin);
        return position < 0 || position > INT_MAX ? -1 : static_cast<int>(position);
    }

    int qvFstat(int fd, QV_FSTAT_RSP_DATA* status)
    {
        static auto& site = callSite("qvFstat");
        struct stat st;
        if (consume(site, -1) || status == nullptr || !isOurs(fd, DescriptorKind::File) ||
            ::fstat(fd, &st) != 0)
        {
            return -1;
        }
        std::memset(status, 0, sizeof *status);
        status->st_dev = static_cast<UINT32>(st.st_dev);
        status->st_ino = static_cast<UINT32>(st.st_ino);
        status->st_mode = static_cast<UINT32>(st.st_mode);
        status->st_nlink = static_cast<UINT32>(st.st_nlink);
        status->st_size = static_cast<INT64>(st.st_size);
        status->accessTime = static_cast<INT32>(st.st_atim.tv_sec);
        status->modifyTime = static_cast<INT32>(st.st_mtim.tv_sec);
        status->changeTime = static_cast<INT32>(st.st_ctim.tv_sec);
        status->st_blksize = 512;
        // Counts 512-byte blocks, rounded up from the size: 513 bytes give (513 + 511) / 512 = 2,
        // and an empty file gives 0.
        status->st_blocks = static_cast<INT32>((st.st_size + 511) / 512);
        return 0;
    }

    int qvClose(int fd)
    {
        static auto& site = callSite("qvClose");
        // The table entry goes before the descriptor is closed: the host may hand the same number
        // out again at once, and removing it later could drop the new owner's entry.
        if (consume(site, -1) || !rt().descriptors.remove(fd))
        {
            return -1;
        }
        return ::close(fd) == 0 ? 0 : -1;
    }

    int qvRemove(const char* path)
    {
        static auto& site = callSite("qvRemove");
        if (consume(site, -1) || path == nullptr)
        {
            return -1;
        }
        auto host = translatePath(path);
        if (!host || !isRegularFile(*host))
        {
            return -1;
        }
        return ::unlink(host->c_str()) == 0 ? 0 : -1;
    }

    int qvRename(const char* oldPath, const char* newPath)
    {
        static auto& site = callSite("qvRename");
        if (consume(site, -1) || oldPath == nullptr || newPath == nullptr)
        {
            return -1;
        }
        std::string oldDrive;
        auto from = translatePath(oldPath, &oldDrive);
        if (!from || !isRegularFile(*from))
        {
            return -1;
        }
        std::optional<std::string> to;
        std::string newDrive = oldDrive;
        if (std::strchr(newPath, '\\') != nullptr)
        {
            to = translatePath(newPath, &newDrive);
        }
        else
        {
            // A bare name: the same folder as the old path.
            const std::string old(oldPath);
            // The old path is kept up to and including its last backslash: "QVUSB0\a\b.txt" with
            // "c.txt" becomes "QVUSB0\a\c.txt". newDrive still equals oldDrive, so the drive test
            // below passes.
            to = translatePath(old.substr(0, old.rfind('\\') + 1) + newPath);
        }
        struct stat st;
        // When lstat succeeds the new name is taken, be it by a file, a folder or a link; ::rename
        // would silently replace a file. Renaming a file to its own name fails here too.
        if (!to || newDrive != oldDrive || ::lstat(to->c_str(), &st) == 0)
        {
            return -1;
        }
        return ::rename(from->c_str(), to->c_str()) == 0 ? 0 : -1;
    }

} // extern "C"
