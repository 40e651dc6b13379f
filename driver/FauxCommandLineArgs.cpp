/*
 * Builds a heap-allocated argument vector from the space-separated remap rules in one
 * configuration string, and frees it again. Ros_ConstructFauxArgv splits the text, and the static
 * helpers append copies while advancing a shared count, so that count covers just the entries that
 * own memory. A failure after the first entry goes through Ros_FauxArgv_Abandon, which releases
 * what was copied. The caller keeps the returned count and passes it to Ros_CleanupFauxArgv with
 * the same array.
 */
#include "FauxCommandLineArgs.h"

#include <rcutils/split.h>
#include <rcutils/strdup.h>
#include <rcutils/types/string_array.h>

#include "quelvo.h"
#include "Debug.h"
#include "ErrorHandling.h"
#include "MemoryAllocation.h"

static const char* const ROS_ARGS_BEGIN = "--ros-args";
static const char* const ROS_ARGS_REMAP = "-r";
static const char* const ROS_ARGS_END = "--";

// A vector with a null entry would let the parser read a rule that is not there.
static BOOL Ros_FauxArgv_Append(char** argv, int* argc, const char* text)
{
    argv[*argc] = rcutils_strdup(text, g_velarix2_Allocator);
    if (argv[*argc] == NULL)
        return FALSE;
    (*argc)++;
    return TRUE;
}

// Nulls the entries after freeing them, because Ros_CleanupFauxArgv leaves the old pointers in the
// array.
static int Ros_FauxArgv_Abandon(char** argv, int argc)
{
    Ros_CleanupFauxArgv(argv, argc);
    for (int i = 0; i < argc; i++)
        argv[i] = NULL;
    return -1;
}

static BOOL Ros_FauxArgv_AppendRules(const rcutils_string_array_t* words, char** argv, int* argc,
                                     size_t argc_max, int* numRules)
{
    for (size_t i = 0; i < words->size; i++)
    {
        // Leaving a rule out silently would change what the node is remapped to.
        if ((size_t)*argc + 2 > argc_max)
        {
            // One begin and one end marker plus two entries per rule: with argc_max 32 that is (32
            // - 2) / 2 = 15 rules.
            Ros_Debug_BroadcastMsg("Remap rule '%s' does not fit: at most %d rules are accepted",
                                   words->data[i], (int)((argc_max - 2) / 2));
            return FALSE;
        }
        if (!Ros_FauxArgv_Append(argv, argc, ROS_ARGS_REMAP) ||
            !Ros_FauxArgv_Append(argv, argc, words->data[i]))
        {
            Ros_Debug_BroadcastMsg("Out of memory copying remap rule '%s'", words->data[i]);
            return FALSE;
        }
        Ros_Debug_BroadcastMsg("remap rule(%d): %s '%s'", *numRules, ROS_ARGS_REMAP, words->data[i]);
        (*numRules)++;
        // Counted before the test, so 15 rules pass and the 16th raises the alarm, provided argv
        // had room for it.
        if (*numRules > MAX_REMAP_RULE_NUM)
        {
            qvSetAlarm(ALARM_CONFIGURATION_FAIL, "Too many remap rules",
                       SUBCODE_CONFIGURATION_TOO_MANY_REMAP_RULES);
            return FALSE;
        }
    }
    return TRUE;
}

int Ros_ConstructFauxArgv(const char* remap_rules, char** argv, size_t argc_max)
{
    if (argc_max < 2)
        return -1;

    int argc = 0;
    int numRules = 0;
    if (!Ros_FauxArgv_Append(argv, &argc, ROS_ARGS_BEGIN))
        return -1;

    // Zero-initialised because the array is finalised below whether or not the split succeeded.
    rcutils_string_array_t words = rcutils_get_zero_initialized_string_array();
    // A failed split would otherwise look like an empty rule text: the node would lose its rules silently.
    BOOL rulesFit = FALSE;
    if (rcutils_split(remap_rules, ' ', g_velarix2_Allocator, &words) != RCUTILS_RET_OK)
        Ros_Debug_BroadcastMsg("Out of memory splitting the remap rules '%s'", remap_rules);
    else
        rulesFit = Ros_FauxArgv_AppendRules(&words, argv, &argc, argc_max, &numRules);
    if (rcutils_string_array_fini(&words) != RCUTILS_RET_OK)
        Ros_Debug_BroadcastMsg("Failed releasing the split remap rules");

    // The end marker needs a slot of its own: with argc_max 3, one rule fills the array and the
    // whole vector is given up.
    if (!rulesFit || (size_t)argc == argc_max || !Ros_FauxArgv_Append(argv, &argc, ROS_ARGS_END))
        return Ros_FauxArgv_Abandon(argv, argc);

    Ros_Debug_BroadcastMsg("num parsed remap rules: %d", numRules);
    Ros_Debug_BroadcastMsg("faux argc: %d", argc);
    return argc;
}

void Ros_CleanupFauxArgv(char** argv, int argc)
{
    for (int i = 0; i < argc; i++)
    {
        if (argv[i] != NULL)
            g_velarix2_Allocator.deallocate(argv[i], g_velarix2_Allocator.state);
    }
}
