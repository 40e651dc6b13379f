// The real-agent helper's start and wait, with stand-in agents: shell scripts in a temporary folder
// put first in PATH, so that no agent binary is needed.
#include "real_agent.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace
{

// A temporary folder first in PATH for the life of the object.
class FolderOnPath
{
public:
    FolderOnPath()
    {
        char pattern[] = "/tmp/velarix2-fake-agents-XXXXXX";
        const char* made = mkdtemp(pattern);
        dir_ = made != nullptr ? made : "";
        const char* path = std::getenv("PATH");
        old_path_ = path != nullptr ? path : "";
        setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    }
    ~FolderOnPath()
    {
        setenv("PATH", old_path_.c_str(), 1);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    FolderOnPath(const FolderOnPath&) = delete;
    FolderOnPath& operator=(const FolderOnPath&) = delete;

    bool made() const { return !dir_.empty(); }

    void addScript(const std::string& name, const std::string& body) const
    {
        std::string file = dir_ + "/" + name;
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        chmod(file.c_str(), 0755);
    }

private:
    std::string dir_;
    std::string old_path_;
};

struct EndCase
{
    const char* script; // nullptr: no such program on PATH
    const char* expected;
};

} // namespace

// An agent named without a slash is found in PATH, and one that ends or never starts fails the wait
// at once (the wait for an answer would take five seconds), saying how.
TEST(RealAgentProcess, AnAgentOnPathThatEndsFailsTheWaitAtOnceSayingHow)
{
    const EndCase cases[] = {
        {"exit 3", "the agent exited with status 3 before it answered GET_INFO"},
        {"kill -KILL $$", "the agent was killed by signal 9 (Killed) before it answered GET_INFO"},
        {nullptr,
         "cannot run the agent \"velarix2-fake-agent\" (looked up in PATH): No such file or directory"},
    };
    for (const EndCase& c : cases)
    {
        SCOPED_TRACE(c.script != nullptr ? c.script : "no such program");
        FolderOnPath folder;
        ASSERT_TRUE(folder.made()) << "cannot make a temporary folder in /tmp";
        if (c.script != nullptr)
            folder.addScript("velarix2-fake-agent", c.script);
        real_agent::Process agent("velarix2-fake-agent");
        auto start = std::chrono::steady_clock::now();
        ::testing::AssertionResult up = agent.waitUntilUp();
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(up);
        EXPECT_EQ(up.message(), std::string(c.expected));
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 2000)
            << "ms waited for an agent that had ended";
    }
}
