// Reading a control-socket command strictly: a number is the whole word and within its range, a word
// left over is refused, and each refusal is an answer naming what the command expects. A command
// reads all its words before it changes anything, so that a refused command changes nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sim::detail
{

// Thrown by CommandWords on a word the command cannot take; `answer` is the whole reply.
struct CommandRefusal
{
    std::string answer;
};

class CommandWords
{
public:
    explicit CommandWords(const std::string& line);

    const std::string& verb() const { return verb_; }
    // What the command takes ("tool <group-id> <tool>"), the head of every refusal after it.
    void expect(std::string usage) { usage_ = std::move(usage); }

    // The next word; "" when none is left.
    std::string word();
    bool more() const;
    // The text after the words read so far, from its first non-blank character to the end of the line.
    std::string rest();
    // The next word as a whole number from lowest to highest; refused otherwise, `what` naming it.
    long long number(const std::string& what, long long lowest, long long highest);
    // Refuses a word left over.
    void end();

    // "error: <usage>", with ": <why>" when a reason is given.
    [[noreturn]] void refuse(const std::string& why = "") const;
    // The refusal of `word` as the number `what` from lowest to highest.
    [[noreturn]] void refuseNumber(const std::string& what, const std::string& word, long long lowest,
                                   long long highest) const;

private:
    std::string line_;
    size_t next_ = 0;
    std::string verb_;
    std::string usage_;
};

// A command of no words after its verb, answered by `act`.
std::string bareCommand(CommandWords& words, const std::function<std::string()>& act);
// An action answered "ok".
std::function<std::string()> answeredOk(void (*act)());
// The answer `answer` gives, or the refusal it throws.
std::string answerOrRefusal(const std::function<std::string()>& answer);

// A word of a command as a whole decimal number from lowest to highest; false for anything else.
bool wholeNumber(const std::string& word, long long lowest, long long highest, long long& value);
// A list as "a, b, c".
std::string joined(const std::vector<std::string>& items);
// Whether the runtime half of the control socket takes this verb.
bool isRuntimeVerb(const std::string& verb);

} // namespace sim::detail
