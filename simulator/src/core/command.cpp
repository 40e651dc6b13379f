// The runtime half of the control socket's text commands.
#include "core/runtime.hpp"

#include <climits>
#include <cstdint>
#include <sstream>

#include "core/command_words.hpp"

namespace sim
{
namespace
{

using detail::answeredOk;
using detail::bareCommand;
using detail::CommandWords;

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

std::string alarmCommand(CommandWords& words)
{
    words.expect("alarm <no> <subcode> [text]");
    const auto number = static_cast<int>(words.number("the alarm number", 1, 65535));
    const auto subcode = static_cast<uint8_t>(words.number("the subcode", 0, 255));
    raiseAlarm(number, subcode, words.rest());
    return "ok";
}

std::string errorCommand(CommandWords& words)
{
    words.expect("error <no> [subcode]");
    const auto number = static_cast<int>(words.number("the error number", 1, 65535));
    const auto subcode = static_cast<uint8_t>(words.more() ? words.number("the subcode", 0, 255) : 0);
    words.end();
    raiseError(number, subcode);
    return "ok";
}

std::string linkCommand(CommandWords& words)
{
    words.expect("link <1|2> <up|down>");
    const auto port = static_cast<int>(words.number("the port", 1, 2));
    const std::string state = words.word();
    if (state != "up" && state != "down")
        words.refuse();
    words.end();
    setLinkUp(port, state == "up");
    return "ok";
}

std::string signalCommand(CommandWords& words)
{
    words.expect("signal <address> [value]");
    const auto address = static_cast<uint32_t>(words.number("the address", 0, UINT32_MAX));
    if (!signalExists(address))
        throw detail::CommandRefusal{"error: no such signal " + std::to_string(address) +
                                     " (the signals: " + detail::IoImage::addressesText() + ")"};
    if (!words.more())
        return std::to_string(getSignal(address));
    // A register holds 16 bits, every other signal one.
    const long long highest = detail::IoImage::valueFits(address, 0xffff) ? 0xffff : 1;
    const auto value =
        static_cast<uint16_t>(words.number("the value of " + std::to_string(address), 0, highest));
    words.end();
    setSignal(address, value);
    return "ok";
}

// The call name of `fail` or `calls`; `fail` of a call no site can fail would never fire.
std::string callName(CommandWords& words, bool (*taken)(const std::string&),
                     std::string (*refusal)(const std::string&))
{
    const std::string name = words.word();
    if (name.empty())
        words.refuse();
    if (!taken(name))
        throw detail::CommandRefusal{"error: " + refusal(name)};
    return name;
}

std::string failCommand(CommandWords& words)
{
    words.expect("fail <call> [times|always] [code]");
    const std::string name = callName(words, isFailableCall, detail::refusedFailureText);
    long long times = 1;
    const std::string timesWord = words.word();
    if (timesWord == "always")
        times = -1;
    else if (!timesWord.empty() && !detail::wholeNumber(timesWord, 0, INT32_MAX, times))
        words.refuse("times must be always or a whole number from 0 to " + std::to_string(INT32_MAX) +
                     ", got '" + timesWord + "'");
    std::optional<int> code;
    if (words.more())
        code = static_cast<int>(words.number("the code", INT32_MIN, INT32_MAX));
    words.end();
    failCall(name, static_cast<int>(times), code);
    return "ok";
}

std::string callsCommand(CommandWords& words)
{
    words.expect("calls <call>");
    const std::string name = callName(words, isCountedCall, detail::unknownCountText);
    words.end();
    return std::to_string(callCount(name));
}

std::string answer(CommandWords& words)
{
    const std::string& verb = words.verb();
    if (verb == "alarm")
        return alarmCommand(words);
    if (verb == "error")
        return errorCommand(words);
    if (verb == "link")
        return linkCommand(words);
    if (verb == "fail")
        return failCommand(words);
    if (verb == "calls")
        return callsCommand(words);
    if (verb == "signal")
        return signalCommand(words);
    if (verb == "reset-alarms")
        return bareCommand(words, answeredOk(resetAlarms));
    if (verb == "cancel-error")
        return bareCommand(words, answeredOk(cancelError));
    if (verb == "clear-failures")
        return bareCommand(words, answeredOk(clearCallFailures));
    if (verb == "alarms")
        return bareCommand(words, listAlarms);
    if (verb == "heap")
        return bareCommand(words,
                           [] {
                               return std::to_string(heapFreeBytes()) + " of " + std::to_string(heapSize()) +
                                      " bytes free";
                           });
    if (verb == "tick")
        return bareCommand(words, [] { return std::to_string(static_cast<uint32_t>(ticks())); });
    if (verb == "console")
        return bareCommand(words, consoleText);
    if (verb == "help")
        return bareCommand(words, [] { return std::string(kHelp); });
    return "";
}

const char* const kVerbs[] = {"alarm", "error", "reset-alarms",   "cancel-error", "alarms",
                              "link",  "fail",  "clear-failures", "calls",        "signal",
                              "heap",  "tick",  "console",        "help"};

} // namespace

namespace detail
{
bool isRuntimeVerb(const std::string& verb)
{
    for (const char* v : kVerbs)
        if (verb == v)
            return true;
    return false;
}
} // namespace detail

std::string runtimeCommand(const std::string& line)
{
    CommandWords words(line);
    if (!detail::isRuntimeVerb(words.verb()))
        return "";
    return detail::answerOrRefusal([&] { return answer(words); });
}

} // namespace sim
