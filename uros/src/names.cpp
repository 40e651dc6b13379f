// Name validation and expansion with the rules of the ROS 2 client library: node names,
// namespaces, topic and service names (relative, absolute, private "~", substitutions).
#include <cctype>
#include <cstring>

#include <rcutils/format_string.h>
#include <rcutils/strdup.h>
#include <rcutils/types/string_map.h>

#include "rcl/error_handling.h"
#include "rcl/expand_topic_name.h"
#include "rcl/validate_topic_name.h"
#include "rmw/validate_full_topic_name.h"
#include "rmw/validate_namespace.h"
#include "rmw/validate_node_name.h"

namespace
{

// Compares plain ASCII ranges, so the result does not depend on the locale, and bytes with a
// negative char value are simply rejected.
bool isAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Stores a verdict and, if the caller asked for it, the position of the offending character. The
// validators call it only for invalid names, so a valid name leaves the index as it was.
void setResult(int* result, size_t* index, int value, size_t at)
{
    *result = value;
    if (index)
    {
        *index = at;
    }
}

} // namespace

extern "C"
{

    // The return code says whether the check could run; the verdict on the name is in *result. So
    // an invalid name still returns RMW_RET_OK and callers must look at both. The explicit length
    // means the name need not be zero-terminated. The first failing test decides the verdict, so
    // the order of tests matters when a name breaks several rules.
    rmw_ret_t rmw_validate_full_topic_name_with_size(const char* topic_name, size_t length, int* result,
                                                     size_t* index)
    {
        if (!topic_name || !result)
        {
            return RMW_RET_INVALID_ARGUMENT;
        }
        if (length == 0)
        {
            setResult(result, index, RMW_TOPIC_INVALID_IS_EMPTY_STRING, 0);
            return RMW_RET_OK;
        }
        if (topic_name[0] != '/')
        {
            setResult(result, index, RMW_TOPIC_INVALID_NOT_ABSOLUTE, 0);
            return RMW_RET_OK;
        }
        // length is at least 1 here, as the empty name was handled above, so the index cannot
        // wrap. For "/a b/" this reports the slash at 4 rather than the space at 2.
        if (topic_name[length - 1] == '/') // "/" alone too
        {
            setResult(result, index, RMW_TOPIC_INVALID_ENDS_WITH_FORWARD_SLASH, length - 1);
            return RMW_RET_OK;
        }
        // The whole name is scanned for bad characters before the slashes are looked at: "/1/$" is
        // reported for the '$' at 3, not for the digit at 1.
        for (size_t i = 0; i < length; ++i)
        {
            char c = topic_name[i];
            if (!isAlnum(c) && c != '_' && c != '/')
            {
                setResult(result, index, RMW_TOPIC_INVALID_CONTAINS_UNALLOWED_CHARACTERS, i);
                return RMW_RET_OK;
            }
        }
        // Looks at pairs of neighbours and reports the second of the two: "/foo/1bar" gives index
        // 5, the digit, and "/a//b" gives index 3, the second slash.
        for (size_t i = 0; i + 1 < length; ++i)
        {
            if (topic_name[i] == '/' && topic_name[i + 1] == '/')
            {
                setResult(result, index, RMW_TOPIC_INVALID_CONTAINS_REPEATED_FORWARD_SLASH, i + 1);
                return RMW_RET_OK;
            }
            if (topic_name[i] == '/' && isDigit(topic_name[i + 1]))
            {
                setResult(result, index, RMW_TOPIC_INVALID_NAME_TOKEN_STARTS_WITH_NUMBER, i + 1);
                return RMW_RET_OK;
            }
        }
        // A name of exactly the maximum length passes. The index reported is the last position
        // that would still fit.
        if (length > RMW_TOPIC_MAX_NAME_LENGTH)
        {
            setResult(result, index, RMW_TOPIC_INVALID_TOO_LONG, RMW_TOPIC_MAX_NAME_LENGTH - 1);
            return RMW_RET_OK;
        }
        *result = RMW_TOPIC_VALID;
        return RMW_RET_OK;
    }

    // The null test has to come before strlen; a null result pointer is caught by the sized
    // variant.
    rmw_ret_t rmw_validate_full_topic_name(const char* topic_name, int* result, size_t* index)
    {
        if (!topic_name)
        {
            return RMW_RET_INVALID_ARGUMENT;
        }
        return rmw_validate_full_topic_name_with_size(topic_name, strlen(topic_name), result, index);
    }

    const char* rmw_full_topic_name_validation_result_string(int validation_result)
    {
        switch (validation_result)
        {
        case RMW_TOPIC_VALID:
            // Null stands for "no problem", so callers must not print the text without checking
            // it.
            return nullptr;
        case RMW_TOPIC_INVALID_IS_EMPTY_STRING:
            return "topic name must not be empty";
        case RMW_TOPIC_INVALID_NOT_ABSOLUTE:
            return "topic name must be absolute, it must lead with a '/'";
        case RMW_TOPIC_INVALID_ENDS_WITH_FORWARD_SLASH:
            return "topic name must not end with a '/'";
        case RMW_TOPIC_INVALID_CONTAINS_UNALLOWED_CHARACTERS:
            return "topic name must not contain characters other than alphanumerics, '_', or '/'";
        case RMW_TOPIC_INVALID_CONTAINS_REPEATED_FORWARD_SLASH:
            return "topic name must not contain repeated '/'";
        case RMW_TOPIC_INVALID_NAME_TOKEN_STARTS_WITH_NUMBER:
            return "topic name must not have a token that starts with a number";
        case RMW_TOPIC_INVALID_TOO_LONG:
            return "topic length should not exceed the maximum topic name length";
        default:
            return "unknown result code for rmw topic name validation";
        }
    }

    // A namespace follows the rules of a full topic name with two exceptions, both handled here:
    // "/" alone is allowed, and the length limit is its own.
    rmw_ret_t rmw_validate_namespace_with_size(const char* ns, size_t length, int* result, size_t* index)
    {
        if (!ns || !result)
        {
            return RMW_RET_INVALID_ARGUMENT;
        }
        // Must precede the topic check, which would reject "/" for ending with a slash.
        if (length == 1 && ns[0] == '/')
        {
            *result = RMW_NAMESPACE_VALID;
            return RMW_RET_OK;
        }
        int topic_result = RMW_TOPIC_VALID;
        // Uses a local result so that a topic verdict that does not apply to namespaces never
        // reaches the caller.
        rmw_ret_t ret = rmw_validate_full_topic_name_with_size(ns, length, &topic_result, index);
        if (ret != RMW_RET_OK)
        {
            return ret;
        }
        // The topic limit is not the one that counts for a namespace, so that verdict is dropped
        // and the length is judged again below. As the topic check tests the length last, a
        // too-long verdict also means that the other rules were met.
        if (topic_result != RMW_TOPIC_VALID && topic_result != RMW_TOPIC_INVALID_TOO_LONG)
        {
            // The namespace results mirror the topic results one for one.
            *result = topic_result;
            return RMW_RET_OK;
        }
        if (length > RMW_NAMESPACE_MAX_LENGTH)
        {
            setResult(result, index, RMW_NAMESPACE_INVALID_TOO_LONG, RMW_NAMESPACE_MAX_LENGTH - 1);
            return RMW_RET_OK;
        }
        *result = RMW_NAMESPACE_VALID;
        return RMW_RET_OK;
    }

    rmw_ret_t rmw_validate_namespace(const char* ns, int* result, size_t* index)
    {
        if (!ns)
        {
            return RMW_RET_INVALID_ARGUMENT;
        }
        return rmw_validate_namespace_with_size(ns, strlen(ns), result, index);
    }

    // Only the length verdict has a text of its own. The other codes equal the topic codes, so
    // their wording, null for a valid namespace included, comes from the topic table.
    const char* rmw_namespace_validation_result_string(int validation_result)
    {
        if (validation_result == RMW_NAMESPACE_INVALID_TOO_LONG)
        {
            return "namespace should not exceed the maximum namespace length";
        }
        return rmw_full_topic_name_validation_result_string(validation_result);
    }

    // Same contract as the topic check: the return code covers the arguments, *result the name. A
    // node name is a single token, so slashes are refused along with other special characters.
    rmw_ret_t rmw_validate_node_name_with_size(const char* name, size_t length, int* result, size_t* index)
    {
        if (!name || !result)
        {
            return RMW_RET_INVALID_ARGUMENT;
        }
        if (length == 0)
        {
            setResult(result, index, RMW_NODE_NAME_INVALID_IS_EMPTY_STRING, 0);
            return RMW_RET_OK;
        }
        for (size_t i = 0; i < length; ++i)
        {
            if (!isAlnum(name[i]) && name[i] != '_')
            {
                setResult(result, index, RMW_NODE_NAME_INVALID_CONTAINS_UNALLOWED_CHARACTERS, i);
                return RMW_RET_OK;
            }
        }
        // Tested after the character scan, so "1-a" is reported for the '-' at 1 and not for the
        // leading digit.
        if (isDigit(name[0]))
        {
            setResult(result, index, RMW_NODE_NAME_INVALID_STARTS_WITH_NUMBER, 0);
            return RMW_RET_OK;
        }
        // A length equal to the limit is accepted.
        if (length > RMW_NODE_NAME_MAX_NAME_LENGTH)
        {
            setResult(result, index, RMW_NODE_NAME_INVALID_TOO_LONG, RMW_NODE_NAME_MAX_NAME_LENGTH - 1);
            return RMW_RET_OK;
        }
        *result = RMW_NODE_NAME_VALID;
        return RMW_RET_OK;
    }

    rmw_ret_t rmw_validate_node_name(const char* name, int* result, size_t* index)
    {
        if (!name)
        {
            return RMW_RET_INVALID_ARGUMENT;
        }
        return rmw_validate_node_name_with_size(name, strlen(name), result, index);
    }

    const char* rmw_node_name_validation_result_string(int validation_result)
    {
        switch (validation_result)
        {
        case RMW_NODE_NAME_VALID:
            return nullptr;
        case RMW_NODE_NAME_INVALID_IS_EMPTY_STRING:
            return "node name must not be empty";
        case RMW_NODE_NAME_INVALID_CONTAINS_UNALLOWED_CHARACTERS:
            return "node name must not contain characters other than alphanumerics or '_'";
        case RMW_NODE_NAME_INVALID_STARTS_WITH_NUMBER:
            return "node name must not start with a number";
        case RMW_NODE_NAME_INVALID_TOO_LONG:
            return "node name length should not exceed the maximum node name length";
        default:
            return "unknown result code for rmw node name validation";
        }
    }

    // Checks a name as the user writes it, before expansion. Unlike a full topic name it may be
    // relative, start with '~' or contain "{...}". No length limit is applied, because the final
    // length is known only after expansion.
    rcl_ret_t rcl_validate_topic_name_with_size(const char* name, size_t length, int* result, size_t* index)
    {
        if (!name || !result)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        if (length == 0)
        {
            setResult(result, index, RCL_TOPIC_NAME_INVALID_IS_EMPTY_STRING, 0);
            return RCL_RET_OK;
        }
        // The later digit test looks only at characters after a slash, so the first token of a
        // relative name such as "1abc" is covered here.
        if (isDigit(name[0]))
        {
            setResult(result, index, RCL_TOPIC_NAME_INVALID_NAME_TOKEN_STARTS_WITH_NUMBER, 0);
            return RCL_RET_OK;
        }
        if (name[length - 1] == '/')
        {
            setResult(result, index, RCL_TOPIC_NAME_INVALID_ENDS_WITH_FORWARD_SLASH, length - 1);
            return RCL_RET_OK;
        }
        // State of the scan: whether a '{' is still open, and where the latest one was. The
        // position serves the digit test and the report of a brace that is never closed.
        bool in_brace = false;
        size_t brace_at = 0;
        for (size_t i = 0; i < length; ++i)
        {
            char c = name[i];
            if (isAlnum(c))
            {
                // Only the first character after the brace is restricted: "{1a}" is rejected at
                // index 1, while "{a1}" passes.
                if (isDigit(c) && in_brace && i > 0 && i - 1 == brace_at)
                {
                    setResult(result, index, RCL_TOPIC_NAME_INVALID_SUBSTITUTION_STARTS_WITH_NUMBER, i);
                    return RCL_RET_OK;
                }
            }
            else if (c == '_')
            {
            }
            else if (c == '/')
            {
                // A slash separates tokens and may not occur inside a substitution name, so
                // "{a/b}" fails at index 2.
                if (in_brace)
                {
                    setResult(result, index,
                              RCL_TOPIC_NAME_INVALID_SUBSTITUTION_CONTAINS_UNALLOWED_CHARACTERS, i);
                    return RCL_RET_OK;
                }
            }
            else if (c == '~')
            {
                // The tilde stands for the node's own name and has a meaning only at the very
                // start; "a/~" is rejected at index 2.
                if (i != 0)
                {
                    setResult(result, index, RCL_TOPIC_NAME_INVALID_MISPLACED_TILDE, i);
                    return RCL_RET_OK;
                }
            }
            else if (c == '{')
            {
                brace_at = i;
                // Braces do not nest: "{a{b}}" fails at the second '{', index 2.
                if (in_brace)
                {
                    setResult(result, index,
                              RCL_TOPIC_NAME_INVALID_SUBSTITUTION_CONTAINS_UNALLOWED_CHARACTERS, i);
                    return RCL_RET_OK;
                }
                in_brace = true;
            }
            else if (c == '}')
            {
                if (!in_brace)
                {
                    setResult(result, index, RCL_TOPIC_NAME_INVALID_UNMATCHED_CURLY_BRACE, i);
                    return RCL_RET_OK;
                }
                in_brace = false;
            }
            else
            {
                // The same character gets a different verdict inside and outside braces, so that
                // the message points at the right rule.
                setResult(result, index,
                          in_brace ? RCL_TOPIC_NAME_INVALID_SUBSTITUTION_CONTAINS_UNALLOWED_CHARACTERS
                                   : RCL_TOPIC_NAME_INVALID_CONTAINS_UNALLOWED_CHARACTERS,
                          i);
                return RCL_RET_OK;
            }
        }
        // For "a/{b" the index is 2, the opening brace, rather than the end of the name. Passing
        // this point means each '{' has its '}', which substitute relies on.
        if (in_brace)
        {
            setResult(result, index, RCL_TOPIC_NAME_INVALID_UNMATCHED_CURLY_BRACE, brace_at);
            return RCL_RET_OK;
        }
        for (size_t i = 0; i + 1 < length; ++i)
        {
            // A digit right after a slash starts a token: "a/1b" is reported at index 2. The loop
            // stops one short of the end so that i + 1 stays inside the name.
            if (name[i] == '/')
            {
                if (isDigit(name[i + 1]))
                {
                    setResult(result, index, RCL_TOPIC_NAME_INVALID_NAME_TOKEN_STARTS_WITH_NUMBER, i + 1);
                    return RCL_RET_OK;
                }
            }
            else if (i == 1 && name[0] == '~')
            {
                setResult(result, index, RCL_TOPIC_NAME_INVALID_TILDE_NOT_FOLLOWED_BY_FORWARD_SLASH, 1);
                return RCL_RET_OK;
            }
        }
        *result = RCL_TOPIC_NAME_VALID;
        return RCL_RET_OK;
    }

    rcl_ret_t rcl_validate_topic_name(const char* name, int* result, size_t* index)
    {
        if (!name)
        {
            return RCL_RET_INVALID_ARGUMENT;
        }
        return rcl_validate_topic_name_with_size(name, strlen(name), result, index);
    }

    // As in the other text functions, null means the name is valid and an unlisted code yields a
    // generic text.
    const char* rcl_topic_name_validation_result_string(int validation_result)
    {
        switch (validation_result)
        {
        case RCL_TOPIC_NAME_VALID:
            return nullptr;
        case RCL_TOPIC_NAME_INVALID_IS_EMPTY_STRING:
            return "topic name must not be empty string";
        case RCL_TOPIC_NAME_INVALID_ENDS_WITH_FORWARD_SLASH:
            return "topic name must not end with a forward slash";
        case RCL_TOPIC_NAME_INVALID_CONTAINS_UNALLOWED_CHARACTERS:
            return "topic name must not contain characters other than alphanumerics, '_', '~', '{', or '}'";
        case RCL_TOPIC_NAME_INVALID_NAME_TOKEN_STARTS_WITH_NUMBER:
            return "topic name token must not start with a number";
        case RCL_TOPIC_NAME_INVALID_UNMATCHED_CURLY_BRACE:
            return "topic name must not have unmatched (unbalanced) curly braces '{}'";
        case RCL_TOPIC_NAME_INVALID_MISPLACED_TILDE:
            return "topic name must not have tilde '~' unless it is the first character and followed by '/'";
        case RCL_TOPIC_NAME_INVALID_TILDE_NOT_FOLLOWED_BY_FORWARD_SLASH:
            return "topic name must not have a tilde '~' that is not followed by a forward slash '/'";
        case RCL_TOPIC_NAME_INVALID_SUBSTITUTION_CONTAINS_UNALLOWED_CHARACTERS:
            return "topic name substitutions must only contain alphanumerics and '_'";
        case RCL_TOPIC_NAME_INVALID_SUBSTITUTION_STARTS_WITH_NUMBER:
            return "topic name substitutions must not start with a number";
        default:
            return "unknown result code for rcl topic name validation";
        }
    }

    rcl_ret_t rcl_get_default_topic_name_substitutions(rcutils_string_map_t* string_map)
    {
        // No substitutions beyond {node} and {ns}/{namespace}, which the expansion handles itself.
        return string_map ? RCL_RET_OK : RCL_RET_INVALID_ARGUMENT;
    }

} // extern "C"

namespace
{

// Replaces every "{...}" of `text` with its value; the result is allocated with `allocator`.
rcl_ret_t substitute(const char* text, const char* node_name, const char* node_namespace,
                     const rcutils_string_map_t* substitutions, rcl_allocator_t allocator, char** out)
{
    // The first pass measures, the second writes.
    char* result = nullptr;
    // Counts output characters. It is reset at the start of each pass, and after the first one it
    // gives the buffer size without the terminator.
    size_t used = 0;
    for (int pass = 0; pass < 2; ++pass)
    {
        used = 0;
        // Walks the original text only. Inserted values are not scanned again, so braces inside a
        // value are copied as they are.
        for (const char* p = text; *p;)
        {
            const char* value = nullptr;
            size_t skip = 1;
            if (*p == '{')
            {
                // The closing brace is assumed to exist: text must have passed
                // rcl_validate_topic_name, otherwise strchr could return null.
                const char* close = strchr(p, '}');
                size_t key_length = static_cast<size_t>(close - p - 1);
                // Steps over the name and both braces: "{node}" has a key of 4 characters and
                // skips 6.
                skip = key_length + 2;
                // The built-in names are tried before the map, so an entry called "node", "ns" or
                // "namespace" in the map has no effect.
                if (key_length == 4 && strncmp(p + 1, "node", 4) == 0)
                {
                    value = node_name;
                }
                else if ((key_length == 2 && strncmp(p + 1, "ns", 2) == 0) ||
                         (key_length == 9 && strncmp(p + 1, "namespace", 9) == 0))
                {
                    value = node_namespace;
                }
                else
                {
                    // The key is not zero-terminated inside the text, hence the lookup with a
                    // length.
                    value = rcutils_string_map_getn(substitutions, p + 1, key_length);
                    if (!value)
                    {
                        RCL_SET_ERROR_MSG("unknown substitution in topic name");
                        // Null during the measuring pass, where an unknown name normally shows up,
                        // so there is nothing to release then.
                        if (result)
                        {
                            allocator.deallocate(result, allocator.state);
                        }
                        return RCL_RET_UNKNOWN_SUBSTITUTION;
                    }
                }
            }
            // Without a value a single ordinary character is copied. For "{node}/x" and the node
            // "cam" the total is 3 + 1 + 1 = 5, so 6 bytes are allocated.
            size_t n = value ? strlen(value) : 1;
            if (result)
            {
                memcpy(result + used, value ? value : p, n);
            }
            used += n;
            p += skip;
        }
        if (pass == 0)
        {
            // Having a buffer is what turns the next pass into the writing one. Both passes must
            // see the same values, or the size would not fit.
            result = static_cast<char*>(allocator.allocate(used + 1, allocator.state));
            if (!result)
            {
                return RCL_RET_BAD_ALLOC;
            }
        }
    }
    result[used] = '\0';
    *out = result;
    return RCL_RET_OK;
}

} // namespace

// Builds the absolute name in a fixed order: '~' is replaced first, then the substitutions, then
// the namespace is put in front if the result is still relative. On success the caller owns
// *output and releases it with the same allocator. The inputs are validated up front because the
// later steps depend on balanced braces and on a namespace with a leading slash.
extern "C" rcl_ret_t rcl_expand_topic_name(const char* input, const char* node_name,
                                           const char* node_namespace,
                                           const rcutils_string_map_t* substitutions,
                                           rcl_allocator_t allocator, char** output)
{
    if (!input || !node_name || !node_namespace || !substitutions || !output)
    {
        return RCL_RET_INVALID_ARGUMENT;
    }
    int result = 0;
    // The position of an error is not needed here, so no index is passed. A return of RCL_RET_OK
    // alone does not mean the name is valid; the verdict follows in result.
    rcl_ret_t ret = rcl_validate_topic_name(input, &result, nullptr);
    if (ret != RCL_RET_OK)
    {
        return ret;
    }
    if (result != RCL_TOPIC_NAME_VALID)
    {
        RCL_SET_ERROR_MSG("topic name is invalid");
        return RCL_RET_TOPIC_NAME_INVALID;
    }
    // result is reused for the next two checks, so each verdict has to be read before the next
    // validator runs.
    if (rmw_validate_node_name(node_name, &result, nullptr) != RMW_RET_OK || result != RMW_NODE_NAME_VALID)
    {
        RCL_SET_ERROR_MSG("node name is invalid");
        return RCL_RET_NODE_INVALID_NAME;
    }
    if (rmw_validate_namespace(node_namespace, &result, nullptr) != RMW_RET_OK ||
        result != RMW_NAMESPACE_VALID)
    {
        RCL_SET_ERROR_MSG("node namespace is invalid");
        return RCL_RET_NODE_INVALID_NAMESPACE;
    }
    bool has_substitution = strchr(input, '{') != nullptr;
    // Already complete, but still copied, so that the caller can release every output in the same
    // way.
    if (input[0] == '/' && !has_substitution)
    {
        *output = rcutils_strdup(input, allocator);
        return *output ? RCL_RET_OK : RCL_RET_BAD_ALLOC;
    }
    // A valid namespace of length 1 can only be "/". It already ends in a slash, so the formats
    // below must not add another.
    const bool root_namespace = strlen(node_namespace) == 1;
    char* local = nullptr;
    if (input[0] == '~')
    {
        // With namespace "/robot" and node "cam", "~/x" becomes "/robot/cam/x"; in the root
        // namespace it becomes "/cam/x". The slash after the tilde comes from input + 1, and a
        // bare "~" gives just the node's path.
        local = rcutils_format_string(allocator, root_namespace ? "%s%s%s" : "%s/%s%s", node_namespace,
                                      node_name, input + 1);
        if (!local)
        {
            return RCL_RET_BAD_ALLOC;
        }
    }
    if (has_substitution)
    {
        char* substituted = nullptr;
        // Works on the tilde-expanded text if there is one. Node name and namespace have been
        // validated and contain no braces, so only substitutions from the input are found.
        ret = substitute(local ? local : input, node_name, node_namespace, substitutions, allocator,
                         &substituted);
        // Released before the return code is examined, so the intermediate text is not leaked when
        // substitution fails.
        if (local)
        {
            allocator.deallocate(local, allocator.state);
        }
        if (ret != RCL_RET_OK)
        {
            return ret;
        }
        local = substituted;
    }
    const char* current = local ? local : input;
    // Tested after substitution, because a name such as "{ns}/x" may have become absolute by then.
    // With namespace "/robot" and node "cam", "{node}/x" is "cam/x" at this point and ends up as
    // "/robot/cam/x".
    if (current[0] != '/')
    {
        char* absolute =
            rcutils_format_string(allocator, root_namespace ? "%s%s" : "%s/%s", node_namespace, current);
        // current may point into local, so local can be released only after the new string has
        // been formatted.
        if (local)
        {
            allocator.deallocate(local, allocator.state);
        }
        if (!absolute)
        {
            return RCL_RET_BAD_ALLOC;
        }
        local = absolute;
    }
    *output = local;
    // local is set on every path that gets here: an absolute input without substitutions returned
    // earlier, and each other case has built a new string.
    return RCL_RET_OK;
}
