/*
 * Turns the text of a job file into a Job and maps output numbers to controller signal addresses.
 * parseJobFile splits the text into lines, skips the header while picking the name out of it, and
 * hands the remaining lines to parseInstruction. A line that cannot be read does not fail the
 * load: it is kept as an Unknown instruction with its text.
 */
#include "job.hpp"

#include <cstdlib>
#include <sstream>

namespace sim::robot
{
namespace
{

// Strips one carriage return per line, so files with Windows line ends compare equal to the plain
// keywords. Blank lines at the end are dropped, but one between instructions stays and later
// becomes an Unknown instruction.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

bool startsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// "OT#(n)" at the start of s; the rest after the closing parenthesis in `rest`.
bool parseOutput(const std::string& s, int& n, std::string& rest)
{
    if (!startsWith(s, "OT#("))
        return false;
    const size_t close = s.find(')');
    if (close == std::string::npos)
        return false;
    const std::string digits = s.substr(4, close - 4);
    char* end = nullptr;
    const long v = std::strtol(digits.c_str(), &end, 10);
    // strtol has to consume the whole text between the parentheses, so "12a" and an empty number
    // are both refused.
    if (digits.empty() || *end != '\0' || v < 1 || v > 4096)
        return false;
    n = static_cast<int>(v);
    rest = s.substr(close + 1);
    return true;
}

Instruction parseInstruction(const std::string& line)
{
    Instruction ins;
    ins.text = line;
    ins.op = Instruction::Op::Unknown;
    std::string rest;
    if (line == "NOP")
    {
        ins.op = Instruction::Op::Nop;
    }
    else if (line == "END")
    {
        ins.op = Instruction::Op::End;
    }
    else if (startsWith(line, "DOUT ") && parseOutput(line.substr(5), ins.signal, rest))
    {
        // The signal may already be stored when this test fails; op then stays Unknown, so the
        // number has no meaning by itself.
        if (rest == " ON" || rest == " OFF")
        {
            ins.op = Instruction::Op::Dout;
            ins.on = rest == " ON";
        }
    }
    else if (startsWith(line, "WAIT ") && parseOutput(line.substr(5), ins.signal, rest))
    {
        if (rest == "=ON" || rest == "=OFF")
        {
            ins.op = Instruction::Op::WaitOutput;
            ins.on = rest == "=ON";
        }
    }
    else if (startsWith(line, "TIMER T="))
    {
        const std::string value = line.substr(8);
        char* end = nullptr;
        const double s = std::strtod(value.c_str(), &end);
        // The value must pass both range tests, which also keeps out NaN and infinity that strtod
        // accepts as text.
        if (!value.empty() && *end == '\0' && s >= 0 && s <= 655.35)
        {
            ins.op = Instruction::Op::Timer;
            ins.seconds = s;
        }
    }
    return ins;
}

} // namespace

bool parseJobFile(const std::string& text, Job& job, std::string& error)
{
    const std::vector<std::string> lines = splitLines(text);
    if (lines.empty() || lines[0] != "/JOB")
    {
        error = "the file does not start with /JOB";
        return false;
    }
    Job parsed;
    bool instructions = false;
    for (size_t i = 1; i < lines.size(); ++i)
    {
        const std::string& line = lines[i];
        if (!instructions && startsWith(line, "//NAME "))
        {
            parsed.name = line.substr(7);
            continue;
        }
        // Must come after the //NAME test, because that line starts with a slash too. Once the
        // first instruction is seen, a line with a slash is an instruction like the others and
        // parses as Unknown.
        if (!instructions && startsWith(line, "/"))
            continue; // header lines: positions, date, comment, attributes, groups
        instructions = true;
        parsed.instructions.push_back(parseInstruction(line));
    }
    if (parsed.name.empty() || parsed.name.size() > 32)
    {
        error = "the job has no //NAME line or its name is longer than 32 characters";
        return false;
    }
    parsed.fileText = text;
    // The caller's job is replaced only here, so a failed parse leaves it as it was.
    job = std::move(parsed);
    return true;
}

uint32_t outputSignalAddress(int outputNo)
{
    // OT#(10) gives n = 9, group 1 and bit 1, hence 10010 + 10 + 1 = 10021. The last digit runs
    // from 0 to 7 before the next group of ten begins.
    const int n = outputNo - 1;
    return static_cast<uint32_t>(10010 + 10 * (n / 8) + n % 8);
}

} // namespace sim::robot
