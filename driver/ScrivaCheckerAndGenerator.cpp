/*
 * Validates the robot job named in g_nodeConfigSettings and generates it when the controller
 * reports it missing. Validation saves the controller's job to the RAM drive and reads that copy
 * in two passes over one open file, first the header up to "NOP" and then the body, so the passes
 * cannot be swapped. Generation writes a job file to the same RAM path, deletes the controller's
 * job of that name and loads the new one. Both directions share rosInitJobLines, as the text to
 * write and as the text to compare with. Failures end in an alarm whose subcode tells the failed
 * step.
 */
#include "ScrivaCheckerAndGenerator.h"

#include "ConfigFile.h"
#include "ControllerStatusIO.h"
#include "CtrlGroup.h"
#include "Debug.h"
#include "FileUtilityFunctions.h"
#include "MemoryAllocation.h"
#include "PlatformLib.h"

#include <rcutils/split.h>
#include <rcutils/types/string_array.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{
const char* const DRAM_DRIVE = "QVRAM1:0";
// The save and load calls take the drive as this number, while create, open and remove take it as
// the path text above. Both must mean the same drive, or the file written is not the file loaded.
const int DRIVE_DRAM = 1;
const int LINE_BUFFER_SIZE = 512;
const int JOB_NAME_SIZE = 33;

// One GROUP line per robot (with its base axis) and per station: at most one per control group.
const int HEADER_GROUP_LINES = MAX_CONTROLLABLE_GROUPS;
const int HEADER_TAGS_PER_LINE = 3;
const char* const GROUP_LABEL = "///GROUP";
// Must equal the length of GROUP_LABEL without its terminator, because the line's number is parsed
// from the character right behind the label.
const size_t GROUP_LABEL_LENGTH = 8;

// Offsets from a tag's number to a group id: RB1 is group 0, BS1 is group 8 and ST1 is group 16.
// The job writer applies the inverse with its own constants (+ 1, - 7, - 15), so the two places
// must change together.
const int ROBOT_ID_BASE = 0;
const int BASE_AXIS_ID_BASE = 8;
const int STATION_ID_BASE = 16;

const int ALARM_JOB = 8014;
const int SUBCODE_VALIDATE_FAILED = 0;
const int SUBCODE_INVALID_JOB = 1;
const int SUBCODE_GENERATE_FAILED = 2;
const int SUBCODE_LOAD_FAILED = 3;

// The body switches both outputs off, turns 889 on after a short timer, waits until 890 is on and
// switches both off again. The first entry also marks the end of the header for the checker, so it
// has to stay in front.
const char* const rosInitJobLines[] = {
    "NOP",
    "DOUT OT#(890) OFF",
    "DOUT OT#(889) OFF",
    "TIMER T=0.05",
    "DOUT OT#(889) ON",
    "WAIT OT#(890)=ON",
    "DOUT OT#(890) OFF",
    "DOUT OT#(889) OFF",
    "END",
};
const int JOB_BODY_LINE_COUNT = sizeof(rosInitJobLines) / sizeof(rosInitJobLines[0]);

// A row is the number on the GROUP line minus one, and its cells hold group ids, with -1 for an
// unused cell.
typedef INT32 HeaderGroupTable[HEADER_GROUP_LINES][HEADER_TAGS_PER_LINE];

int Ros_ScrivaChecker_TagBase(const char* tag)
{
    if (strstr(tag, "RB") != NULL)
        return ROBOT_ID_BASE;
    if (strstr(tag, "BS") != NULL)
        return BASE_AXIS_ID_BASE;
    if (strstr(tag, "ST") != NULL)
        return STATION_ID_BASE;
    // Text with none of the three prefixes is numbered like a robot.
    return ROBOT_ID_BASE;
}

int Ros_ScrivaChecker_TagNumber(const char* tag)
{
    // Tags are two letters and a number ("RB1"); shorter text has no number.
    if (strnlen(tag, 3) < 3)
        return 0;
    // atoi yields 0 when no digits follow the two letters.
    return atoi(tag + 2);
}

// Fills one row of the table from one GROUP line; FALSE when the line could not be split, which
// ends the reading of the header.
BOOL Ros_ScrivaChecker_ParseGroupLine(const char* line, HeaderGroupTable table)
{
    // Both arrays start zero-initialised so that the two fini calls at the end are valid on each
    // path, including those where the tags were not split.
    rcutils_string_array_t parts = rcutils_get_zero_initialized_string_array();
    rcutils_string_array_t tags = rcutils_get_zero_initialized_string_array();
    BOOL keepReading = TRUE;

    // "///GROUP2 RB2,BS2" splits at the space into the label with its number and the tag list.
    rcutils_ret_t ret = rcutils_split(line, ' ', g_velarix2_Allocator, &parts);
    if (ret != RCUTILS_RET_OK)
    {
        Ros_Debug_BroadcastMsg("Failed to parse the GROUP label from the indvidual tags (%d)", (int)ret);
        keepReading = FALSE;
    }
    else if (parts.size >= 2 && strnlen(parts.data[0], GROUP_LABEL_LENGTH) == GROUP_LABEL_LENGTH)
    {
        // "///GROUP2" gives row 1. A label without a number gives row -1, which the range test
        // below refuses.
        int row = atoi(parts.data[0] + GROUP_LABEL_LENGTH) - 1;
        ret = rcutils_split(parts.data[1], ',', g_velarix2_Allocator, &tags);
        if (ret != RCUTILS_RET_OK)
        {
            Ros_Debug_BroadcastMsg("Failed to parse the GROUP tags (%d)", (int)ret);
            keepReading = FALSE;
        }
        else if (row >= 0 && row < HEADER_GROUP_LINES)
        {
            // Tags beyond the table's width are ignored rather than written past it.
            for (size_t pos = 0; pos < tags.size && pos < (size_t)HEADER_TAGS_PER_LINE; pos++)
            {
                const char* tag = tags.data[pos];
                // For "RB2,BS2" the cells become 2 - 1 + 0 = 1 and 2 - 1 + 8 = 9.
                table[row][pos] = Ros_ScrivaChecker_TagNumber(tag) - 1 + Ros_ScrivaChecker_TagBase(tag);
            }
        }
    }
    // A GROUP line without a tag list names no group.

    rcutils_ret_t tagsReleased = rcutils_string_array_fini(&tags);
    rcutils_ret_t partsReleased = rcutils_string_array_fini(&parts);
    if (tagsReleased != RCUTILS_RET_OK || partsReleased != RCUTILS_RET_OK)
        Ros_Debug_BroadcastMsg("Failed to release the parsed GROUP tags");
    return keepReading;
}

// Searches the whole table because the check asks only whether a group is named somewhere in the
// header, not on which line.
BOOL Ros_ScrivaChecker_TableHasGroupId(HeaderGroupTable table, INT32 groupId)
{
    for (int row = 0; row < HEADER_GROUP_LINES; row++)
        for (int pos = 0; pos < HEADER_TAGS_PER_LINE; pos++)
            if (table[row][pos] == groupId)
                return TRUE;
    return FALSE;
}

void Ros_ScrivaChecker_FormJobPath(char* path, size_t size)
{
    snprintf(path, size, "%s\\%s.JQD", DRAM_DRIVE, g_nodeConfigSettings.scriva_job_name);
}

// Writes every line of the job; FALSE as soon as one line is not written whole.
BOOL Ros_ScrivaChecker_WriteJobFile(int fd)
{
    // Cleared first, so the DATE line shows zeros and not stack contents if the call fills nothing
    // in.
    QV_CALENDAR_RSP_DATA calendar;
    memset(&calendar, 0, sizeof(calendar));
    qvGetCalendar(&calendar);

    BOOL ok = TRUE;
    // The && chain skips the remaining writes once one has failed.
    ok = ok && FileUtilityFunctions_WriteLine(fd, "/JOB");
    ok = ok && FileUtilityFunctions_WriteLine(fd, "//NAME %s", g_nodeConfigSettings.scriva_job_name);
    ok = ok && FileUtilityFunctions_WriteLine(fd, "//POS");
    ok = ok && FileUtilityFunctions_WriteLine(fd, "///NPOS 0,0,0,0,0,0");
    ok = ok && FileUtilityFunctions_WriteLine(fd, "//INST");
    ok = ok &&
         FileUtilityFunctions_WriteLine(fd, "///DATE %d/%02d/%02d %02d:%02d", calendar.usYear,
                                        calendar.usMonth, calendar.usDay, calendar.usHour, calendar.usMin);
    ok = ok && FileUtilityFunctions_WriteLine(fd, "///COMM AUTO-GENERATED BY Velarix2");
    ok = ok && FileUtilityFunctions_WriteLine(fd, "///ATTR SC,RW");

    // Counts the GROUP lines written, not the control groups, so skipped base axes leave no gap. A
    // robot 0 on base axis 8 plus a station 16 gives "///GROUP1 RB1,BS1" and "///GROUP2 ST1".
    int lineNo = 1;
    for (int groupNo = 0; ok && groupNo < g_Ros_Controller.numGroup; groupNo++)
    {
        CtrlGroup* group = g_Ros_Controller.ctrlGroups[groupNo];
        if (group == NULL)
            continue;

        char line[LINE_BUFFER_SIZE];
        UINT32 groupId = (UINT32)group->groupId;
        if (Ros_CtrlGroup_IsRobot(group))
        {
            snprintf(line, sizeof(line), "///GROUP%d RB%d", lineNo, (int)groupId + 1);
            // -1 marks a robot without a base axis.
            if (group->baseTrackGroupId != -1)
            {
                // The base axis tag is appended behind the text already there, with only the rest
                // of the buffer offered to snprintf.
                size_t used = Ros_strnlen(line, sizeof(line));
                snprintf(line + used, sizeof(line) - used, ",BS%d", (int)group->baseTrackGroupId - 7);
            }
        }
        else if (Ros_CtrlGroup_IsStation(group))
            snprintf(line, sizeof(line), "///GROUP%d ST%d", lineNo, (int)groupId - 15);
        else
            continue; // base axes appear on their robot's line

        // The finished line goes in as an argument, so a percent sign in it would not be read as a
        // format.
        ok = FileUtilityFunctions_WriteLine(fd, "%s", line);
        lineNo++;
    }

    for (int i = 0; ok && i < JOB_BODY_LINE_COUNT; i++)
        ok = FileUtilityFunctions_WriteLine(fd, "%s", rosInitJobLines[i]);
    return ok;
}
} // namespace

// Compares in one direction: each control group present on the controller must be named in the
// header, while additional groups in the header do not fail the check.
BOOL Ros_ScrivaChecker_CheckHeaderForGroupCombinations(int fd)
{
    HeaderGroupTable table;
    // No tag has been read yet, and -1 keeps an empty cell from matching group 0.
    for (int row = 0; row < HEADER_GROUP_LINES; row++)
        for (int pos = 0; pos < HEADER_TAGS_PER_LINE; pos++)
            table[row][pos] = -1;

    char line[LINE_BUFFER_SIZE];
    while (FileUtilityFunctions_ReadLine(fd, line, sizeof(line)))
    {
        // Stopping here leaves "NOP" consumed, which is where the body check expects to start.
        if (strcmp(line, rosInitJobLines[0]) == 0)
            break;
        if (strstr(line, GROUP_LABEL) == NULL)
            continue;
        // Rows filled before an unreadable line are kept, and the lookup below decides with those.
        if (!Ros_ScrivaChecker_ParseGroupLine(line, table))
            break;
    }

    for (int groupNo = 0; groupNo < g_Ros_Controller.numGroup; groupNo++)
    {
        CtrlGroup* group = g_Ros_Controller.ctrlGroups[groupNo];
        if (group != NULL && !Ros_ScrivaChecker_TableHasGroupId(table, group->groupId))
            return FALSE;
    }
    return TRUE;
}

BOOL Ros_ScrivaChecker_CheckScrivaLines(int fd)
{
    char line[LINE_BUFFER_SIZE];
    // Starts at 1 because entry 0, "NOP", was consumed by the header check.
    int expected = 1;
    while (FileUtilityFunctions_ReadLine(fd, line, sizeof(line)))
    {
        if (expected == JOB_BODY_LINE_COUNT)
            return FALSE; // something follows "END"
        // The comparison is exact, so even a difference in spacing counts as a mismatch.
        if (strcmp(line, rosInitJobLines[expected]) != 0)
        {
            Ros_Debug_BroadcastMsg("%s: mismatch: line %d, expected: '%s', got: '%s'",
                                   "Ros_ScrivaChecker_CheckScrivaLines", expected, rosInitJobLines[expected],
                                   line);
            return FALSE;
        }
        expected++;
    }
    return TRUE;
}

// Writes the complete file before touching the controller's job, so a failure to create or write
// it leaves that job as it was.
void Ros_ScrivaChecker_CreateJob()
{
    char path[LINE_BUFFER_SIZE];
    Ros_ScrivaChecker_FormJobPath(path, sizeof(path));

    int fd = qvCreate(path, 1);
    Ros_Debug_BroadcastMsg("Generating SCRIVA job in temporary location '%s'", path);
    if (fd < 0)
    {
        qvSetAlarm(ALARM_JOB, "Velarix2 failed to generate job", SUBCODE_GENERATE_FAILED);
        Ros_Debug_BroadcastMsg("Could not create job on DRAM drive");
        return;
    }

    BOOL written = Ros_ScrivaChecker_WriteJobFile(fd);
    // Closed on both outcomes, and before the controller is asked to load the file by name.
    qvClose(fd);
    if (!written)
    {
        // Loading a cut-off job would replace whatever the controller holds with garbage.
        qvSetAlarm(ALARM_JOB, "Velarix2 failed to generate job", SUBCODE_GENERATE_FAILED);
        Ros_Debug_BroadcastMsg("Could not write job on DRAM drive");
        return;
    }

    QV_DELETE_JOB_SEND_DATA deleteRequest;
    QV_STD_RSP_DATA deleteReply;
    memset(&deleteRequest, 0, sizeof(deleteRequest));
    memset(&deleteReply, 0, sizeof(deleteReply));
    snprintf(deleteRequest.cJobName, sizeof(deleteRequest.cJobName), "%s",
             g_nodeConfigSettings.scriva_job_name);
    // The reply is not examined: when ValidateJob calls this, the job is already reported missing,
    // and the load below decides the outcome.
    qvDeleteJob(&deleteRequest, &deleteReply);

    // The 5 extra bytes are for ".JQD" and the terminator.
    char fileName[JOB_NAME_SIZE + 5];
    snprintf(fileName, sizeof(fileName), "%s.JQD", g_nodeConfigSettings.scriva_job_name);
    int ret = qvLoadFile(DRIVE_DRAM, "", fileName);
    if (ret == 0)
        Ros_Debug_BroadcastMsg("Generated SCRIVA job, loaded as '%s'", g_nodeConfigSettings.scriva_job_name);
    else
    {
        qvSetAlarm(ALARM_JOB, "Velarix2 failed to load job", SUBCODE_LOAD_FAILED);
        Ros_Debug_BroadcastMsg("Could not load job to CMOS: 0x%04X", ret);
    }
}

// A missing job is generated, while one that exists but differs is only reported through an alarm
// and stays on the controller.
void Ros_ScrivaChecker_ValidateJob()
{
    const char* jobName = g_nodeConfigSettings.scriva_job_name;
    Ros_Debug_BroadcastMsg("Checking validity of robot job: %s", jobName);

    char fileName[1024];
    // The 16 extra bytes take the drive name and backslash, 9 characters together.
    char path[1024 + 16];
    snprintf(fileName, sizeof(fileName), "%s.JQD", jobName);
    snprintf(path, sizeof(path), "%s\\%s", DRAM_DRIVE, fileName);
    // Clears a copy left by an earlier run, so that what is opened below comes from the save in
    // this call. The result is ignored because there may be no such file.
    qvRemove(path);

    int ret = qvSaveFile(DRIVE_DRAM, "", fileName);
    if (ret == QV_ERR_JOB_NOT_FOUND)
    {
        Ros_Debug_BroadcastMsg("Job file doesn't exist");
        Ros_ScrivaChecker_CreateJob();
        return;
    }
    if (ret != 0)
    {
        // Only a job the controller reports missing may be generated: a copy that failed for any
        // other reason says nothing about the job, and generating would delete it.
        Ros_Debug_BroadcastMsg("Could not copy job '%s' for validation: 0x%04X", jobName, ret);
        qvSetAlarm(ALARM_JOB, "Velarix2 failed to validate job", SUBCODE_VALIDATE_FAILED);
        return;
    }

    // Tested only after the save, so a missing job is still generated when custom jobs are
    // allowed; the setting waives just the comparison of contents.
    if (g_nodeConfigSettings.allow_custom_scriva_job)
    {
        Ros_Debug_BroadcastMsg("Skipping validation of robot job '%s'. allow_custom_scriva_job is true",
                               jobName);
        return;
    }

    int fd = qvOpen(path, 0, 0);
    if (fd < 0)
    {
        qvSetAlarm(ALARM_JOB, "Velarix2 failed to validate job", SUBCODE_VALIDATE_FAILED);
        return;
    }

    BOOL headerOk = Ros_ScrivaChecker_CheckHeaderForGroupCombinations(fd);
    if (!headerOk)
        Ros_Debug_BroadcastMsg("Job header has invalid group combinations");
    // The body is read only after a good header, since its starting position depends on the header
    // pass having reached "NOP".
    BOOL bodyOk = headerOk && Ros_ScrivaChecker_CheckScrivaLines(fd);
    if (!bodyOk)
        Ros_Debug_BroadcastMsg("Job has invalid contents");
    qvClose(fd);

    if (bodyOk)
        Ros_Debug_BroadcastMsg("Job is OK");
    else
    {
        Ros_Debug_BroadcastMsg("Job exists, but is invalid.");
        qvSetAlarm(ALARM_JOB, "Invalid Velarix2 job detected", SUBCODE_INVALID_JOB);
    }
}
