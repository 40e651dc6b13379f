// The strict reading of control-socket command words.
#include "core/command_words.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace sim::detail
{
namespace
{
bool blank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
} // namespace

CommandWords::CommandWords(const std::string& line) : line_(line)
{
    verb_ = word();
}

std::string CommandWords::word()
{
    while (next_ < line_.size() && blank(line_[next_]))
        ++next_;
    const size_t start = next_;
    while (next_ < line_.size() && !blank(line_[next_]))
        ++next_;
    return line_.substr(start, next_ - start);
}

bool CommandWords::more() const
{
    for (size_t i = next_; i < line_.size(); ++i)
        if (!blank(line_[i]))
            return true;
    return false;
}

std::string CommandWords::rest()
{
    while (next_ < line_.size() && blank(line_[next_]))
        ++next_;
    std::string text = line_.substr(next_);
    next_ = line_.size();
    return text;
}

long long CommandWords::number(const std::string& what, long long lowest, long long highest)
{
    const std::string w = word();
    long long value = 0;
    if (!wholeNumber(w, lowest, highest, value))
        refuseNumber(what, w, lowest, highest);
    return value;
}

void CommandWords::refuseNumber(const std::string& what, const std::string& word, long long lowest,
                                long long highest) const
{
    refuse(what + " must be a whole number from " + std::to_string(lowest) + " to " +
           std::to_string(highest) + ", got " + (word.empty() ? "nothing" : "'" + word + "'"));
}

void CommandWords::end()
{
    if (more())
        refuse("unexpected '" + word() + "'");
}

void CommandWords::refuse(const std::string& why) const
{
    throw CommandRefusal{"error: " + usage_ + (why.empty() ? "" : ": " + why)};
}

std::string bareCommand(CommandWords& words, const std::function<std::string()>& act)
{
    words.expect(words.verb() + " takes no words");
    words.end();
    return act();
}

std::function<std::string()> answeredOk(void (*act)())
{
    return [act]
    {
        act();
        return std::string("ok");
    };
}

std::string answerOrRefusal(const std::function<std::string()>& answer)
{
    try
    {
        return answer();
    }
    catch (const CommandRefusal& refusal)
    {
        return refusal.answer;
    }
}

bool wholeNumber(const std::string& word, long long lowest, long long highest, long long& value)
{
    if (word.empty() || blank(word[0]))
        return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(word.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || v < lowest || v > highest)
        return false;
    value = v;
    return true;
}

std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

} // namespace sim::detail
