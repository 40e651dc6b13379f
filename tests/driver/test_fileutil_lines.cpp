// Line-wise reading and writing of controller files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FileUtilityFunctions.h"
#include "state_fixture.hpp"

namespace
{
// Runs the line functions against a real file on the simulated QVRAM1:0 drive. The host-side
// helpers prepare or inspect its bytes directly, so reading is not tested with the driver's own
// writing, nor the reverse.
class FileLines : public state_test::CellTest
{
protected:
    void SetUp() override { startCell(sim::cell::defaultCell()); }

    void writeHostFile(const std::string& name, const std::string& text)
    {
        // Binary mode keeps CR LF and a bare LF exactly as given. The temporary stream closes at
        // the end of the statement, so the text is on disk before the controller side opens the
        // file.
        std::ofstream(sim::driveFolder("QVRAM1:0") + "/" + name, std::ios::binary) << text;
    }
    std::string readHostFile(const std::string& name)
    {
        std::ifstream in(sim::driveFolder("QVRAM1:0") + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<std::string> readAllLines(const std::string& name, int bufferSize)
    {
        std::string path = std::string("QVRAM1:0\\") + name;
        int fd = qvOpen(path.c_str(), 0, 0);
        // EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value.
        EXPECT_GE(fd, 0);
        std::vector<std::string> lines;
        std::vector<char> buffer(bufferSize);
        // The cap of 100 lines ends the loop even if the reader kept returning TRUE at the end of
        // the file.
        while (lines.size() < 100 && FileUtilityFunctions_ReadLine(fd, buffer.data(), bufferSize))
            lines.push_back(buffer.data());
        qvClose(fd);
        return lines;
    }
};

TEST_F(FileLines, ReadsLineByLine)
{
    struct
    {
        const char* name;
        std::string text;
        int bufferSize;
        // With a buffer of 8, a piece holds 7 characters and the terminator, so "0123456789" comes
        // back as "0123456" and "789".
        std::vector<std::string> lines;
    } cases[] = {
        {"twoLines", "first\r\nsecond\r\n", 512, {"first", "second"}},
        {"lastLineWithoutEnd", "first\r\nlast", 512, {"first", "last"}},
        {"blockWithoutCrLf", "no line end at all", 512, {"no line end at all"}},
        {"empty", "", 512, {}},
        {"emptyLines", "\r\n\r\nx\r\n", 512, {"", "", "x"}},
        // A line longer than the buffer comes in pieces; the text stays terminated.
        {"longerThanBuffer", "0123456789\r\nab\r\n", 8, {"0123456", "789", "ab"}},
        // A bare LF is not a line end.
        {"bareLineFeed", "a\nb\r\n", 512, {"a\nb"}},
    };
    for (const auto& c : cases)
    {
        writeHostFile("lines.txt", c.text);
        EXPECT_EQ(readAllLines("lines.txt", c.bufferSize), c.lines) << c.name;
    }
}

TEST_F(FileLines, WritesLinesWithCrLf)
{
    int fd = qvCreate("QVRAM1:0\\out.txt", 1);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(FileUtilityFunctions_WriteLine(fd, "//NAME %s", "INIT_ROS"));
    // An overlong line is cut, yet still counts as written: of 600 characters 509 remain, which
    // with CR LF makes 511 bytes.
    EXPECT_TRUE(FileUtilityFunctions_WriteLine(fd, "%s", std::string(600, 'x').c_str()));
    sim::failCall("qvWrite", 1);
    // The failed write must be reported to the caller, and the comparison below also shows that
    // "lost" left no bytes in the file.
    EXPECT_FALSE(FileUtilityFunctions_WriteLine(fd, "lost"));
    qvClose(fd);
    EXPECT_EQ(readHostFile("out.txt"), "//NAME INIT_ROS\r\n" + std::string(509, 'x') + "\r\n");
}
} // namespace
