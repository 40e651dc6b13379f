/*
 * Loads the driver's settings from a YAML file into one global structure and checks them before
 * use. Ros_ConfigFile_Parse sets defaults, imports a newer file from the USB drive if there is
 * one, then rereads the SRAM file until an attempt succeeds. The parser hands over one event at a
 * time: a scalar selects an entry of the item table, and the next scalar is converted and stored
 * through that entry's pointer. The parse state lives in file-level variables, so it must be reset
 * before each attempt and two parses must not overlap. Validation runs last: critical errors stop
 * the driver, while others are corrected or turn a feature off.
 */
#include "ConfigFile.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yaml.h>

#include "Debug.h"
#include "ErrorHandling.h"
#include "main.h"

// The item table below holds pointers into this object, so parsing writes straight into it. A key
// the file leaves out keeps its default.
Ros_Configuration_Settings g_nodeConfigSettings;

// Parse state of the current attempt.
static Configuration_Item* activeItem = NULL;
// Depth of open lists under joint_names: 1 inside the outer list, 2 inside a group's list, and 0
// again once the whole value has ended.
static int nestedListCounter = 0;
// Names the current group can still take. When a list closes it is also the number of slots to
// skip to reach the next group.
static int jointIteratorCountdownPerGroup = MAX_CONFIG_JOINTS_PER_GROUP;
// Next slot to fill. It walks the two-dimensional name table as one flat row and may rest one past
// the last slot, where nothing may be written.
static char (*joint_names_iterator)[MAX_JOINT_NAME_LENGTH] = NULL;
// Set when the file names a job the driver must refuse; the critical validation stops on it.
static BOOL Ros_ConfigFile_JobNameRefused = FALSE;
// The domain id's text when it is not a whole number; the critical validation stops on it.
static char Ros_ConfigFile_RefusedDomainId[MAX_CONFIG_STRING_LENGTH] = "";

// Must equal the number of rows in the table. With fewer rows the rest would have a null key,
// which the strcmp in Ros_ConfigFile_SelectItem would then read.
#define CONFIG_ITEM_COUNT 24
// The path helpers receive a bare pointer and assume this size, so each buffer passed to them must
// be at least this large.
#define CONFIG_PATH_BUFFER 128
#define CONFIG_COPY_CHUNK 1024
// Pause between two attempts to read the SRAM file, in milliseconds.
#define CONFIG_RETRY_PERIOD_MS 3000.0f
// A configuration file is a few kilobytes; anything far larger is not one, and must not eat the heap.
#define CONFIG_MAX_FILE_SIZE (64 * 1024)
// Both suffixes are added to the full SRAM path, so the copy and the backup sit next to the
// working file and can take its place by a rename.
#define CONFIG_TEMP_SUFFIX ".tmp"
#define CONFIG_BACKUP_SUFFIX ".bak"

// Flat view of the table: joint j of group g is slot g * MAX_CONFIG_JOINTS_PER_GROUP + j. With
// eight joints per group, joint 2 of group 1 is slot 10.
static char (*const Ros_ConfigFile_JointNameSlots)[MAX_JOINT_NAME_LENGTH] =
    g_nodeConfigSettings.joint_names[0];
// Bound for each move of the joint name iterator; slot numbers run from 0 to this value minus 1.
static const int CONFIG_JOINT_SLOT_COUNT = MAX_CONFIG_GROUPS * MAX_CONFIG_JOINTS_PER_GROUP;

// Each row gives key, target, value type and target size. Keys are matched by name alone, whatever
// mapping encloses them, so a new key must be unique across the whole file. The size matters for
// strings alone and is 0 elsewhere. The value type must fit the target's real type, because the
// store functions cast the pointer without a check. Joint names are written through the iterator
// itself, not through this target.
Configuration_Item Ros_ConfigFile_Items[CONFIG_ITEM_COUNT] = {
    {"ros_domain_id", &g_nodeConfigSettings.ros_domain_id, Value_Int, 0},
    {"node_name", g_nodeConfigSettings.node_name, Value_String, MAX_CONFIG_STRING_LENGTH},
    {"node_namespace", g_nodeConfigSettings.node_namespace, Value_String, MAX_CONFIG_STRING_LENGTH},
    {"remap_rules", g_nodeConfigSettings.remap_rules, Value_String, MAX_REMAP_RULE_LENGTH},
    {"agent_ip_address", g_nodeConfigSettings.agent_ip_address, Value_String, MAX_CONFIG_STRING_LENGTH},
    {"agent_port_number", g_nodeConfigSettings.agent_port_number, Value_String, MAX_CONFIG_STRING_LENGTH},
    {"sync_timeclock_with_agent", &g_nodeConfigSettings.sync_timeclock_with_agent, Value_Bool, 0},
    {"namespace_tf", &g_nodeConfigSettings.namespace_tf, Value_Bool, 0},
    {"publish_tf", &g_nodeConfigSettings.publish_tf, Value_Bool, 0},
    {"joint_names", &joint_names_iterator, Value_JointNames, 0},
    {"log_to_stdout", &g_nodeConfigSettings.log_to_stdout, Value_Bool, 0},
    {"executor_sleep_period", &g_nodeConfigSettings.executor_sleep_period, Value_Int, 0},
    {"action_feedback_publisher_period", &g_nodeConfigSettings.action_feedback_publisher_period, Value_Int,
     0},
    {"controller_status_monitor_period", &g_nodeConfigSettings.controller_status_monitor_period, Value_Int,
     0},
    {"robot_status", &g_nodeConfigSettings.qos_robot_status, Value_Qos, 0},
    {"joint_states", &g_nodeConfigSettings.qos_joint_states, Value_Qos, 0},
    {"tf", &g_nodeConfigSettings.qos_tf, Value_Qos, 0},
    {"tf_frame_prefix", g_nodeConfigSettings.tf_frame_prefix, Value_String, MAX_CONFIG_STRING_LENGTH},
    {"stop_motion_on_disconnect", &g_nodeConfigSettings.stop_motion_on_disconnect, Value_Bool, 0},
    {"scriva_job_name", g_nodeConfigSettings.scriva_job_name, Value_String, MAX_JOB_NAME_LENGTH},
    {"allow_custom_scriva_job", &g_nodeConfigSettings.allow_custom_scriva_job, Value_Bool, 0},
    {"userlan_monitor_enabled", &g_nodeConfigSettings.userlan_monitor_enabled, Value_Bool, 0},
    {"userlan_monitor_port", &g_nodeConfigSettings.userlan_monitor_port, Value_UserLanPort, 0},
    {"ignore_missing_calib_data", &g_nodeConfigSettings.ignore_missing_calib_data, Value_Bool, 0},
};

// Words are compared exactly, so of the spellings of "true" just the three listed are accepted;
// "tRUE" is refused.
static const char* const BOOL_TRUE_WORDS[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                              "True", "TRUE", "on",  "On",  "ON",  "1"};
static const char* const BOOL_FALSE_WORDS[] = {"n",     "N",     "no",  "No",  "NO",  "false",
                                               "False", "FALSE", "off", "Off", "OFF", "0"};

//-----------------------------------------------------------------------------
// Defaults
//-----------------------------------------------------------------------------

void Ros_ConfigFile_ResetParseState(void)
{
    // With no active item the next scalar is taken as a key. A parse that broke off between a key
    // and its value would otherwise leave its item selected, and the first key of the next attempt
    // would be stored as that value.
    activeItem = NULL;
    nestedListCounter = 0;
    jointIteratorCountdownPerGroup = MAX_CONFIG_JOINTS_PER_GROUP;
    joint_names_iterator = Ros_ConfigFile_JointNameSlots;
    // Both refusals belong to the text that was parsed. If they were kept, a corrected file read
    // on a later attempt would still be stopped by the critical validation.
    Ros_ConfigFile_JobNameRefused = FALSE;
    Ros_ConfigFile_RefusedDomainId[0] = '\0';
}

// Writes each setting the item table can reach, so nothing from an earlier attempt remains. It
// runs again before each read, including the query for the MAC address.
void Ros_ConfigFile_SetAllDefaultValues(void)
{
    Ros_Configuration_Settings* cfg = &g_nodeConfigSettings;
    cfg->ros_domain_id = 0;

    UINT8 macId[6];
    Ros_ErrorHandling_GetLan1MacOrStop("Ros_ConfigFile_SetAllDefaultValues",
                                       SUBCODE_FAIL_MAC_ADDRESS_NODE_NAME, macId);
    // The last three MAC bytes, in two-digit hex, tell controllers apart that share the default
    // prefix. Bytes 0x0a, 0x1b and 0x2c give the ending "_0a_1b_2c".
    snprintf(cfg->node_name, sizeof(cfg->node_name), "%s_%02x_%02x_%02x", DEFAULT_NODE_NAME_PREFIX, macId[3],
             macId[4], macId[5]);

    // Empty is a valid result for the namespace and the remap rules. For the agent's address and
    // port it means "not given", and the critical validation stops on it, so the file has to
    // supply both.
    memset(cfg->node_namespace, 0, sizeof(cfg->node_namespace));
    memset(cfg->remap_rules, 0, sizeof(cfg->remap_rules));
    memset(cfg->agent_ip_address, 0, sizeof(cfg->agent_ip_address));
    memset(cfg->agent_port_number, 0, sizeof(cfg->agent_port_number));
    cfg->sync_timeclock_with_agent = TRUE;
    cfg->publish_tf = TRUE;
    cfg->namespace_tf = TRUE;
    // An empty first character marks a slot without a name; the printout relies on this too.
    memset(cfg->joint_names, 0, sizeof(cfg->joint_names));
    cfg->log_to_stdout = FALSE;
    cfg->executor_sleep_period = DEFAULT_EXECUTOR_SLEEP_PERIOD;
    cfg->action_feedback_publisher_period = DEFAULT_ACTION_FEEDBACK_PUBLISHER_PERIOD;
    cfg->controller_status_monitor_period = DEFAULT_CONTROLLER_STATUS_MONITOR_PERIOD;
    cfg->qos_robot_status = QOS_SENSOR_DATA;
    cfg->qos_joint_states = QOS_SENSOR_DATA;
    cfg->qos_tf = QOS_DEFAULT;
    memset(cfg->tf_frame_prefix, 0, sizeof(cfg->tf_frame_prefix));
    cfg->stop_motion_on_disconnect = TRUE;
    snprintf(cfg->scriva_job_name, sizeof(cfg->scriva_job_name), "%s", DEFAULT_SCRIVA_JOB_NAME);
    cfg->allow_custom_scriva_job = FALSE;
    cfg->userlan_monitor_enabled = TRUE;
    // Asks the non-critical validation to find the port that shares a network with the agent.
    cfg->userlan_monitor_port = CFG_ROS_USER_LAN_AUTO;
    cfg->ignore_missing_calib_data = FALSE;

    // The names were just cleared, so filling has to start again at the first slot.
    joint_names_iterator = Ros_ConfigFile_JointNameSlots;
}

//-----------------------------------------------------------------------------
// Import from USB
//-----------------------------------------------------------------------------

static BOOL Ros_ConfigFile_FormPath(char* path, const char* drive, const char* file)
{
    // snprintf returns the length the full text needs, without the terminator. A result of 127
    // fits the 128-byte buffer; 128 or more means the path was cut and must not be used.
    int length = snprintf(path, CONFIG_PATH_BUFFER, "%s\\%s", drive, file);
    return length >= 0 && length < CONFIG_PATH_BUFFER;
}

// Copies every byte or reports why not; a failed read is a failure, not the end of the file.
static BOOL Ros_ConfigFile_CopyFile(int fdSource, int fdDestination)
{
    // Copying in pieces keeps the stack use fixed whatever the file size. With full reads, a
    // 2500-byte file goes over as 1024, 1024 and 452 bytes, and the next read returns 0 and ends
    // the loop.
    char chunk[CONFIG_COPY_CHUNK];
    for (;;)
    {
        int bytesRead = qvRead(fdSource, chunk, CONFIG_COPY_CHUNK);
        if (bytesRead == 0)
            return TRUE;
        if (bytesRead < 0)
        {
            Ros_Debug_BroadcastMsg("Failed reading the configuration file on the USB drive (%d)", bytesRead);
            return FALSE;
        }
        int bytesWritten = qvWrite(fdDestination, chunk, bytesRead);
        // A short write counts as a failure as well. Going on after it would leave a gap in the
        // copy.
        if (bytesWritten != bytesRead)
        {
            // Two alarms share one subcode: the first names the remedy, the second what failed.
            qvSetAlarm(ALARM_CONFIGURATION_FAIL, "Initialize SRAMDRV.DAT",
                       SUBCODE_CONFIGURATION_WRITE_SRAM_FAIL);
            qvSetAlarm(ALARM_CONFIGURATION_FAIL, "Fail to copy config file",
                       SUBCODE_CONFIGURATION_WRITE_SRAM_FAIL);
            return FALSE;
        }
    }
}

// A file counts as present when it can be opened for a moment. The descriptor is closed at once,
// so this check does not hold the file open when the caller renames it.
static BOOL Ros_ConfigFile_FileExists(const char* path)
{
    int fd = qvOpen(path, 0, 0);
    if (fd < 0)
        return FALSE;
    qvClose(fd);
    return TRUE;
}

// With a four-character suffix the base path may have at most 123 characters: 123 + 4 = 127, plus
// the terminator.
static BOOL Ros_ConfigFile_FormSuffixedPath(char* path, const char* base, const char* suffix)
{
    int length = snprintf(path, CONFIG_PATH_BUFFER, "%s%s", base, suffix);
    if (length >= 0 && length < CONFIG_PATH_BUFFER)
        return TRUE;
    Ros_Debug_BroadcastMsg("ERROR: Path to config file on SRAM exceeds maximum. Config file must be loaded "
                           "through the pendant menu.");
    return FALSE;
}

// Either leaves a complete, closed copy at tempPath or no copy at all. The USB descriptor stays
// open and belongs to the caller.
static BOOL Ros_ConfigFile_CopyToTemporary(int fdUsb, const char* tempPath)
{
    // Clears what an interrupted import may have left. The result is ignored because normally
    // there is nothing to remove.
    qvRemove(tempPath);
    int fdTemp = qvCreate(tempPath, 1);
    if (fdTemp < 0)
    {
        qvSetAlarm(ALARM_CONFIGURATION_FAIL, "Set S2C1102=2; Init SRAMDRV.DAT",
                   SUBCODE_CONFIGURATION_CREATE_SRAM_FAIL);
        qvSetAlarm(ALARM_CONFIGURATION_FAIL, "Fail to copy config file",
                   SUBCODE_CONFIGURATION_CREATE_SRAM_FAIL);
        return FALSE;
    }

    BOOL copied = Ros_ConfigFile_CopyFile(fdUsb, fdTemp);
    // The close has to stay the first operand. With the order swapped, a failed copy would skip it
    // and leave the descriptor open. A failed close makes the copy invalid too, since its data may
    // not have reached the drive.
    if (qvClose(fdTemp) != 0 && copied)
    {
        Ros_Debug_BroadcastMsg("Failed closing the copy of the configuration file on the SRAM drive");
        copied = FALSE;
    }
    // The descriptor is closed by now, so the partial file can be deleted.
    if (!copied)
        qvRemove(tempPath);
    return copied;
}

// Moves the complete copy into place; the old file is set aside first and restored if that fails.
static BOOL Ros_ConfigFile_ReplaceWorkingFile(const char* tempPath, const char* sramPath,
                                              const char* backupPath)
{
    // Remembered before anything moves, because later steps must know whether there is a backup to
    // restore or delete. On a first import there is none.
    BOOL hadOldFile = Ros_ConfigFile_FileExists(sramPath);
    // An old backup would occupy the name the next rename needs.
    qvRemove(backupPath);
    // If the old file cannot be set aside, nothing has changed yet, and returning here leaves it
    // in use.
    if (hadOldFile && qvRename(sramPath, backupPath) != 0)
    {
        Ros_Debug_BroadcastMsg("Failed setting the old configuration file aside ('%s')", backupPath);
        return FALSE;
    }
    if (qvRename(tempPath, sramPath) != 0)
    {
        Ros_Debug_BroadcastMsg("Failed moving the copied configuration file into place ('%s')", sramPath);
        // Puts the old file back under its working name, so the driver still finds its previous
        // settings.
        if (hadOldFile)
            qvRename(backupPath, sramPath);
        return FALSE;
    }
    // The backup goes last, once the new file is in place; until then it is the one copy of the
    // old settings.
    if (hadOldFile)
        qvRemove(backupPath);
    return TRUE;
}

// The working file is replaced only by a complete copy, so a failed import leaves it as it was.
static BOOL Ros_ConfigFile_CopyUsbToSram(int fdUsb, const char* sramPath)
{
    // Both paths are formed before any file is touched, so a path that is too long ends the import
    // without side effects.
    char tempPath[CONFIG_PATH_BUFFER];
    char backupPath[CONFIG_PATH_BUFFER];
    if (!Ros_ConfigFile_FormSuffixedPath(tempPath, sramPath, CONFIG_TEMP_SUFFIX) ||
        !Ros_ConfigFile_FormSuffixedPath(backupPath, sramPath, CONFIG_BACKUP_SUFFIX))
        return FALSE;

    // A failure in this step has already been reported, and its temporary file removed.
    if (!Ros_ConfigFile_CopyToTemporary(fdUsb, tempPath))
        return FALSE;
    // On failure the complete but unused copy is still on the drive, so it is deleted here.
    if (!Ros_ConfigFile_ReplaceWorkingFile(tempPath, sramPath, backupPath))
    {
        qvSetAlarm(ALARM_CONFIGURATION_FAIL, "Fail to copy config file",
                   SUBCODE_CONFIGURATION_WRITE_SRAM_FAIL);
        qvRemove(tempPath);
        return FALSE;
    }
    return TRUE;
}

// Copies a waiting USB file over the SRAM file, then renames the USB file so that it is not
// imported again. Without a USB file, or when a step fails, it returns and parsing goes on with
// what is in SRAM. It returns no result, so callers learn of a failure just through messages and
// alarms.
void Ros_ConfigFile_CheckUsbForNewConfigFile(void)
{
    char usbPath[CONFIG_PATH_BUFFER];
    char usbPathRenamed[CONFIG_PATH_BUFFER];
    char sramPath[CONFIG_PATH_BUFFER];

    if (!Ros_ConfigFile_FormPath(usbPath, CONFIG_DRIVE_USB, CONFIG_FILE_NAME))
    {
        Ros_Debug_BroadcastMsg(
            "ERROR: Path to config file on USB exceeds maximum. Config file must be loaded through "
            "the pendant menu.");
        return;
    }

    QV_CALENDAR_RSP_DATA calendar;
    memset(&calendar, 0, sizeof(calendar));
    qvGetCalendar(&calendar);
    // The calendar fields are padded with zeros, from year down to second, so processed files sort
    // by time and a new import normally gets a name of its own.
    int length = snprintf(usbPathRenamed, sizeof(usbPathRenamed), "%s\\%s.%04d%02d%02d_%02d%02d%02d",
                          CONFIG_DRIVE_USB, CONFIG_FILE_NAME, calendar.usYear, calendar.usMonth,
                          calendar.usDay, calendar.usHour, calendar.usMin, calendar.usSec);
    // Unlike the other two paths, a cut name is no reason to stop: the settings can still be
    // imported, and just the name of the processed file suffers.
    if (length < 0 || length >= (int)sizeof(usbPathRenamed))
    {
        Ros_Debug_BroadcastMsg("WARNING: Config file will be renamed with a timestamp. The timestamp will be "
                               "truncated due to the length.");
    }

    if (!Ros_ConfigFile_FormPath(sramPath, CONFIG_DRIVE_SRAM, CONFIG_FILE_NAME))
    {
        Ros_Debug_BroadcastMsg(
            "ERROR: Path to config file on SRAM exceeds maximum. Config file must be loaded through "
            "the pendant menu.");
        return;
    }

    int fdUsb = qvOpen(usbPath, 0, 0);
    if (fdUsb < 0)
    {
        Ros_Debug_BroadcastMsg("No new configuration file found on CX417 USB drive.");
        return;
    }

    BOOL imported = Ros_ConfigFile_CopyUsbToSram(fdUsb, sramPath);
    // Closed on success and on failure alike, and before the rename below.
    qvClose(fdUsb);
    // The file keeps its name, so the next call finds it and tries again.
    if (!imported)
    {
        Ros_Debug_BroadcastMsg("Configuration file on CX417 USB drive NOT imported; it keeps its name.");
        return;
    }

    Ros_Debug_BroadcastMsg("Renaming configuration file to mark it as processed");
    // Must come after the successful import. Under its old name the file would be imported again
    // at the next call and would overwrite changes made in SRAM since.
    qvRename(usbPath, usbPathRenamed);
    Ros_Debug_BroadcastMsg("Configuration file updated from CX417 USB drive.");
}

//-----------------------------------------------------------------------------
// Value conversion and event handling
//-----------------------------------------------------------------------------

static BOOL Ros_ConfigFile_IsWordInList(const char* word, const char* const* list, size_t count)
{
    for (size_t i = 0; i < count; i++)
    {
        if (strcmp(word, list[i]) == 0)
            return TRUE;
    }
    return FALSE;
}

// Stores the value whole or not at all. The test uses >= because the terminator needs a byte: a
// target of 32 bytes takes 31 characters.
static void Ros_ConfigFile_StoreString(Configuration_Item* item, const char* value, size_t length)
{
    if (length >= item->targetSize)
    {
        // A cut value would name something else (another node, another job): keep the default.
        Ros_Debug_BroadcastMsg("Value for '%s' is longer than %d characters; ignored", item->key,
                               (int)item->targetSize - 1);
        // The alarm shows at most 31 characters; every key fits behind the prefix.
        char text[64];
        // The prefix has 10 characters and the key is limited to 40, so with the terminator at
        // most 51 of the 64 bytes are used.
        snprintf(text, sizeof(text), "Too long: %.40s", item->key);
        qvSetAlarm(ALARM_CONFIGURATION_FAIL, text, SUBCODE_CONFIGURATION_VALUE_TOO_LONG);
        // The target pointer identifies the item. The default job name left in place would pass
        // validation, and the driver would then run another job than the one the file names; the
        // flag prevents that.
        if (item->target == g_nodeConfigSettings.scriva_job_name)
            Ros_ConfigFile_JobNameRefused = TRUE;
        return;
    }
    memcpy(item->target, value, length);
    ((char*)item->target)[length] = '\0';
}

// A whole decimal number within the int range, with an optional sign and nothing after it.
static BOOL Ros_ConfigFile_ParseWholeNumber(const char* text, long* number)
{
    // strtol accepts leading blanks and reports no digits just through its end pointer. Asking for
    // a digit right after the optional sign refuses "", "+" and " 5" before it is called.
    const char* digits = (text[0] == '-' || text[0] == '+') ? text + 1 : text;
    if (digits[0] < '0' || digits[0] > '9')
        return FALSE;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    char* end = NULL;
    long value = strtol(text, &end, 10);
    // The int limits matter where long is wider than int. "-7" gives -7; "12a" is refused because
    // end stops at the "a".
    if (errno == ERANGE || end == NULL || *end != '\0' || value < INT_MIN || value > INT_MAX)
        return FALSE;
    *number = value;
    return TRUE;
}

// Two rules apply: the domain id must be a whole number, while the other integer settings take
// whatever atoi makes of the text.
static void Ros_ConfigFile_StoreInt(Configuration_Item* item, const char* value)
{
    if (item->target != &g_nodeConfigSettings.ros_domain_id)
    {
        // The periods are read as atoi reads them ("7ms" is 7); their validation catches the rest.
        *(int*)item->target = atoi(value);
        return;
    }
    // A domain id that is not a number would silently put the node in domain 0.
    long number = 0;
    if (Ros_ConfigFile_ParseWholeNumber(value, &number))
    {
        *(int*)item->target = (int)number;
        // If the key occurs more than once, a later good value lifts the refusal of an earlier bad
        // one.
        Ros_ConfigFile_RefusedDomainId[0] = '\0';
        return;
    }
    Ros_Debug_BroadcastMsg("Value for '%s' is not a whole number: '%s'", item->key, value);
    // The buffer is flag and message text in one: text in it makes the critical validation stop
    // and is quoted there. A text that is too long is cut, which harms just the message.
    snprintf(Ros_ConfigFile_RefusedDomainId, sizeof(Ros_ConfigFile_RefusedDomainId), "%s", value);
}

// A word in neither list raises an alarm and leaves the target alone, so the default stays in
// force.
static void Ros_ConfigFile_StoreBool(Configuration_Item* item, const char* value)
{
    BOOL* target = (BOOL*)item->target;
    if (Ros_ConfigFile_IsWordInList(value, BOOL_TRUE_WORDS,
                                    sizeof(BOOL_TRUE_WORDS) / sizeof(BOOL_TRUE_WORDS[0])))
        *target = TRUE;
    else if (Ros_ConfigFile_IsWordInList(value, BOOL_FALSE_WORDS,
                                         sizeof(BOOL_FALSE_WORDS) / sizeof(BOOL_FALSE_WORDS[0])))
        *target = FALSE;
    else
    {
        qvSetAlarm(ALARM_CONFIGURATION_FAIL, "Invalid BOOL in velarix2_config",
                   SUBCODE_CONFIGURATION_INVALID_BOOLEAN);
        Ros_Debug_BroadcastMsg("'%s' is not a valid boolean specifier", value);
    }
}

// The file can choose between two profiles. Any other word gives QOS_DEFAULT, which is not the
// item's own default everywhere: robot_status and joint_states start out as QOS_SENSOR_DATA.
static void Ros_ConfigFile_StoreQos(Configuration_Item* item, const char* value)
{
    Rmw_Qos_ProfileSetting* target = (Rmw_Qos_ProfileSetting*)item->target;
    if (strcmp(value, "sensor_data") == 0)
        *target = QOS_SENSOR_DATA;
    else if (strcmp(value, "default") == 0)
        *target = QOS_DEFAULT;
    else
    {
        *target = QOS_DEFAULT;
        qvSetAlarm(ALARM_CONFIGURATION_FAIL, "Invalid QOS in velarix2_config",
                   SUBCODE_CONFIGURATION_INVALID_QOS);
        Ros_Debug_BroadcastMsg("Falling back to '%s' profile for '%s': unrecognised profile: '%s'", "default",
                               item->key, value);
    }
}

static void Ros_ConfigFile_StoreUserLanPort(Configuration_Item* item, const char* value)
{
    int* target = (int*)item->target;
    // Nine characters are the whole port name; text after them is ignored.
    if (strncmp(value, "USER_LAN1", 9) == 0)
        *target = USER_LAN1;
    else if (strncmp(value, "USER_LAN2", 9) == 0)
        *target = USER_LAN2;
    else
    {
        Ros_Debug_BroadcastMsg("Unrecognised value for '%s': '%s'. Port monitoring will be disabled",
                               item->key, value);
        *target = CFG_ROS_USER_LAN_UNRECOGNISED;
    }
    Ros_Debug_BroadcastMsg("Config: %s = %s", item->key, value);
}

// The upper bound is excluded: one past the last slot is a valid resting place for the iterator
// but not a slot to write.
static BOOL Ros_ConfigFile_JointIteratorInTable(void)
{
    return joint_names_iterator >= Ros_ConfigFile_JointNameSlots &&
           joint_names_iterator < Ros_ConfigFile_JointNameSlots + CONFIG_JOINT_SLOT_COUNT;
}

// Fills the current slot, then moves the iterator and the countdown together. Both must change in
// step, since closing the list uses the countdown to find the start of the next group.
static void Ros_ConfigFile_StoreJointName(const char* value, size_t length)
{
    // Names beyond eight per group or past the table have no slot; they are dropped.
    if (jointIteratorCountdownPerGroup <= 0 || !Ros_ConfigFile_JointIteratorInTable())
    {
        Ros_Debug_BroadcastMsg("Joint name '%s' ignored: no free slot (at most %d groups of %d names)", value,
                               MAX_CONFIG_GROUPS, MAX_CONFIG_JOINTS_PER_GROUP);
        return;
    }
    if (length >= MAX_JOINT_NAME_LENGTH)
    {
        Ros_Debug_BroadcastMsg("Joint name '%s' is longer than %d characters; cut", value,
                               MAX_JOINT_NAME_LENGTH - 1);
        // A joint name that is too long is shortened, not refused as other strings are, so the
        // names after it keep their positions.
        length = MAX_JOINT_NAME_LENGTH - 1;
    }
    memcpy(*joint_names_iterator, value, length);
    (*joint_names_iterator)[length] = '\0';
    joint_names_iterator++;
    jointIteratorCountdownPerGroup--;
}

// Skips the slots a group left unused. After six names in a group of eight the countdown is 2, so
// the iterator goes from slot 6 to slot 8, the first of the next group. An empty list skips all
// eight and leaves that group unnamed.
static void Ros_ConfigFile_AdvanceJointIteratorToNextGroup(void)
{
    long slotsLeft = (Ros_ConfigFile_JointNameSlots + CONFIG_JOINT_SLOT_COUNT) - joint_names_iterator;
    long advance = jointIteratorCountdownPerGroup > 0 ? jointIteratorCountdownPerGroup : 0;
    if (slotsLeft < 0)
        slotsLeft = 0;
    // The step is limited to the slots left, so extra groups or the end of the outer list cannot
    // push the iterator further than one past the table.
    joint_names_iterator += advance < slotsLeft ? advance : slotsLeft;
}

// An unknown key matches nothing and leaves activeItem null, so the next scalar is looked up as a
// key as well. This is also how keys inside a mapping are reached: the name of the enclosing
// mapping is passed over.
static void Ros_ConfigFile_SelectItem(const char* key)
{
    for (int i = 0; i < CONFIG_ITEM_COUNT; i++)
    {
        if (strcmp(key, Ros_ConfigFile_Items[i].key) == 0)
        {
            activeItem = &Ros_ConfigFile_Items[i];
            return;
        }
    }
}

// Needs an active item. The string and joint name cases use the length; the others rely on the
// terminator libyaml puts after a scalar.
static void Ros_ConfigFile_StoreScalar(const char* value, size_t length)
{
    switch (activeItem->valueType)
    {
    case Value_String:
        Ros_ConfigFile_StoreString(activeItem, value, length);
        break;
    case Value_Int:
        Ros_ConfigFile_StoreInt(activeItem, value);
        break;
    case Value_Bool:
        Ros_ConfigFile_StoreBool(activeItem, value);
        break;
    case Value_JointNames:
        Ros_ConfigFile_StoreJointName(value, length);
        break;
    case Value_Qos:
        Ros_ConfigFile_StoreQos(activeItem, value);
        break;
    case Value_UserLanPort:
        Ros_ConfigFile_StoreUserLanPort(activeItem, value);
        break;
    }
}

// Keeps its place between calls in activeItem. For "publish_tf: false" the first scalar selects
// the item, and the second is stored and clears the selection. Mapping events are ignored, which
// is why nesting plays no part in finding a key.
void Ros_ConfigFile_CheckYamlEvent(yaml_event_t* event)
{
    BOOL jointNamesSelected = activeItem != NULL && activeItem->valueType == Value_JointNames;

    switch (event->type)
    {
    case YAML_SCALAR_EVENT:
    {
        const char* value = (const char*)event->data.scalar.value;
        size_t length = event->data.scalar.length;
        // Without a selected item the scalar is a key, not a value.
        if (activeItem == NULL)
        {
            if (length > 0)
                Ros_ConfigFile_SelectItem(value);
            break;
        }
        // An empty value stores nothing, so the default remains, but it still uses up the
        // selection below. Otherwise the following key would be taken as this item's value.
        if (length > 0)
            Ros_ConfigFile_StoreScalar(value, length);
        // A joint name list delivers many scalars for one key, so its item stays selected until
        // the outer list ends.
        if (!jointNamesSelected)
            activeItem = NULL;
        break;
    }
    case YAML_SEQUENCE_START_EVENT:
        if (jointNamesSelected)
        {
            // Two groups take the counter through 1, 2, 1, 2, 1, 0. Each opening list starts with
            // a full countdown, so each group gets its full set of slots.
            nestedListCounter++;
            jointIteratorCountdownPerGroup = MAX_CONFIG_JOINTS_PER_GROUP;
        }
        break;
    case YAML_SEQUENCE_END_EVENT:
        if (jointNamesSelected)
        {
            nestedListCounter--;
            Ros_ConfigFile_AdvanceJointIteratorToNextGroup();
            // Zero means the outer list has closed; the next scalar is a key again.
            if (nestedListCounter == 0)
                activeItem = NULL;
        }
        break;
    default:
        break;
    }
}

// Feeds the text to libyaml and acts on each event as it comes. On a syntax error the values
// before it are already stored, so after FALSE the caller must restore the defaults before it
// tries again.
BOOL Ros_ConfigFile_ParseBuffer(const char* buffer, size_t length)
{
    yaml_parser_t parser;
    yaml_event_t event;
    BOOL ok = TRUE;

    yaml_parser_initialize(&parser);
    // libyaml reads from the caller's memory and makes no copy of it, so the buffer must stay
    // valid until the parser is deleted.
    yaml_parser_set_input_string(&parser, (const unsigned char*)buffer, length);

    yaml_event_type_t type = YAML_NO_EVENT;
    do
    {
        if (!yaml_parser_parse(&parser, &event))
        {
            Ros_Debug_BroadcastMsg("Failed to parse: %s", parser.problem ? parser.problem : "unknown error");
            ok = FALSE;
            break;
        }
        Ros_ConfigFile_CheckYamlEvent(&event);
        // The type is saved first because yaml_event_delete clears the event, and the loop
        // condition still needs it.
        type = event.type;
        yaml_event_delete(&event);
    } while (type != YAML_STREAM_END_EVENT);

    // Reached after an error too, since the loop is left by break and not by return.
    yaml_parser_delete(&parser);
    return ok;
}

//-----------------------------------------------------------------------------
// Reading the file
//-----------------------------------------------------------------------------

// Reads the whole file into a heap buffer (zero-terminated); NULL when any step fails.
static char* Ros_ConfigFile_ReadWholeFile(int fd, size_t* bytesRead)
{
    // The caller keeps the descriptor and must free the returned buffer with qvFree. bytesRead is
    // set on success alone.
    QV_FSTAT_RSP_DATA fileStat;
    memset(&fileStat, 0, sizeof(fileStat));
    if (qvFstat(fd, &fileStat) != 0)
    {
        Ros_Debug_BroadcastMsg("Failed reading the size of the configuration file");
        return NULL;
    }
    long long fileSize = (long long)fileStat.st_size;
    // This limit also keeps the int casts below in range: the largest request is 65536 + 1 bytes.
    if (fileSize < 0 || fileSize > CONFIG_MAX_FILE_SIZE)
    {
        Ros_Debug_BroadcastMsg("Configuration file size (%lld bytes) outside 0 to %d bytes", fileSize,
                               CONFIG_MAX_FILE_SIZE);
        return NULL;
    }

    // The extra byte is for the terminator, so an empty file gives a one-byte buffer and length 0.
    // That parses without error, and the missing agent address is then caught by the critical
    // validation.
    char* buffer = (char*)qvMalloc((int)fileSize + 1);
    if (buffer == NULL)
    {
        Ros_Debug_BroadcastMsg("Not enough memory to read the configuration file (%lld bytes)", fileSize);
        return NULL;
    }
    memset(buffer, 0, (size_t)fileSize + 1);

    int total = 0;
    // A read may return fewer bytes than asked for, so reading goes on behind what has arrived.
    while (total < (int)fileSize)
    {
        int n = qvRead(fd, buffer + total, (int)fileSize - total);
        if (n < 0)
        {
            Ros_Debug_BroadcastMsg("Failed reading the configuration file (%d)", n);
            qvFree(buffer);
            return NULL;
        }
        // The file ended before the reported size. What was read is kept, and the length returned
        // is the real count.
        if (n == 0)
            break;
        total += n;
    }
    *bytesRead = (size_t)total;
    return buffer;
}

// One complete attempt from defaults to parsed settings; FALSE asks Ros_ConfigFile_Parse to wait
// and try again. The caller owns bAlarmRaised, so the flag outlasts the single attempt.
static BOOL Ros_ConfigFile_ReadAttempt(BOOL* bAlarmRaised)
{
    char sramPath[CONFIG_PATH_BUFFER];
    Ros_ConfigFile_FormPath(sramPath, CONFIG_DRIVE_SRAM, CONFIG_FILE_NAME);
    Ros_Debug_BroadcastMsg("Checking configuration file: %s", CONFIG_FILE_NAME);

    // Nothing of a failed attempt may survive into the next one.
    Ros_ConfigFile_SetAllDefaultValues();
    Ros_ConfigFile_ResetParseState();

    int fd = qvOpen(sramPath, 0, 0);
    if (fd < 0)
    {
        // The attempts repeat while the file is missing; the flag keeps that from raising the same
        // alarm every few seconds.
        if (!*bAlarmRaised)
        {
            qvSetAlarm(ALARM_CONFIGURATION_FAIL, "Missing Velarix2 cfg file", SUBCODE_CONFIGURATION_MISSING);
            *bAlarmRaised = TRUE;
        }
        return FALSE;
    }

    size_t length = 0;
    char* buffer = Ros_ConfigFile_ReadWholeFile(fd, &length);
    // Closed before the result is tested, so a failed read leaves no descriptor open for the next
    // attempt.
    qvClose(fd);
    if (buffer == NULL)
        return FALSE;

    BOOL ok = Ros_ConfigFile_ParseBuffer(buffer, length);
    // The settings hold copies of the text, so the buffer can go as soon as parsing ends.
    qvFree(buffer);
    return ok;
}

// Does not return until a file has been read and parsed, however long that takes. Other code
// should read g_nodeConfigSettings after this call, because each attempt first puts the defaults
// back.
void Ros_ConfigFile_Parse(void)
{
    BOOL bAlarmRaised = FALSE;

    Ros_ConfigFile_SetAllDefaultValues();
    Ros_ConfigFile_ResetParseState();
    // Must run before the first read, so that a new USB file takes effect in this start. It runs
    // once; the retries below look at the SRAM file alone.
    Ros_ConfigFile_CheckUsbForNewConfigFile();

    while (!Ros_ConfigFile_ReadAttempt(&bAlarmRaised))
        Ros_Sleep(CONFIG_RETRY_PERIOD_MS);

    // The critical checks go first because port detection in the second step relies on the agent
    // address they have checked. The printout comes last and so shows the values after correction.
    Ros_ConfigFile_ValidateCriticalSettings();
    Ros_ConfigFile_ValidateNonCriticalSettings();
    Ros_ConfigFile_PrintActiveConfiguration(&g_nodeConfigSettings);
}

//-----------------------------------------------------------------------------
// Validation
//-----------------------------------------------------------------------------

static BOOL Ros_ConfigFile_AddressOnSubnet(ULONG host, ULONG address, ULONG mask)
{
    // A port without an address or a mask belongs to no network.
    if (address == 0 || mask == 0)
        return FALSE;
    // XOR leaves the bits in which the two addresses differ, and the mask drops the host part.
    // With a mask over the first three bytes, last bytes 5 and 200 still match, while a difference
    // in the third byte does not.
    return ((host ^ address) & mask) == 0 ? TRUE : FALSE;
}

// Returns 0 and writes onNetwork, or returns the status of the failed port query and leaves
// onNetwork untouched. Callers therefore set it to FALSE first and test the status before using
// it.
int Ros_ConfigFile_HostOnNetworkInterface(const char* const host, UserLanPort port, BOOL* const onNetwork)
{
    const char* const fn = "Ros_ConfigFile_HostOnNetworkInterface";
    Ros_Debug_BroadcastMsg("%s: checking '%s' on iface %d", fn, host, (int)port);

    ULONG hostAddress = (ULONG)qvInetAddr(host);
    ULONG ip_be = 0;
    ULONG subnetmask_be = 0;
    ULONG gateway_be = 0;
    UCHAR mac[6] = {0};
    int status = Ros_qvNICData(port, &ip_be, &subnetmask_be, mac, &gateway_be);
    if (status != 0)
        return status;

    // All three values come in the same byte order, so they can be compared without conversion.
    BOOL found = Ros_ConfigFile_AddressOnSubnet(hostAddress, ip_be, subnetmask_be);
    if (!found)
    {
        Ros_Debug_BroadcastMsg("%s: not on network, gateway: 0x%08X", fn, (unsigned int)gateway_be);
        // Second chance: the host also counts as reachable when it shares the gateway's network
        // under this port's mask. A port without an address of its own is still refused.
        found = (gateway_be != 0 && Ros_ConfigFile_AddressOnSubnet(hostAddress, gateway_be, subnetmask_be) &&
                 ip_be != 0)
                    ? TRUE
                    : FALSE;
    }
    Ros_Debug_BroadcastMsg("%s: exit: on network: %s", fn, found ? "true" : "false");
    *onNetwork = found;
    return 0;
}

// Accepts names of at most MAX_JOB_NAME_LENGTH - 1 characters without "..", path separators,
// colons or control characters. An empty name passes here, so the caller has to test for that
// itself.
BOOL Ros_ConfigFile_IsSafeJobName(const char* name)
{
    size_t length = Ros_strnlen(name, MAX_JOB_NAME_LENGTH);
    if (length > MAX_JOB_NAME_LENGTH - 1)
        return FALSE;
    if (strstr(name, "..") != NULL)
        return FALSE;
    for (size_t i = 0; i < length; i++)
    {
        // Unsigned, so that bytes from 0x80 up count as large values and pass. As negative chars
        // they would fall below 0x20 and be refused as control characters.
        unsigned char c = (unsigned char)name[i];
        if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':')
            return FALSE;
    }
    return TRUE;
}

static BOOL Ros_ConfigFile_IsValidAgentAddress(const char* text)
{
    // qvInetAddr answers all ones for text it cannot read; that is no agent's address either.
    return (ULONG)qvInetAddr(text) != (ULONG)0xFFFFFFFFUL ? TRUE : FALSE;
}

// The agent's UDP port: a whole number from 1 to 65535; anything else can never reach an agent.
static BOOL Ros_ConfigFile_IsValidAgentPort(const char* text)
{
    long port = 0;
    // The first character must be a digit because the number parser would also take a sign: "+80"
    // is a number there but not a port here.
    if (text[0] < '0' || text[0] > '9' || !Ros_ConfigFile_ParseWholeNumber(text, &port))
        return FALSE;
    return (port >= 1 && port <= 65535) ? TRUE : FALSE;
}

// Covers the settings the driver cannot run without. The order goes from missing to unreadable to
// unreachable, so the message names the first real cause.
void Ros_ConfigFile_ValidateCriticalSettings(void)
{
    Ros_Configuration_Settings* cfg = &g_nodeConfigSettings;

    // Needed besides the range check: a refused text leaves the earlier number in ros_domain_id,
    // and that number may well be in range.
    velarixAssert_withMsg(Ros_ConfigFile_RefusedDomainId[0] == '\0', SUBCODE_CONFIGURATION_INVALID_DOMAIN_ID,
                          "Domain ID (%s) invalid", Ros_ConfigFile_RefusedDomainId);

    velarixAssert_withMsg(cfg->ros_domain_id >= MIN_ROS_DOMAIN_ID && cfg->ros_domain_id <= MAX_ROS_DOMAIN_ID,
                          SUBCODE_CONFIGURATION_INVALID_DOMAIN_ID, "Domain ID (%d) invalid",
                          cfg->ros_domain_id);

    velarixAssert_withMsg(Ros_strnlen(cfg->agent_ip_address, MAX_CONFIG_STRING_LENGTH) > 0 &&
                              Ros_strnlen(cfg->agent_port_number, MAX_CONFIG_STRING_LENGTH) > 0,
                          SUBCODE_CONFIGURATION_MISSING_AGENT_IP_PORT, "Missing Agent IP/Port");

    velarixAssert_withMsg(Ros_ConfigFile_IsValidAgentAddress(cfg->agent_ip_address),
                          SUBCODE_CONFIGURATION_MISSING_AGENT_IP_PORT, "Agent IP address unreadable");
    velarixAssert_withMsg(Ros_ConfigFile_IsValidAgentPort(cfg->agent_port_number),
                          SUBCODE_CONFIGURATION_MISSING_AGENT_IP_PORT, "Agent port invalid");

    // One port on the agent's network is enough. LAN 2 is queried just when LAN 1 does not match,
    // so a failing query on LAN 2 does not matter if LAN 1 already does.
    BOOL bAgentOnMyNetwork = FALSE;
    int status = Ros_ConfigFile_HostOnNetworkInterface(cfg->agent_ip_address, USER_LAN1, &bAgentOnMyNetwork);
    velarixAssert_withMsg(status == 0, SUBCODE_CONFIGURATION_FAIL_HOST_ON_NIC_CHECK, "Host on NIC check 1");
    if (!bAgentOnMyNetwork)
    {
        status = Ros_ConfigFile_HostOnNetworkInterface(cfg->agent_ip_address, USER_LAN2, &bAgentOnMyNetwork);
        velarixAssert_withMsg(status == 0, SUBCODE_CONFIGURATION_FAIL_HOST_ON_NIC_CHECK,
                              "Host on NIC check 2");
    }
    velarixAssert_withMsg(bAgentOnMyNetwork, SUBCODE_CONFIGURATION_AGENT_ON_WRONG_SUBNET,
                          "Agent IP on wrong subnet");

    velarixAssert_withMsg(Ros_strnlen(cfg->node_name, MAX_CONFIG_STRING_LENGTH) > 0,
                          SUBCODE_CONFIGURATION_MISSING_NODE_NAME, "Must specify node name");
    velarixAssert_withMsg(Ros_strnlen(cfg->scriva_job_name, MAX_CONFIG_STRING_LENGTH) > 0,
                          SUBCODE_CONFIGURATION_MISSING_JOB_NAME, "Must specify SCRIVA job name");
    // The job name reaches file paths, the job store and a job line.
    velarixAssert_withMsg(!Ros_ConfigFile_JobNameRefused &&
                              Ros_ConfigFile_IsSafeJobName(cfg->scriva_job_name),
                          SUBCODE_CONFIGURATION_MISSING_JOB_NAME, "Invalid SCRIVA job name");
}

// One row per period setting, so that all of them go through the same check.
typedef struct
{
    // Points into the settings, so the check can replace the value in place.
    int* value;
    int defaultValue;
    // Must take exactly two int arguments: the refused value, then the default.
    const char* logFormat;
    int alarmSubcode;
    const char* alarmText;
} Ros_ConfigFile_PeriodCheck;

static void Ros_ConfigFile_ValidatePeriod(const Ros_ConfigFile_PeriodCheck* check)
{
    // Both limits are themselves allowed.
    if (*check->value >= MIN_PERIOD_MS && *check->value <= MAX_PERIOD_MS)
        return;
    // Logged before the value is overwritten, since the message shows the refused number.
    Ros_Debug_BroadcastMsg(check->logFormat, *check->value, check->defaultValue);
    qvSetAlarm(ALARM_CONFIGURATION_FAIL, check->alarmText, (UCHAR)check->alarmSubcode);
    *check->value = check->defaultValue;
}

// Sets the port when the agent is on its network. Otherwise the setting stays at
// CFG_ROS_USER_LAN_AUTO, which tells the caller to try the next port. A failed port query is
// treated as critical even here.
static void Ros_ConfigFile_DetectUserLanPort(Ros_Configuration_Settings* cfg, UserLanPort port,
                                             const char* failMsg)
{
    BOOL bAgentOnMyNetwork = FALSE;
    int status = Ros_ConfigFile_HostOnNetworkInterface(cfg->agent_ip_address, port, &bAgentOnMyNetwork);
    velarixAssert_withMsg(status == 0, SUBCODE_CONFIGURATION_FAIL_HOST_ON_NIC_CHECK, "%s", failMsg);
    if (bAgentOnMyNetwork)
    {
        cfg->userlan_monitor_port = port;
        Ros_Debug_BroadcastMsg("UserLan monitor auto-detect port: %d", (int)port);
    }
}

// A bad value here gets its default, or the monitor is switched off, and the driver goes on with
// an alarm. Port detection needs a checked agent address, so the critical validation must have run
// before.
void Ros_ConfigFile_ValidateNonCriticalSettings(void)
{
    Ros_Configuration_Settings* cfg = &g_nodeConfigSettings;

    const Ros_ConfigFile_PeriodCheck periods[] = {
        {&cfg->executor_sleep_period, DEFAULT_EXECUTOR_SLEEP_PERIOD,
         "executor_sleep_period value %d is invalid; reverting to default of %d",
         SUBCODE_CONFIGURATION_INVALID_EXECUTOR_PERIOD, "Invalid executor_sleep_period"},
        {&cfg->action_feedback_publisher_period, DEFAULT_ACTION_FEEDBACK_PUBLISHER_PERIOD,
         "action_feedback_publisher_period value %d is invalid; reverting to default of %d",
         SUBCODE_CONFIGURATION_INVALID_FEEDBACK_PERIOD, "Invalid fb_publisher_period"},
        {&cfg->controller_status_monitor_period, DEFAULT_CONTROLLER_STATUS_MONITOR_PERIOD,
         "controller_status_monitor_period value %d is invalid; reverting to default of %d",
         SUBCODE_CONFIGURATION_INVALID_STATUS_PERIOD, "Invalid status_monitor_period"},
    };
    for (const Ros_ConfigFile_PeriodCheck& check : periods)
        Ros_ConfigFile_ValidatePeriod(&check);

    // With the monitor off the port has no use, so a wrong port value raises no alarm.
    if (!cfg->userlan_monitor_enabled)
        return;

    Ros_Debug_BroadcastMsg("UserLan monitor enabled, checking port setting ..");
    if (cfg->userlan_monitor_port == CFG_ROS_USER_LAN_AUTO)
        Ros_ConfigFile_DetectUserLanPort(cfg, USER_LAN1, "Host on NIC check 1 auto-detect");
    // Skipped when LAN 1 was chosen just above, so LAN 1 wins if both ports reach the agent. A
    // port named in the file skips both detections.
    if (cfg->userlan_monitor_port == CFG_ROS_USER_LAN_AUTO)
        Ros_ConfigFile_DetectUserLanPort(cfg, USER_LAN2, "Host on NIC check 2 auto-detect");

    if (cfg->userlan_monitor_port == CFG_ROS_USER_LAN_AUTO)
    {
        qvSetAlarm(ALARM_CONFIGURATION_FAIL, "UserLan port detect failed",
                   SUBCODE_CONFIGURATION_USERLAN_AUTODETECT_FAILED);
        // Switched off here because no port was found to watch; the port setting itself stays at
        // the automatic value.
        cfg->userlan_monitor_enabled = FALSE;
        Ros_Debug_BroadcastMsg("UserLan port auto-detection failed, disabling monitor");
    }
    else if (cfg->userlan_monitor_port != USER_LAN1 && cfg->userlan_monitor_port != USER_LAN2)
    {
        qvSetAlarm(ALARM_CONFIGURATION_FAIL, "Invalid UserLan port in cfg",
                   SUBCODE_CONFIGURATION_INVALID_USERLAN_PORT);
        // An unrecognised port name from the file ends here too. It does not fall back to
        // detection, so a typing error shows up as an alarm.
        cfg->userlan_monitor_enabled = FALSE;
        Ros_Debug_BroadcastMsg("userlan_monitor_port value %d is invalid, disabling monitor",
                               cfg->userlan_monitor_port);
    }
}

//-----------------------------------------------------------------------------
// Reporting and QoS
//-----------------------------------------------------------------------------

void Ros_ConfigFile_PrintActiveConfiguration(Ros_Configuration_Settings const* const config)
{
    // Group names such as "publisher_qos." in the messages below are fixed text; parsing finds the
    // keys without them.
    Ros_Debug_BroadcastMsg("Config: ros_domain_id = %d", config->ros_domain_id);
    Ros_Debug_BroadcastMsg("Config: node_name = '%s'", config->node_name);
    Ros_Debug_BroadcastMsg("Config: node_namespace = '%s'", config->node_namespace);
    Ros_Debug_BroadcastMsg("Config: remap_rules = '%s'", config->remap_rules);
    Ros_Debug_BroadcastMsg("Config: agent_ip_address = '%s'", config->agent_ip_address);
    Ros_Debug_BroadcastMsg("Config: agent_port_number = '%s'", config->agent_port_number);
    Ros_Debug_BroadcastMsg("Config: sync_timeclock_with_agent = %d", config->sync_timeclock_with_agent);
    Ros_Debug_BroadcastMsg("Config: namespace_tf = %d", config->namespace_tf);
    Ros_Debug_BroadcastMsg("Config: publish_tf = %d", config->publish_tf);

    Ros_Debug_BroadcastMsg("List of configured joint names:");
    // Prints empty slots as well, as "x", so a name's place between the separators shows its group
    // and joint number.
    for (int group = 0; group < MAX_CONFIG_GROUPS; group++)
    {
        Ros_Debug_BroadcastMsg("---");
        for (int joint = 0; joint < MAX_CONFIG_JOINTS_PER_GROUP; joint++)
        {
            const char* name = config->joint_names[group][joint];
            if (name[0] == '\0')
                Ros_Debug_BroadcastMsg("x");
            else
                Ros_Debug_BroadcastMsg("'%s'", name);
        }
    }
    Ros_Debug_BroadcastMsg("---");

    Ros_Debug_BroadcastMsg("Config: logging.log_to_stdout = %d", config->log_to_stdout);
    Ros_Debug_BroadcastMsg("Config: update_periods.executor_sleep_period = %d",
                           config->executor_sleep_period);
    Ros_Debug_BroadcastMsg("Config: update_periods.action_feedback_publisher_period = %d",
                           config->action_feedback_publisher_period);
    Ros_Debug_BroadcastMsg("Config: update_periods.controller_status_monitor_period = %d",
                           config->controller_status_monitor_period);
    Ros_Debug_BroadcastMsg("Config: publisher_qos.robot_status = '%s'",
                           Ros_ConfigFile_Rmw_Qos_ProfileSetting_ToString(config->qos_robot_status));
    Ros_Debug_BroadcastMsg("Config: publisher_qos.joint_states = '%s'",
                           Ros_ConfigFile_Rmw_Qos_ProfileSetting_ToString(config->qos_joint_states));
    Ros_Debug_BroadcastMsg("Config: publisher_qos.tf = '%s'",
                           Ros_ConfigFile_Rmw_Qos_ProfileSetting_ToString(config->qos_tf));
    Ros_Debug_BroadcastMsg("Config: tf_frame_prefix = '%s'", config->tf_frame_prefix);
    Ros_Debug_BroadcastMsg("Config: stop_motion_on_disconnect = %d", config->stop_motion_on_disconnect);
    Ros_Debug_BroadcastMsg("Config: scriva_job_name = '%s'", config->scriva_job_name);
    Ros_Debug_BroadcastMsg("Config: allow_custom_scriva_job = %d", config->allow_custom_scriva_job);
    Ros_Debug_BroadcastMsg("Config: userlan_monitor_enabled = %d", config->userlan_monitor_enabled);
    Ros_Debug_BroadcastMsg("Config: userlan_monitor_port = %d", config->userlan_monitor_port);
    Ros_Debug_BroadcastMsg("Config: ignore_missing_calib_data = %d", config->ignore_missing_calib_data);
}

// The result points to a constant of the rmw library, so the caller must neither change nor free
// it. Parsing a file yields just sensor data or default; the other cases serve callers that pass
// those settings directly.
const rmw_qos_profile_t* Ros_ConfigFile_To_Rmw_Qos_Profile(Rmw_Qos_ProfileSetting setting)
{
    switch (setting)
    {
    case QOS_SENSOR_DATA:
        return &rmw_qos_profile_sensor_data;
    case QOS_PARAMETERS:
        return &rmw_qos_profile_parameters;
    case QOS_DEFAULT:
        return &rmw_qos_profile_default;
    case QOS_SERVICES_DEFAULT:
        return &rmw_qos_profile_services_default;
    case QOS_PARAMETER_EVENTS:
        return &rmw_qos_profile_parameter_events;
    case QOS_SYSTEM_DEFAULT:
        return &rmw_qos_profile_system_default;
    // A number outside the known settings gives the "unknown" profile, so the result is never
    // null.
    default:
        return &rmw_qos_profile_unknown;
    }
}

// Returns string literals that need no freeing. "sensor_data" and "default" are the words
// Ros_ConfigFile_StoreQos reads, so those two must change together with it; the other names are
// not accepted in a file.
const char* Ros_ConfigFile_Rmw_Qos_ProfileSetting_ToString(Rmw_Qos_ProfileSetting setting)
{
    switch (setting)
    {
    case QOS_SENSOR_DATA:
        return "sensor_data";
    case QOS_PARAMETERS:
        return "parameters";
    case QOS_DEFAULT:
        return "default";
    case QOS_SERVICES_DEFAULT:
        return "services";
    case QOS_PARAMETER_EVENTS:
        return "parameter_events";
    case QOS_SYSTEM_DEFAULT:
        return "system_default";
    default:
        return "unknown";
    }
}
