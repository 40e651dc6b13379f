// The controller console is the process's standard output: while the capture is on, file
// descriptor 1 is a pipe whose reader thread keeps the text and passes it on to the real standard
// output. consoleText() first flushes stdio and sends a marker through the pipe, so the text it
// returns holds everything printed before the call.
#include "core/runtime.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim::detail
{
namespace
{
// Captures standard output through a pipe and lets callers read, clear or wait for the text.
// startCapture() points descriptor 1 at the pipe and starts readerLoop(), which removes sync
// markers, adds the rest to text_ and wakes waiters through changed_. text(), clear() and
// waitFor() call sync() first, which sends a numbered marker and waits until the reader has met
// it. mutex_ guards the text, the marker counters and the capture state.
constexpr char kMarkBegin = '\x1e';
constexpr char kMarkEnd = '\x1f';
const char kMarkTag[] = "sim-console-sync:";

void stopAtExit()
{
    rt().console.stopCapture();
}
} // namespace

void Console::startCapture(bool echo)
{
    std::lock_guard<std::mutex> lock(mutex_);
    echo_ = echo;
    // A second start only changes the echo setting.
    if (capturing_)
    {
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
    {
        return;
    }
    // Text still buffered from before the capture goes to the real output, not into the pipe.
    std::fflush(stdout);
    // The minimum of 3 keeps the copy clear of the standard descriptors 0 to 2.
    savedStdout_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (savedStdout_ < 0 || ::dup2(fds[1], 1) < 0)
    {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    pipeWrite_ = fds[1];
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    capturing_ = true;
    reader_ = std::thread(&Console::readerLoop, this, fds[0]);
    static bool registered = false;
    if (!registered)
    {
        registered = true;
        // Text still in the pipe at exit is thereby read and echoed before the process ends.
        std::atexit(stopAtExit);
    }
}

void Console::stopCapture()
{
    std::thread reader;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!capturing_)
        {
            return;
        }
        // Must precede the dup2 below, so that buffered text still ends up in the capture.
        std::fflush(stdout);
        ::dup2(savedStdout_, 1); // the pipe's last writer is now pipeWrite_
        ::close(pipeWrite_);
        pipeWrite_ = -1;
        capturing_ = false;
        reader.swap(reader_);
    }
    if (reader.joinable())
    {
        // Joined without the lock, since readerLoop() needs mutex_ to finish; holding it here
        // would deadlock.
        reader.join(); // reads to the end of the pipe
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ::close(savedStdout_);
    // The descriptor is given up only after the join, because the reader may echo to it until
    // then.
    savedStdout_ = -1;
}

void Console::readerLoop(int readFd)
{
    // A closed real standard output must not end the process: the echo then fails with EPIPE.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    // Kept across reads, as a marker can be split between two of them.
    std::string marker;
    bool inMarker = false;
    char buffer[4096];
    while (true)
    {
        const ssize_t n = ::read(readFd, buffer, sizeof buffer);
        if (n <= 0)
        {
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            break;
        }
        std::string plain;
        uint64_t seen = 0;
        for (ssize_t i = 0; i < n; ++i)
        {
            const char c = buffer[i];
            if (!inMarker && c == kMarkBegin)
            {
                inMarker = true;
                marker.clear();
            }
            else if (inMarker && c == kMarkEnd)
            {
                inMarker = false;
                if (marker.rfind(kMarkTag, 0) == 0)
                {
                    // The tag's size less its terminator skips to the number: "sim-console-sync:7"
                    // gives 7.
                    seen = std::strtoull(marker.c_str() + sizeof kMarkTag - 1, nullptr, 10);
                }
                else
                {
                    // The program printed these control characters itself, so they are put back
                    // into the text.
                    plain += kMarkBegin + marker + kMarkEnd;
                }
            }
            else if (inMarker)
            {
                marker += c;
            }
            else
            {
                plain += c;
            }
        }
        int echoFd = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Text and marker number change under one lock, so whoever sees its marker also sees
            // all text read before it.
            text_ += plain;
            if (seen > syncSeen_)
            {
                syncSeen_ = seen;
            }
            echoFd = echo_ ? savedStdout_ : -1;
        }
        changed_.notify_all();
        // Written outside the lock, so a slow output does not hold up callers.
        if (echoFd >= 0 && !plain.empty())
        {
            ssize_t ignored = ::write(echoFd, plain.data(), plain.size());
            (void)ignored;
        }
    }
    ::close(readFd);
    std::lock_guard<std::mutex> lock(mutex_);
    // No marker can arrive any more; this releases waiters at once instead of after their
    // time-out.
    syncSeen_ = syncSent_;
    changed_.notify_all();
}

void Console::sync()
{
    std::fflush(stdout);
    uint64_t id = 0;
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!capturing_)
        {
            return;
        }
        id = ++syncSent_;
        fd = pipeWrite_;
    }
    const std::string marker = std::string(1, kMarkBegin) + kMarkTag + std::to_string(id) + kMarkEnd;
    ssize_t ignored = ::write(fd, marker.data(), marker.size()); // atomic: shorter than PIPE_BUF
    (void)ignored;
    std::unique_lock<std::mutex> lock(mutex_);
    // After two seconds the caller goes on with the text that has arrived so far.
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return syncSeen_ >= id; });
}

void Console::append(const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ += text;
    }
    changed_.notify_all();
}

void Console::print(const std::string& text)
{
    bool capturing = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        capturing = capturing_;
    }
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    // During a capture the reader stores the printed line; appending it here as well would double
    // it.
    if (!capturing)
    {
        append(text + "\n");
    }
}

std::string Console::text()
{
    sync();
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

void Console::clear()
{
    sync();
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
}

bool Console::waitFor(const std::string& needle, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true)
    {
        sync();
        std::unique_lock<std::mutex> lock(mutex_);
        if (text_.find(needle) != std::string::npos)
        {
            return true;
        }
        // Waits in slices of at most 20 ms, because text sitting in stdio's buffer notifies nobody
        // until the next sync() flushes it. At the deadline the text is searched one last time.
        if (changed_.wait_until(
                lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
        {
            return text_.find(needle) != std::string::npos;
        }
    }
}

} // namespace sim::detail

namespace sim
{

std::string consoleText()
{
    return detail::rt().console.text();
}

void clearConsole()
{
    detail::rt().console.clear();
}

bool waitForConsole(const std::string& text, std::chrono::milliseconds timeout)
{
    return detail::rt().console.waitFor(text, timeout);
}

void consolePrint(const std::string& text)
{
    detail::rt().console.print(text);
}

} // namespace sim
