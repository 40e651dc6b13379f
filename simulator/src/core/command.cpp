// The runtime half of the control socket's text commands.
#include "core/runtime.hpp"

#include <sstream>

namespace sim
{
namespace
{

// Answers one text line at a time: the first word picks the action, and the same input stream then
// supplies the arguments, here or in a helper. Commands that change something reply "ok", queries
// reply with what they read, and arguments found to be bad give a reply starting with "error:". An
// unknown or missing verb gives an empty string.
const char kHelp[] = "runtime commands: alarm <no> <subcode> [text] | error <no> [subcode] | reset-alarms | "
                     "cancel-error | alarms | link <1|2> <up|down> | fail <call> [times|always] [code] | "
                     "clear-failures | calls <call> | signal <address> [value] | heap | tick | console";

std::string listAlarms()
{
    std::ostringstream out;
    for (const auto& a : activeAlarms())
    {
        // The cast makes the subcode print as a number; a uint8_t streamed directly would come out
        // as a character.
        out << a.number << " " << static_cast<int>(a.subcode) << " " << a.text << "\n";
    }
    if (hasError())
    {
        out << "error " << detail::rt().alarms.error()->number << "\n";
    }
    std::string text = out.str();
    // Each entry ended in a newline, so the last one is cut off to leave no blank line at the end.
    return text.empty() ? "none" : text.substr(0, text.size() - 1);
}

std::string signalCommand(std::istringstream& in)
{
    // Stays -1 when the line ends before an address, so the check below refuses it.
    long long address = -1;
    long long value = -1;
    in >> address;
    if (address < 0 || !signalExists(static_cast<uint32_t>(address)))
    {
        return "error: no such signal";
    }
    // A value makes this a write; without one the signal is read.
    if (in >> value)
    {
        if (value < 0 || value > 0xffff)
        {
            return "error: value out of range";
        }
        setSignal(static_cast<uint32_t>(address), static_cast<uint16_t>(value));
        return "ok";
    }
    return std::to_string(getSignal(static_cast<uint32_t>(address)));
}

std::string failCommand(std::istringstream& in)
{
    std::string name;
    // Kept when the line ends after the name, so "fail x" fails one call.
    std::string times = "1";
    in >> name >> times;
    if (name.empty())
    {
        return "error: fail <call> [times|always] [code]";
    }
    int count = 1;
    try
    {
        // failCall takes a negative count as no limit. With "fail x 2 5", the next two calls of x
        // fail with code 5. stoi throws on a word or an oversized number.
        count = times == "always" ? -1 : std::stoi(times);
    }
    catch (const std::exception&)
    {
        return "error: bad count";
    }
    std::optional<int> code;
    int value = 0;
    if (in >> value)
    {
        code = value;
    }
    failCall(name, count, code);
    return "ok";
}

} // namespace

std::string runtimeCommand(const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "alarm")
    {
        int number = 0;
        int subcode = 0;
        if (!(in >> number >> subcode))
        {
            return "error: alarm <no> <subcode> [text]";
        }
        std::string text;
        // Skips the blanks after the subcode, then takes the rest of the line, inner spaces
        // included.
        std::getline(in >> std::ws, text);
        raiseAlarm(number, static_cast<uint8_t>(subcode), text);
        return "ok";
    }
    if (verb == "error")
    {
        int number = 0;
        int subcode = 0;
        if (!(in >> number))
        {
            return "error: error <no> [subcode]";
        }
        in >> subcode;
        raiseError(number, static_cast<uint8_t>(subcode));
        return "ok";
    }
    if (verb == "reset-alarms")
    {
        resetAlarms();
        return "ok";
    }
    if (verb == "cancel-error")
    {
        cancelError();
        return "ok";
    }
    if (verb == "alarms")
    {
        return listAlarms();
    }
    if (verb == "link")
    {
        int port = 0;
        std::string state;
        in >> port >> state;
        // Missing words leave port at 0 or state empty, so this one test catches them too.
        if ((port != 1 && port != 2) || (state != "up" && state != "down"))
        {
            return "error: link <1|2> <up|down>";
        }
        setLinkUp(port, state == "up");
        return "ok";
    }
    if (verb == "fail")
    {
        return failCommand(in);
    }
    if (verb == "clear-failures")
    {
        clearCallFailures();
        return "ok";
    }
    if (verb == "calls")
    {
        std::string name;
        in >> name;
        return std::to_string(callCount(name));
    }
    if (verb == "signal")
    {
        return signalCommand(in);
    }
    if (verb == "heap")
    {
        return std::to_string(heapFreeBytes()) + " of " + std::to_string(heapSize()) + " bytes free";
    }
    if (verb == "tick")
    {
        // Shows the low 32 bits only: after 4294967295 it starts again at 0, while the runtime's
        // count goes on in 64 bits.
        return std::to_string(static_cast<uint32_t>(ticks()));
    }
    if (verb == "console")
    {
        return consoleText();
    }
    if (verb == "help")
    {
        return kHelp;
    }
    return "";
}

} // namespace sim
