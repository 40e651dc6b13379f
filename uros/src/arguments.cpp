// Command-line ROS arguments ("--ros-args ... --") and remap rules, accepted and rejected with the
// grammar of the ROS 2 client library, and their application to node, namespace, topic and service
// names.
#include <cstring>
#include <initializer_list>
#include <strings.h>
#include <utility>

#include <rcutils/strdup.h>
#include <rcutils/types/string_map.h>

#include "arguments_internal.hpp"
#include "rcl/error_handling.h"
#include "rcl/expand_topic_name.h"
#include "rmw/validate_full_topic_name.h"

namespace
{

// The kinds of lexeme analyze() can report. None marks text that starts no valid lexeme but still
// has a nonzero length, so accept() moves on; Eof has length zero, so accept() stays put.
enum class Lexeme
{
    None,
    Eof,
    TildeSlash,
    UrlService,
    UrlTopic,
    Colon,
    Node,
    Ns,
    Separator,
    Backref,
    Token,
    ForwardSlash,
    WildOne,
    WildMulti,
    Dot,
};

// Comparing ASCII ranges keeps the result independent of the locale, and a negative char is simply
// not a letter.
bool isAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAlnum(char c)
{
    return isAlpha(c) || (c >= '0' && c <= '9');
}

// A name token: (([a-zA-Z](_)?)|_)([0-9a-zA-Z](_)?)* ; it ends before a second '_' in a row.
size_t tokenLength(const char* s)
{
    size_t i = 0;
    // Remembers whether the last accepted character was '_'. So "a_b" gives 3, "a__b" stops at 2
    // and "_" alone gives 1.
    bool after_underscore = false;
    if (s[0] == '_')
    {
        after_underscore = true;
        i = 1;
    }
    else if (isAlpha(s[0]))
    {
        i = 1;
    }
    else
    {
        // Zero tells analyze() that no token starts here, for example at a digit.
        return 0;
    }
    while (s[i])
    {
        if (isAlnum(s[i]))
        {
            after_underscore = false;
        }
        else if (s[i] == '_' && !after_underscore)
        {
            after_underscore = true;
        }
        else
        {
            break;
        }
        ++i;
    }
    return i;
}

// strncmp stops at the terminator of s, so text shorter than the prefix is a mismatch and is not
// read past its end.
bool startsWith(const char* s, const char* prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Classifies the text at s and reports how many characters the lexeme spans, without consuming
// anything. The whole Lexer rests on it, so looking ahead and moving forward agree on where a
// lexeme ends.
Lexeme analyze(const char* s, size_t* length)
{
    *length = 1;
    switch (s[0])
    {
    case '\0':
        *length = 0;
        return Lexeme::Eof;
    case '/':
        return Lexeme::ForwardSlash;
    case '.':
        return Lexeme::Dot;
    // The length covers the escaped character too, but is 1 when the string ends after the
    // backslash, so accept() cannot step over the terminator. "\1" to "\9" are backreferences;
    // "\0" is None.
    case '\\':
        *length = s[1] ? 2 : 1;
        return (s[1] >= '1' && s[1] <= '9') ? Lexeme::Backref : Lexeme::None;
    // Only "~/" is a lexeme; a lone "~" or "~x" is None. The length is limited at the end of the
    // string as for the backslash.
    case '~':
        *length = s[1] ? 2 : 1;
        return s[1] == '/' ? Lexeme::TildeSlash : Lexeme::None;
    case '*':
        if (s[1] == '*')
        {
            *length = 2;
            return Lexeme::WildMulti;
        }
        return Lexeme::WildOne;
    // ":=" is tested before the lone colon, otherwise "a:=b" would look like a node prefix "a:"
    // followed by "=b".
    case ':':
        if (s[1] == '=')
        {
            *length = 2;
            return Lexeme::Separator;
        }
        return Lexeme::Colon;
    default:
        break;
    }
    // This must precede the token scan, which would accept the first '_' as a one-character token.
    // Only the prefix is compared: "__nsx" gives Ns with "x" left over, and the rule parser then
    // fails because ":=" does not follow.
    if (s[0] == '_' && s[1] == '_')
    {
        if (startsWith(s, "__ns"))
        {
            *length = 4;
            return Lexeme::Ns;
        }
        if (startsWith(s, "__node") || startsWith(s, "__name"))
        {
            *length = 6;
            return Lexeme::Node;
        }
        return Lexeme::None;
    }
    // The schemes are tried before the token scan, which would otherwise read "rostopic" as an
    // ordinary name. A name such as "rostopic/x" does not match the scheme and still becomes a
    // token.
    if (startsWith(s, "rostopic://"))
    {
        *length = 11;
        return Lexeme::UrlTopic;
    }
    if (startsWith(s, "rosservice://"))
    {
        *length = 13;
        return Lexeme::UrlService;
    }
    size_t n = tokenLength(s);
    if (n == 0)
    {
        return Lexeme::None;
    }
    *length = n;
    return Lexeme::Token;
}

// A cursor over a terminated string that it does not own, so the text must outlive it. Nothing is
// cached: each look or move runs analyze() again at the current position.
class Lexer
{
public:
    explicit Lexer(const char* text) : text_(text) {}

    Lexeme peek() const
    {
        size_t n = 0;
        return analyze(text_, &n);
    }

    // Looks one lexeme beyond the next without moving. The parsers need this to tell
    // "node:topic:=x" from "topic:=x", since both begin with a token.
    Lexeme peek2() const
    {
        size_t n = 0;
        if (analyze(text_, &n) == Lexeme::Eof)
        {
            return Lexeme::Eof;
        }
        return analyze(text_ + n, &n);
    }

    // At the end of the text the length is zero, so repeated calls stay on the terminator.
    void accept()
    {
        size_t n = 0;
        analyze(text_, &n);
        text_ += n;
    }

    // Consumes the next lexeme when it is `expected`; reports its text through the out-arguments.
    bool expect(Lexeme expected, const char** start = nullptr, size_t* length = nullptr)
    {
        size_t n = 0;
        // On a mismatch the cursor and the out-arguments stay untouched, so the caller can test
        // for another lexeme at the same place.
        if (analyze(text_, &n) != expected)
        {
            return false;
        }
        if (start)
        {
            *start = text_;
        }
        if (length)
        {
            *length = n;
        }
        text_ += n;
        return true;
    }

    // Parsers read this before and after a run of lexemes and hand both pointers to copyText() to
    // cut out the text between them.
    const char* position() const { return text_; }

private:
    const char* text_;
};

// Reasons a rule is refused; all of them make the argument parser fail.
constexpr rcl_ret_t kInvalid = RCL_RET_INVALID_REMAP_RULE;

// Copies the half-open range [start, end) into a new terminated string. The rule that receives it
// owns it and must release it with the same allocator.
rcl_ret_t copyText(const char* start, const char* end, rcl_allocator_t allocator, char** out)
{
    *out = rcutils_strndup(start, static_cast<size_t>(end - start), allocator);
    return *out ? RCL_RET_OK : RCL_RET_BAD_ALLOC;
}

// A match side: ["~/" | "/"] token ("/" token)* up to ":=". Wildcards are refused as in rcl.
rcl_ret_t parseMatch(Lexer& lexer, rcl_remap_impl_s* rule)
{
    Lexeme first = lexer.peek();
    if (first == Lexeme::UrlService)
    {
        rule->type = REMAP_SERVICE;
        lexer.accept();
    }
    else if (first == Lexeme::UrlTopic)
    {
        rule->type = REMAP_TOPIC;
        lexer.accept();
    }
    else
    {
        // Without a scheme both bits are set, so the rule is found by topic lookups and by service
        // lookups.
        rule->type = REMAP_TOPIC | REMAP_SERVICE;
    }
    // Taken before "~/" or "/" is consumed, so the prefix stays in the match text. firstMatch()
    // needs it there to expand the name properly.
    const char* start = lexer.position();
    Lexeme next = lexer.peek();
    if (next == Lexeme::TildeSlash || next == Lexeme::ForwardSlash)
    {
        lexer.accept();
    }
    // Each round takes one token and then needs ":=" or a slash. "a/b:=c" stops in front of ":=",
    // which is left for parseRule(); "a/:=c" fails because ":=" is not a token.
    while (true)
    {
        Lexeme token = lexer.peek();
        if (token != Lexeme::Token)
        {
            // The two codes matter only to whoever reads the result directly; addRemapRule() turns
            // either one into false.
            return (token == Lexeme::WildOne || token == Lexeme::WildMulti) ? RCL_RET_ERROR : kInvalid;
        }
        lexer.accept();
        if (lexer.peek() == Lexeme::Separator)
        {
            break;
        }
        if (!lexer.expect(Lexeme::ForwardSlash))
        {
            return kInvalid;
        }
    }
    return copyText(start, lexer.position(), rule->allocator, &rule->match);
}

// A replacement side: ["~/" | "/"] token ("/" token)* up to the end. Backreferences are refused.
rcl_ret_t parseReplacement(Lexer& lexer, rcl_remap_impl_s* rule)
{
    const char* start = lexer.position();
    Lexeme next = lexer.peek();
    if (next == Lexeme::TildeSlash || next == Lexeme::ForwardSlash)
    {
        lexer.accept();
    }
    while (true)
    {
        Lexeme token = lexer.peek();
        if (token == Lexeme::Backref)
        {
            return RCL_RET_ERROR;
        }
        if (token != Lexeme::Token)
        {
            return kInvalid;
        }
        lexer.accept();
        // The end is accepted only straight after a token, so both an empty replacement ("a:=")
        // and a trailing slash ("a:=b/") are refused.
        if (lexer.peek() == Lexeme::Eof)
        {
            break;
        }
        if (!lexer.expect(Lexeme::ForwardSlash))
        {
            return kInvalid;
        }
    }
    return copyText(start, lexer.position(), rule->allocator, &rule->replacement);
}

// Handles "__ns:=/a/b". The leading slash is required and kept, so "__ns:=a" is refused while
// "__ns:=/" is accepted and yields "/".
rcl_ret_t parseNamespaceReplacement(Lexer& lexer, rcl_remap_impl_s* rule)
{
    lexer.accept(); // __ns
    if (!lexer.expect(Lexeme::Separator))
    {
        return kInvalid;
    }
    const char* start = lexer.position();
    if (!lexer.expect(Lexeme::ForwardSlash))
    {
        return kInvalid;
    }
    // tokens and slashes; a trailing slash is allowed
    while (lexer.expect(Lexeme::Token) && lexer.expect(Lexeme::ForwardSlash))
    {
    }
    // The loop ends at the first lexeme that breaks the alternation of token and slash. For
    // "/a//b" that is the second slash of the pair, so the rule fails here.
    if (lexer.peek() != Lexeme::Eof)
    {
        return kInvalid;
    }
    rule->type = REMAP_NAMESPACE;
    return copyText(start, lexer.position(), rule->allocator, &rule->replacement);
}

// Takes exactly one token. In "__node:=a/b" the name "a" is copied first; parseRule() then refuses
// the leftover "/b", and parseRemapRule() frees the copy.
rcl_ret_t parseNodeNameReplacement(Lexer& lexer, rcl_remap_impl_s* rule)
{
    lexer.accept(); // __node or __name
    if (!lexer.expect(Lexeme::Separator))
    {
        return kInvalid;
    }
    const char* name = nullptr;
    size_t length = 0;
    if (!lexer.expect(Lexeme::Token, &name, &length))
    {
        return kInvalid;
    }
    rule->type = REMAP_NODENAME;
    return copyText(name, name + length, rule->allocator, &rule->replacement);
}

// Reads an optional node prefix and then one of three rule forms, filling in the rule as it goes.
// A failure can leave the rule partly filled, so the caller must free its strings in either case.
rcl_ret_t parseRule(Lexer& lexer, rcl_remap_impl_s* rule)
{
    // Both lexemes are checked before anything is consumed. "talker:chatter:=x" is limited to node
    // "talker"; "chatter:=x" is not, because its second lexeme is ":=". A scheme is a single
    // lexeme, so its colon is not mistaken for a node prefix.
    if (lexer.peek() == Lexeme::Token && lexer.peek2() == Lexeme::Colon)
    {
        const char* name = nullptr;
        size_t length = 0;
        lexer.expect(Lexeme::Token, &name, &length);
        lexer.accept(); // ':'
        rcl_ret_t ret = copyText(name, name + length, rule->allocator, &rule->node_name);
        if (ret != RCL_RET_OK)
        {
            return ret;
        }
    }
    rcl_ret_t ret = RCL_RET_OK;
    switch (lexer.peek())
    {
    case Lexeme::Node:
        ret = parseNodeNameReplacement(lexer, rule);
        break;
    case Lexeme::Ns:
        ret = parseNamespaceReplacement(lexer, rule);
        break;
    // Text that starts no known form also lands here, and parseMatch() refuses it.
    default:
        ret = parseMatch(lexer, rule);
        if (ret == RCL_RET_OK)
        {
            ret = lexer.expect(Lexeme::Separator) ? parseReplacement(lexer, rule) : kInvalid;
        }
        break;
    }
    // Catches text left behind by a form that does not itself look for the end, such as the node
    // name rule.
    if (ret == RCL_RET_OK && lexer.peek() != Lexeme::Eof)
    {
        ret = kInvalid;
    }
    return ret;
}

// The allocator is copied out first because it lives inside the block that is freed last. Strings
// that were never set are passed on as null, so deallocate has to accept null as free() does.
void freeRuleImpl(rcl_remap_impl_s* impl)
{
    rcl_allocator_t a = impl->allocator;
    a.deallocate(impl->node_name, a.state);
    a.deallocate(impl->match, a.state);
    a.deallocate(impl->replacement, a.state);
    a.deallocate(impl, a.state);
}

// On success out owns a complete rule. On failure nothing stays allocated, and out->impl must not
// be relied on: when the first allocation fails, the function returns before writing it.
rcl_ret_t parseRemapRule(const char* text, rcl_allocator_t allocator, rcl_remap_t* out)
{
    auto* impl =
        static_cast<rcl_remap_impl_s*>(allocator.allocate(sizeof(rcl_remap_impl_s), allocator.state));
    if (!impl)
    {
        return RCL_RET_BAD_ALLOC;
    }
    *impl = rcl_remap_impl_s{REMAP_UNKNOWN, nullptr, nullptr, nullptr, allocator};
    Lexer lexer(text);
    rcl_ret_t ret = parseRule(lexer, impl);
    if (ret != RCL_RET_OK)
    {
        // Strings that were not reached are still null from the initialization above, so a
        // half-filled rule can be released the same way as a full one.
        freeRuleImpl(impl);
        out->impl = nullptr;
        return ret;
    }
    out->impl = impl;
    return RCL_RET_OK;
}

// "--param" value: [node:]name:=value, the name made of tokens joined by '.' or '/'.
bool isParamRule(const char* text)
{
    // Only the form is checked, and the value is not interpreted. "node:a.b:=1" passes; "a.:=1"
    // fails for want of a token after the dot, and "a:=" for want of a value.
    Lexer lexer(text);
    if (lexer.peek() == Lexeme::Token && lexer.peek2() == Lexeme::Colon)
    {
        lexer.accept();
        lexer.accept();
    }
    if (!lexer.expect(Lexeme::Token))
    {
        return false;
    }
    while (lexer.peek() == Lexeme::Dot || lexer.peek() == Lexeme::ForwardSlash)
    {
        lexer.accept();
        if (!lexer.expect(Lexeme::Token))
        {
            return false;
        }
    }
    // The order matters: expect() consumes ":=" first, so that peek() then looks at the value.
    return lexer.expect(Lexeme::Separator) && lexer.peek() != Lexeme::Eof;
}

// Whole words are compared without regard to case: "WARN" is accepted, "warning" is not.
bool isLogLevelName(const char* text)
{
    static const char* const kLevels[] = {"unset", "debug", "info", "warn", "error", "fatal"};
    for (const char* level : kLevels)
    {
        if (strcasecmp(text, level) == 0)
        {
            return true;
        }
    }
    return false;
}

// "--log-level" value: a level, or logger:=level.
bool isLogLevelRule(const char* text)
{
    const char* separator = strstr(text, ":=");
    if (!separator)
    {
        return isLogLevelName(text);
    }
    // The logger name must not be empty, so ":=debug" is refused. Adding 2 skips ":=", leaving
    // "debug" to be checked for "my.logger:=debug".
    return separator != text && isLogLevelName(separator + 2);
}

// True for an enable or a disable prefix followed by one of the three suffixes. parseRosArgument()
// uses this to keep such flags out of the list of unparsed ROS arguments.
bool isDisablingFlag(const char* arg)
{
    static const char* const kSuffixes[] = {RCL_LOG_STDOUT_FLAG_SUFFIX, RCL_LOG_ROSOUT_FLAG_SUFFIX,
                                            RCL_LOG_EXT_LIB_FLAG_SUFFIX};
    for (const char* prefix : {RCL_ENABLE_FLAG_PREFIX, RCL_DISABLE_FLAG_PREFIX})
    {
        if (!startsWith(arg, prefix))
        {
            continue;
        }
        for (const char* suffix : kSuffixes)
        {
            // The rest must equal the suffix in full, so a known flag with extra text at its end
            // is not recognised.
            if (strcmp(arg + strlen(prefix), suffix) == 0)
            {
                return true;
            }
        }
    }
    return false;
}

// Flags without a short form leave short_flag null, which skips the second comparison.
bool isFlag(const char* arg, const char* long_flag, const char* short_flag = nullptr)
{
    return strcmp(arg, long_flag) == 0 || (short_flag && strcmp(arg, short_flag) == 0);
}

// The storage is uninitialized. An entry may be read only when its index is below the counter kept
// beside the array.
template <typename T> T* allocateArray(rcl_allocator_t a, int count)
{
    return static_cast<T*>(a.allocate(sizeof(T) * static_cast<size_t>(count), a.state));
}

// Walks argv once and records into impl, which the caller still owns and must free if run() fails.
// Unparsed arguments are stored as indexes into argv, not as text. Each array needs room for argc
// entries and no more, because one argument adds at most one entry to a list.
class ArgumentParser
{
public:
    ArgumentParser(int argc, const char* const* argv, rcl_arguments_impl_s* impl)
        : argc_(argc), argv_(argv), impl_(impl)
    {
    }

    rcl_ret_t run()
    {
        // A section may be opened and closed several times in one command line; this flag carries
        // the state from one argument to the next.
        bool in_ros_args = false;
        for (int i = 0; i < argc_; ++i)
        {
            const char* arg = argv_[i];
            if (!arg)
            {
                // A null entry ends the whole parse, since the comparisons and the lexer below
                // would dereference it.
                RCL_SET_ERROR_MSG("argument vector holds a null entry");
                return RCL_RET_INVALID_ARGUMENT;
            }
            if (!in_ros_args)
            {
                if (strcmp(arg, RCL_ROS_ARGS_FLAG) == 0)
                {
                    in_ros_args = true;
                }
                else if (!addRemapRule(arg))
                {
                    // Outside --ros-args a bare rule is still taken (its old, deprecated form).
                    impl_->unparsed_args[impl_->num_unparsed_args++] = i;
                }
                continue;
            }
            // i is passed by reference because a flag with a value also consumes the next
            // argument; the loop's own increment then steps past that value.
            rcl_ret_t ret = parseRosArgument(i, &in_ros_args);
            if (ret != RCL_RET_OK)
            {
                return ret;
            }
        }
        // Reaching the end inside a section is fine: the closing "--" is optional.
        return RCL_RET_OK;
    }

private:
    // Parses straight into the first free slot and counts it only on success. A refused rule
    // therefore leaves no gap, its slot is used again by the next one, and finiArgumentsImpl()
    // does not touch it.
    bool addRemapRule(const char* text)
    {
        rcl_remap_t* rule = &impl_->remap_rules[impl_->num_remap_rules];
        if (parseRemapRule(text, impl_->allocator, rule) != RCL_RET_OK)
        {
            return false;
        }
        ++impl_->num_remap_rules;
        return true;
    }

    // Consumes the value of a flag at argv[i]; false when it is missing or refused.
    template <typename Check> rcl_ret_t takeValue(int* i, Check check, const char* what)
    {
        // The bound is tested first, so the entry after the last argument is not read.
        if (*i + 1 >= argc_ || !argv_[*i + 1])
        {
            RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("Couldn't parse trailing %s flag. No %s found.", argv_[*i],
                                                 what);
            return RCL_RET_INVALID_ROS_ARGS;
        }
        // The check may do more than test: for a remap flag it also stores the rule.
        if (!check(argv_[*i + 1]))
        {
            RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("Couldn't parse %s: '%s %s'", what, argv_[*i],
                                                 argv_[*i + 1]);
            return RCL_RET_INVALID_ROS_ARGS;
        }
        // The index moves only after success, because the messages above still name the flag
        // through argv_[*i].
        ++*i;
        return RCL_RET_OK;
    }

    // Handles one argument inside a ROS section. An unknown argument is no error; it is recorded
    // and parsing goes on, whereas a known flag with a missing or refused value ends the parse.
    rcl_ret_t parseRosArgument(int& i, bool* in_ros_args)
    {
        const char* arg = argv_[i];
        // Opening a section that is already open has no effect.
        if (strcmp(arg, RCL_ROS_ARGS_FLAG) == 0)
        {
            return RCL_RET_OK;
        }
        if (strcmp(arg, RCL_ROS_ARGS_EXPLICIT_END_TOKEN) == 0)
        {
            *in_ros_args = false;
            return RCL_RET_OK;
        }
        if (isFlag(arg, RCL_PARAM_FLAG, RCL_SHORT_PARAM_FLAG))
        {
            // Parameter rules, like log levels below, are checked for form only. impl_ has no
            // field for them, so a valid one leaves no trace in the result.
            return takeValue(&i, isParamRule, "parameter override rule");
        }
        if (isFlag(arg, RCL_REMAP_FLAG, RCL_SHORT_REMAP_FLAG))
        {
            // addRemapRule() serves as the check, so an accepted value is already in remap_rules
            // when takeValue() returns.
            return takeValue(
                &i, [this](const char* v) { return addRemapRule(v); }, "remap rule");
        }
        if (isFlag(arg, RCL_PARAM_FILE_FLAG))
        {
            // This build reads no parameter files: a file argument can never be honoured.
            return takeValue(
                &i, [](const char*) { return false; }, "params file");
        }
        if (isFlag(arg, RCL_LOG_LEVEL_FLAG))
        {
            return takeValue(&i, isLogLevelRule, "log level");
        }
        if (isFlag(arg, RCL_EXTERNAL_LOG_CONFIG_FLAG) ||
            isFlag(arg, RCL_ENCLAVE_FLAG, RCL_SHORT_ENCLAVE_FLAG))
        {
            // A value must be present but its content is not examined, so even text that looks
            // like another flag is consumed as the value.
            return takeValue(
                &i, [](const char*) { return true; }, "value");
        }
        // Recognised enable and disable flags are passed over silently. For an unknown "--foo bar"
        // two indexes are recorded, as "bar" is handled as an argument of its own in the next
        // round.
        if (!isDisablingFlag(arg))
        {
            impl_->unparsed_ros_args[impl_->num_unparsed_ros_args++] = i;
        }
        return RCL_RET_OK;
    }

    int argc_;
    const char* const* argv_;
    rcl_arguments_impl_s* impl_;
};

// Frees the counted rules first, then the arrays that hold them, then the block itself. It also
// accepts a partly built object, whose counters are zero and whose missing arrays are null.
void finiArgumentsImpl(rcl_arguments_impl_s* impl)
{
    // Copied out because impl, which holds the allocator, is itself freed below.
    rcl_allocator_t a = impl->allocator;
    for (int i = 0; i < impl->num_remap_rules; ++i)
    {
        rcl_remap_fini(&impl->remap_rules[i]);
    }
    a.deallocate(impl->remap_rules, a.state);
    a.deallocate(impl->unparsed_args, a.state);
    a.deallocate(impl->unparsed_ros_args, a.state);
    a.deallocate(impl, a.state);
}

// Gives each of the three arrays room for argc entries, so the code that fills them does no
// capacity checks of its own.
rcl_arguments_impl_s* allocateArgumentsImpl(rcl_allocator_t allocator, int argc)
{
    auto* impl =
        static_cast<rcl_arguments_impl_s*>(allocator.allocate(sizeof(rcl_arguments_impl_s), allocator.state));
    if (!impl)
    {
        return nullptr;
    }
    *impl = rcl_arguments_impl_s{allocator, nullptr, 0, nullptr, 0, nullptr, 0};
    // With no entries the arrays stay null. A zero-sized request might return null and would then
    // be taken for a failed allocation.
    if (argc == 0)
    {
        return impl;
    }
    impl->remap_rules = allocateArray<rcl_remap_t>(allocator, argc);
    impl->unparsed_args = allocateArray<int>(allocator, argc);
    impl->unparsed_ros_args = allocateArray<int>(allocator, argc);
    if (!impl->remap_rules || !impl->unparsed_args || !impl->unparsed_ros_args)
    {
        finiArgumentsImpl(impl);
        return nullptr;
    }
    return impl;
}

// First rule of `args` of one of the kinds in `mask` that applies to this node and name.
rcl_ret_t firstMatch(const rcl_arguments_t* args, unsigned mask, const char* name, const char* node_name,
                     const char* node_namespace, const rcutils_string_map_t* substitutions,
                     rcl_allocator_t allocator, rcl_remap_impl_s** found)
{
    *found = nullptr;
    // A missing or unparsed set is not an error here; found stays null and remapName() goes on to
    // the next set.
    if (!args || !args->impl)
    {
        return RCL_RET_OK;
    }
    // Rules are tried in the order they were given, and the first that applies wins even if a
    // later one would fit too.
    for (int i = 0; i < args->impl->num_remap_rules; ++i)
    {
        rcl_remap_impl_s* rule = args->impl->remap_rules[i].impl;
        // The kind test is bitwise, so a plain "a:=b" rule, which carries both the topic and the
        // service bit, passes either mask. A rule with a node prefix is skipped for nodes of
        // another name.
        if (!(rule->type & mask) || (rule->node_name && strcmp(rule->node_name, node_name) != 0))
        {
            continue;
        }
        // Node name and namespace rules have no match side, so passing the filter above is enough
        // for them.
        bool matched = true;
        if (rule->type & (REMAP_TOPIC | REMAP_SERVICE))
        {
            char* expanded = nullptr;
            // The match is expanded at lookup because a relative or "~/" name depends on the node
            // asking. For a node in "/ns", "chatter" becomes "/ns/chatter", and that is compared
            // with the full name.
            rcl_ret_t ret = rcl_expand_topic_name(rule->match, node_name, node_namespace, substitutions,
                                                  allocator, &expanded);
            if (ret != RCL_RET_OK)
            {
                rcl_reset_error();
                // A bad node name, a bad namespace or lack of memory is not the fault of one rule,
                // so the search ends. Any other expansion error only rules out this rule, and the
                // next one is tried.
                if (ret == RCL_RET_NODE_INVALID_NAMESPACE || ret == RCL_RET_NODE_INVALID_NAME ||
                    ret == RCL_RET_BAD_ALLOC)
                {
                    return ret;
                }
                continue;
            }
            matched = name && strcmp(expanded, name) == 0;
            allocator.deallocate(expanded, allocator.state);
        }
        if (matched)
        {
            *found = rule;
            return RCL_RET_OK;
        }
    }
    return RCL_RET_OK;
}

// Searches local before global, so a local match hides all global rules. When no rule applies it
// returns RCL_RET_OK with a null output, which callers must read as "keep the name".
rcl_ret_t remapName(const rcl_arguments_t* local, const rcl_arguments_t* global, unsigned mask,
                    const char* name, const char* node_name, const char* node_namespace,
                    const rcutils_string_map_t* substitutions, rcl_allocator_t allocator, char** output)
{
    if (!node_name || !output)
    {
        return RCL_RET_INVALID_ARGUMENT;
    }
    // Either set may be absent, but at least one must have been parsed.
    if ((!local || !local->impl) && (!global || !global->impl))
    {
        RCL_SET_ERROR_MSG("local_arguments invalid and not using global arguments");
        return RCL_RET_INVALID_ARGUMENT;
    }
    *output = nullptr;
    rcl_remap_impl_s* rule = nullptr;
    rcl_ret_t ret = firstMatch(local, mask, name, node_name, node_namespace, substitutions, allocator, &rule);
    if (ret == RCL_RET_OK && !rule)
    {
        ret = firstMatch(global, mask, name, node_name, node_namespace, substitutions, allocator, &rule);
    }
    if (ret != RCL_RET_OK || !rule)
    {
        return ret;
    }
    // A topic or service replacement may be relative, so it is expanded like the match: "b" in
    // namespace "/ns" becomes "/ns/b". Node names and namespaces are copied as they were written.
    if (rule->type & (REMAP_TOPIC | REMAP_SERVICE))
    {
        return rcl_expand_topic_name(rule->replacement, node_name, node_namespace, substitutions, allocator,
                                     output);
    }
    *output = rcutils_strdup(rule->replacement, allocator);
    return *output ? RCL_RET_OK : RCL_RET_BAD_ALLOC;
}

// Wraps remapName() with an empty substitution map, which the name expansion takes as an argument,
// and finalizes the map whether or not the lookup succeeded.
rcl_ret_t remapWithSubstitutions(const rcl_arguments_t* local, const rcl_arguments_t* global, unsigned mask,
                                 const char* name, const char* node_name, const char* node_namespace,
                                 rcl_allocator_t allocator, char** output)
{
    rcutils_string_map_t substitutions = rcutils_get_zero_initialized_string_map();
    if (rcutils_string_map_init(&substitutions, 0, allocator) != RCUTILS_RET_OK)
    {
        return RCL_RET_BAD_ALLOC;
    }
    rcl_ret_t ret =
        remapName(local, global, mask, name, node_name, node_namespace, &substitutions, allocator, output);
    if (rcutils_string_map_fini(&substitutions) != RCUTILS_RET_OK)
    {
        // An earlier error is kept in preference to the cleanup error.
        ret = (ret == RCL_RET_OK) ? RCL_RET_ERROR : ret;
    }
    return ret;
}

} // namespace

extern "C"
{

    // A null impl is the empty state that rcl_parse_arguments() and rcl_arguments_copy() demand of
    // their output.
    rcl_arguments_t rcl_get_zero_initialized_arguments(void)
    {
        return rcl_arguments_t{nullptr};
    }

    rcl_ret_t rcl_parse_arguments(int argc, const char* const* argv, rcl_allocator_t allocator,
                                  rcl_arguments_t* args_output)
    {
        RCL_CHECK_ALLOCATOR_WITH_MSG(&allocator, "invalid allocator", return RCL_RET_INVALID_ARGUMENT);
        if (argc < 0)
        {
            RCL_SET_ERROR_MSG("Argument count cannot be negative");
            return RCL_RET_INVALID_ARGUMENT;
        }
        // A null argv is accepted when argc is zero, since no entry is read then.
        if ((argc > 0 && !argv) || !args_output)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        // Overwriting an existing impl would lose the only pointer to its memory, so a used object
        // must be finalized first.
        if (args_output->impl)
        {
            RCL_SET_ERROR_MSG("Parse output is not zero-initialized");
            return RCL_RET_INVALID_ARGUMENT;
        }
        rcl_arguments_impl_s* impl = allocateArgumentsImpl(allocator, argc);
        if (!impl)
        {
            return RCL_RET_BAD_ALLOC;
        }
        // The parser works on an object not yet attached to args_output, so after a failure the
        // output is still zero-initialized and can be used again.
        rcl_ret_t ret = ArgumentParser(argc, argv, impl).run();
        if (ret != RCL_RET_OK)
        {
            finiArgumentsImpl(impl);
            return ret;
        }
        args_output->impl = impl;
        return RCL_RET_OK;
    }

    // Returns -1 for a missing or unparsed object, which keeps it apart from a parsed one with
    // nothing left over. The two counters below do the same.
    int rcl_arguments_get_count_unparsed(const rcl_arguments_t* args)
    {
        return (args && args->impl) ? args->impl->num_unparsed_args : -1;
    }

    int rcl_arguments_get_count_unparsed_ros(const rcl_arguments_t* args)
    {
        return (args && args->impl) ? args->impl->num_unparsed_ros_args : -1;
    }

    // Includes bare rules taken outside a ROS section as well as the values of remap flags.
    int rcl_arguments_get_count_remap_rules(const rcl_arguments_t* args)
    {
        return (args && args->impl) ? args->impl->num_remap_rules : -1;
    }

    rcl_ret_t rcl_arguments_copy(const rcl_arguments_t* args, rcl_arguments_t* args_out)
    {
        if (!args || !args->impl || !args_out || args_out->impl)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        const rcl_arguments_impl_s* src = args->impl;
        // One number sizes all three arrays, so the sum is used as a bound for each. With 2 rules,
        // 1 unparsed and 0 unparsed ROS arguments, each array gets 3 entries.
        int room = src->num_remap_rules + src->num_unparsed_args + src->num_unparsed_ros_args;
        rcl_arguments_impl_s* impl = allocateArgumentsImpl(src->allocator, room);
        if (!impl)
        {
            return RCL_RET_BAD_ALLOC;
        }
        for (int i = 0; i < src->num_remap_rules; ++i)
        {
            rcl_ret_t ret = rcl_remap_copy(&src->remap_rules[i], &impl->remap_rules[i]);
            if (ret != RCL_RET_OK)
            {
                finiArgumentsImpl(impl);
                return ret;
            }
            // Raised after each successful copy, so if a later copy fails, finiArgumentsImpl()
            // releases exactly the rules made so far.
            impl->num_remap_rules = i + 1;
        }
        // An empty list has no array at all, and memcpy may not be handed a null pointer.
        if (src->num_unparsed_args > 0)
        {
            memcpy(impl->unparsed_args, src->unparsed_args,
                   sizeof(int) * static_cast<size_t>(src->num_unparsed_args));
        }
        // The entries are argv indexes, so the copy refers to the same argument vector as its
        // source.
        impl->num_unparsed_args = src->num_unparsed_args;
        if (src->num_unparsed_ros_args > 0)
        {
            memcpy(impl->unparsed_ros_args, src->unparsed_ros_args,
                   sizeof(int) * static_cast<size_t>(src->num_unparsed_ros_args));
        }
        impl->num_unparsed_ros_args = src->num_unparsed_ros_args;
        args_out->impl = impl;
        return RCL_RET_OK;
    }

    rcl_ret_t rcl_arguments_fini(rcl_arguments_t* args)
    {
        if (!args)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        if (!args->impl)
        {
            RCL_SET_ERROR_MSG("rcl_arguments_t finalized twice");
            return RCL_RET_ERROR;
        }
        finiArgumentsImpl(args->impl);
        // Clearing the pointer makes a second call return an error instead of freeing the memory
        // twice.
        args->impl = nullptr;
        return RCL_RET_OK;
    }

    rcl_remap_t rcl_get_zero_initialized_remap(void)
    {
        return rcl_remap_t{nullptr};
    }

    // Makes a deep copy with the source's allocator. The old content of rule_out is not examined,
    // because rcl_arguments_copy() passes slots of a fresh, uninitialized array.
    rcl_ret_t rcl_remap_copy(const rcl_remap_t* rule, rcl_remap_t* rule_out)
    {
        if (!rule || !rule->impl || !rule_out)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        const rcl_remap_impl_s* src = rule->impl;
        rcl_allocator_t a = src->allocator;
        auto* impl = static_cast<rcl_remap_impl_s*>(a.allocate(sizeof(rcl_remap_impl_s), a.state));
        if (!impl)
        {
            return RCL_RET_BAD_ALLOC;
        }
        *impl = rcl_remap_impl_s{src->type, nullptr, nullptr, nullptr, a};
        bool ok = true;
        for (auto [from, to] : {std::pair<char*, char**>{src->node_name, &impl->node_name},
                                std::pair<char*, char**>{src->match, &impl->match},
                                std::pair<char*, char**>{src->replacement, &impl->replacement}})
        {
            // Null is a valid state, such as match in a node name rule, and stays null in the
            // copy. Only a failed duplicate of a set string clears ok.
            if (from)
            {
                *to = rcutils_strdup(from, a);
                ok = ok && *to;
            }
        }
        if (!ok)
        {
            // Frees the strings that were duplicated; the others are null.
            freeRuleImpl(impl);
            return RCL_RET_BAD_ALLOC;
        }
        rule_out->impl = impl;
        return RCL_RET_OK;
    }

    rcl_ret_t rcl_remap_fini(rcl_remap_t* rule)
    {
        if (!rule)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        if (!rule->impl)
        {
            RCL_SET_ERROR_MSG("rcl_remap_t finalized twice");
            return RCL_RET_ERROR;
        }
        freeRuleImpl(rule->impl);
        rule->impl = nullptr;
        return RCL_RET_OK;
    }

    // topic_name must already be fully expanded, because it is compared with expanded match names:
    // "chatter" would not equal "/chatter". If no rule applies, the result is RCL_RET_OK with a
    // null output_name.
    rcl_ret_t rcl_remap_topic_name(const rcl_arguments_t* local, const rcl_arguments_t* global,
                                   const char* topic_name, const char* node_name, const char* node_namespace,
                                   rcl_allocator_t allocator, char** output_name)
    {
        if (!topic_name)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        return remapWithSubstitutions(local, global, REMAP_TOPIC, topic_name, node_name, node_namespace,
                                      allocator, output_name);
    }

    rcl_ret_t rcl_remap_service_name(const rcl_arguments_t* local, const rcl_arguments_t* global,
                                     const char* service_name, const char* node_name,
                                     const char* node_namespace, rcl_allocator_t allocator,
                                     char** output_name)
    {
        if (!service_name)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        return remapWithSubstitutions(local, global, REMAP_SERVICE, service_name, node_name, node_namespace,
                                      allocator, output_name);
    }

    // No namespace or substitution map is needed: the mask selects only rules without a match
    // side, and their replacement is copied without expansion.
    rcl_ret_t rcl_remap_node_name(const rcl_arguments_t* local, const rcl_arguments_t* global,
                                  const char* node_name, rcl_allocator_t allocator, char** output_name)
    {
        return remapName(local, global, REMAP_NODENAME, nullptr, node_name, nullptr, nullptr, allocator,
                         output_name);
    }

    // node_name only decides which rules with a node prefix apply; the namespace itself comes
    // straight from the replacement.
    rcl_ret_t rcl_remap_node_namespace(const rcl_arguments_t* local, const rcl_arguments_t* global,
                                       const char* node_name, rcl_allocator_t allocator,
                                       char** output_namespace)
    {
        return remapName(local, global, REMAP_NAMESPACE, nullptr, node_name, nullptr, nullptr, allocator,
                         output_namespace);
    }

} // extern "C"

// For "chatter" in "/ns" and the rule "chatter:=/b", expansion gives "/ns/chatter" and remapping
// gives "/b". output is written only on success, and the caller then owns the string and frees it
// with the same allocator.
rcl_ret_t uros::resolveName(const rcl_arguments_t* local, const rcl_arguments_t* global, const char* input,
                            const char* node_name, const char* node_namespace, rcl_allocator_t allocator,
                            bool is_service, bool only_expand, char** output)
{
    if (!output)
    {
        return RCL_RET_INVALID_ARGUMENT;
    }
    rcutils_string_map_t substitutions = rcutils_get_zero_initialized_string_map();
    if (rcutils_string_map_init(&substitutions, 0, allocator) != RCUTILS_RET_OK)
    {
        return RCL_RET_BAD_ALLOC;
    }
    char* expanded = nullptr;
    char* remapped = nullptr;
    rcl_ret_t ret =
        rcl_expand_topic_name(input, node_name, node_namespace, &substitutions, allocator, &expanded);
    // remapName() reports an error when neither set has been parsed, but here that just means
    // there is nothing to remap, so the call is skipped.
    if (ret == RCL_RET_OK && !only_expand && ((local && local->impl) || (global && global->impl)))
    {
        ret = remapName(local, global, is_service ? REMAP_SERVICE : REMAP_TOPIC, expanded, node_name,
                        node_namespace, &substitutions, allocator, &remapped);
    }
    if (rcutils_string_map_fini(&substitutions) != RCUTILS_RET_OK)
    {
        ret = (ret == RCL_RET_OK) ? RCL_RET_ERROR : ret;
    }
    if (ret == RCL_RET_OK)
    {
        // No rule applied, so the expanded name becomes the result. Clearing expanded moves the
        // ownership; otherwise the cleanup below would free the string being returned.
        if (!remapped)
        {
            remapped = expanded;
            expanded = nullptr;
        }
        int result = 0;
        // Runs on the final name whether or not it was remapped, since a replacement can also
        // yield a name that is not valid.
        rmw_validate_full_topic_name(remapped, &result, nullptr);
        if (result != RMW_TOPIC_VALID)
        {
            RCL_SET_ERROR_MSG(rmw_full_topic_name_validation_result_string(result));
            ret = RCL_RET_TOPIC_NAME_INVALID;
        }
    }
    // Frees the name from before remapping, or null if that name itself became the result.
    allocator.deallocate(expanded, allocator.state);
    if (ret != RCL_RET_OK)
    {
        allocator.deallocate(remapped, allocator.state);
        // Expansion and validation report bad names with the topic code, which is translated here
        // for services; other errors pass through unchanged.
        return (is_service && ret == RCL_RET_TOPIC_NAME_INVALID) ? RCL_RET_SERVICE_NAME_INVALID : ret;
    }
    *output = remapped;
    return RCL_RET_OK;
}
