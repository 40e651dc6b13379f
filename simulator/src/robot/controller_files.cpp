// Controller files that live in controller memory rather than on a drive: jobs ("NAME.JQD") and
// the parameter file "SC.PRM". qvSaveFile copies one to a drive folder, qvLoadFile takes it back.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "cell/parameters.hpp"
#include "robot/robot_cell.hpp"
#include "sim/runtime_hooks.hpp"

namespace sim::robot
{
namespace
{

// Copies jobs and the parameter file between controller memory and a drive folder on the host.
// Both entry points check for an injected failure, build the host path with filePath() and then
// choose by file name. Saving collects the text under the cell lock and writes it afterwards;
// loading reads the file first, then either sets system parameters or installs a job in the
// current cell. generatedParameterFile() and loadParameterFile() share a layout of ten values a
// row, so they must change together.
constexpr int kS1CxGParams = 1500; // parameters per group section of the parameter file
const char* const kParameterFile = "SC.PRM";

std::optional<std::string> driveName(int drive)
{
    switch (drive)
    {
    case 0:
        return std::string("QVSRAM1:0");
    case 1:
        return std::string("QVRAM1:0");
    case 2:
        return std::string("QVUSB0");
    default:
        return std::nullopt;
    }
}

std::optional<std::string> filePath(int drive, const char* folder, const char* fileName)
{
    auto d = driveName(drive);
    if (!d || !fileName || !*fileName)
        return std::nullopt;
    // Builds a controller path with backslashes before hostPath() maps it: drive 0, folder "JOB"
    // and file "A.JQD" give "QVSRAM1:0\JOB\A.JQD". An empty or null folder is left out.
    std::string path = *d + "\\";
    if (folder && *folder)
        path += std::string(folder) + "\\";
    return hostPath(path + fileName);
}

bool writeFile(const std::string& path, const std::string& text)
{
    // Binary mode keeps the "\r\n" line ends as they are, and an existing file is replaced.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::optional<std::string> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool endsWith(const std::string& s, const std::string& suffix)
{
    // The size test comes first, since the subtraction would wrap around for a string shorter than
    // the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int32_t parameter(int kind, int grpNo, int number)
{
    // A parameter nobody set leaves v alone, so it is written to the file as 0.
    int32_t v = 0;
    getSystemParameter(kind, grpNo, number, v);
    return v;
}

std::string valueLines(int kind, int grpNo, int count)
{
    std::string out;
    // Rows are always full, so count should be a multiple of ten; 15 would write 20 values.
    for (int first = 0; first < count; first += 10)
    {
        for (int k = 0; k < 10; ++k)
        {
            if (k)
                out += ",";
            out += std::to_string(parameter(kind, grpNo, first + k));
        }
        out += "\r\n";
    }
    return out;
}

std::vector<std::string> splitCsv(const std::string& line)
{
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(line);
    while (std::getline(in, item, ','))
        out.push_back(item);
    // getline yields no item after a final comma. Adding it makes "1,2," three cells, so the check
    // for ten cells sees the true number.
    if (!line.empty() && line.back() == ',')
        out.push_back("");
    return out;
}

bool parseInt(const std::string& s, int32_t& v)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    const long long x = std::strtoll(s.c_str(), &end, 10);
    // Leftover characters, as in "12x", are refused. Numbers too long for strtoll come back as its
    // limits, which fall outside the 32-bit range and are refused as well.
    if (*end != '\0' || x < INT32_MIN || x > INT32_MAX)
        return false;
    v = static_cast<int32_t>(x);
    return true;
}

// Reads every S1CxG section of a parameter file; nothing changes unless the whole file is sound.
bool loadParameterFile(const std::string& text, int groups)
{
    std::vector<std::tuple<int, int, int32_t>> values; // group number + 1, parameter, value
    std::istringstream in(text);
    std::string line;
    int section = 0; // group number + 1 of the S1CxG section being read, 0 outside one
    int row = 0;
    while (std::getline(in, line))
    {
        // getline removes only the "\n" of a "\r\n" line end.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Any line starting with a slash ends the current section, whether or not it opens a new
        // one.
        if (line.rfind("/", 0) == 0)
        {
            section = 0;
            int g = 0;
            char tail = 0;
            // The trailing %c detects text after the G: "///S1C2G" converts one item and is
            // accepted, "///S1C2Gx" converts two and is not. The rows of a group this cell does
            // not have are skipped.
            if (std::sscanf(line.c_str(), "///S1C%dG%c", &g, &tail) == 1 && g >= 1 && g <= groups)
                section = g, row = 0;
            continue;
        }
        // Rows of other sections, such as S1D and RS, are passed over unchecked, so loading does
        // not restore them.
        if (section == 0)
            continue;
        const auto cells = splitCsv(line);
        if (cells.size() != 10)
            return false;
        for (int k = 0; k < 10; ++k)
        {
            int32_t v = 0;
            if (!parseInt(cells[static_cast<size_t>(k)], v))
                return false;
            // Undoes the layout of valueLines(): cell 4 of row 3 is parameter 34.
            values.emplace_back(section, row * 10 + k, v);
        }
        ++row;
    }
    for (const auto& v : values)
        setSystemParameter(cell::kS1CxG, std::get<0>(v), std::get<1>(v), std::get<2>(v));
    return true;
}

} // namespace

// For two groups this writes 40 rows of S1D, two sections of 150 rows and 4 rows of RS.
std::string generatedParameterFile(int groups)
{
    std::string out = "//SYSTEM PARAMETER\r\n///VERSION 1\r\n///S1D\r\n";
    out += valueLines(cell::kS1D, 0, 400);
    for (int g = 1; g <= groups; ++g)
    {
        out += "///S1C" + std::to_string(g) + "G\r\n";
        out += valueLines(cell::kS1CxG, g, kS1CxGParams);
    }
    out += "///RS\r\n";
    out += valueLines(cell::kROxG, 1, 40);
    out += "//END\r\n";
    return out;
}

} // namespace sim::robot

using sim::robot::RobotCell;

extern "C"
{

    int qvSaveFile(int drive, const char* folder, const char* fileName)
    {
        if (auto code = sim::injectedFailure("qvSaveFile"))
            return *code;
        auto path = sim::robot::filePath(drive, folder, fileName);
        if (!path)
            return -1;
        // filePath() has already refused a null or empty name, so the string can be built from it.
        const std::string name(fileName);
        std::string text;
        {
            // Held while the job pointer is in use; the text is copied out, so the file is written
            // without the lock.
            std::lock_guard<std::mutex> lock(sim::robot::cellMutex());
            RobotCell* c = sim::robot::currentCell();
            if (!c)
                return -1;
            if (sim::robot::endsWith(name, ".JQD"))
            {
                // Drops the four characters of ".JQD" to get the job name.
                const sim::robot::Job* j = c->job(name.substr(0, name.size() - 4));
                if (!j)
                    return QV_ERR_JOB_NOT_FOUND;
                text = j->fileText;
            }
            else if (name == sim::robot::kParameterFile)
            {
                // An override set on the cell replaces the generated text completely.
                text = c->parameterFileOverride ? *c->parameterFileOverride
                                                : sim::robot::generatedParameterFile(c->groupCount());
            }
            else
            {
                return -1;
            }
        }
        return sim::robot::writeFile(*path, text) ? 0 : -1;
    }

    int qvLoadFile(int drive, const char* folder, const char* fileName)
    {
        if (auto code = sim::injectedFailure("qvLoadFile"))
            return *code;
        auto path = sim::robot::filePath(drive, folder, fileName);
        if (!path)
            return -1;
        auto text = sim::robot::readFile(*path);
        if (!text)
            return -1;
        const std::string name(fileName);
        if (name == sim::robot::kParameterFile)
        {
            // Only the group count is needed from the cell, so the lock is released before the
            // file is parsed.
            int groups = 0;
            {
                std::lock_guard<std::mutex> lock(sim::robot::cellMutex());
                RobotCell* c = sim::robot::currentCell();
                if (!c)
                    return -1;
                groups = c->groupCount();
            }
            return sim::robot::loadParameterFile(*text, groups) ? 0 : -1;
        }
        if (!sim::robot::endsWith(name, ".JQD"))
            return -1;
        std::lock_guard<std::mutex> lock(sim::robot::cellMutex());
        RobotCell* c = sim::robot::currentCell();
        if (!c)
            return -1;
        // An empty result from installJob() counts as success.
        return c->installJob(*text, false).empty() ? 0 : -1;
    }

} // extern "C"
