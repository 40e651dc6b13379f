// The driver's configuration: the settings record, its defaults, the USB import and the YAML file.
#pragma once

#include <rmw/qos_profiles.h>
#include <rmw/types.h>

#include "quelvo.h"
#include "PlatformLib.h"

#define MAX_CONFIG_GROUPS 8
#define MAX_CONFIG_JOINTS_PER_GROUP 8
#define MAX_JOINT_NAME_LENGTH 32
#define MAX_CONFIG_STRING_LENGTH 128
#define MAX_REMAP_RULE_LENGTH 256
#define MAX_JOB_NAME_LENGTH 33

#define CONFIG_FILE_NAME "velarix2_config.yaml"
#define CONFIG_DRIVE_SRAM "QVSRAM1:0"
#define CONFIG_DRIVE_USB "QVUSB0"

#define DEFAULT_NODE_NAME_PREFIX "torvane"
#define DEFAULT_SCRIVA_JOB_NAME "INIT_ROS"
#define DEFAULT_EXECUTOR_SLEEP_PERIOD 10
#define DEFAULT_ACTION_FEEDBACK_PUBLISHER_PERIOD 20
#define DEFAULT_CONTROLLER_STATUS_MONITOR_PERIOD 10
#define MIN_PERIOD_MS 1
#define MAX_PERIOD_MS 100
#define MIN_ROS_DOMAIN_ID 0
#define MAX_ROS_DOMAIN_ID 101

// The configured user-LAN port may also be one of these two.
#define CFG_ROS_USER_LAN_AUTO -1
#define CFG_ROS_USER_LAN_UNRECOGNISED -2

typedef enum
{
    QOS_SENSOR_DATA = 1,
    QOS_PARAMETERS = 2,
    QOS_DEFAULT = 3,
    QOS_SERVICES_DEFAULT = 4,
    QOS_PARAMETER_EVENTS = 5,
    QOS_SYSTEM_DEFAULT = 6,
} Rmw_Qos_ProfileSetting;

typedef enum
{
    Value_String = 0,
    Value_Int = 1,
    Value_Bool = 2,
    Value_JointNames = 3,
    Value_Qos = 4,
    Value_UserLanPort = 5,
} Value_Type;

typedef struct
{
    int ros_domain_id;
    char node_name[MAX_CONFIG_STRING_LENGTH];
    char node_namespace[MAX_CONFIG_STRING_LENGTH];
    char remap_rules[MAX_REMAP_RULE_LENGTH];
    char agent_ip_address[MAX_CONFIG_STRING_LENGTH];
    char agent_port_number[MAX_CONFIG_STRING_LENGTH];
    BOOL sync_timeclock_with_agent;
    BOOL publish_tf;
    BOOL namespace_tf;
    // Per group, the names of its existing axes in controller order.
    char joint_names[MAX_CONFIG_GROUPS][MAX_CONFIG_JOINTS_PER_GROUP][MAX_JOINT_NAME_LENGTH];
    BOOL log_to_stdout;
    int executor_sleep_period;
    int action_feedback_publisher_period;
    int controller_status_monitor_period;
    Rmw_Qos_ProfileSetting qos_robot_status;
    Rmw_Qos_ProfileSetting qos_joint_states;
    Rmw_Qos_ProfileSetting qos_tf;
    char tf_frame_prefix[MAX_CONFIG_STRING_LENGTH];
    BOOL stop_motion_on_disconnect;
    char scriva_job_name[MAX_JOB_NAME_LENGTH];
    BOOL allow_custom_scriva_job;
    BOOL userlan_monitor_enabled;
    int userlan_monitor_port;
    BOOL ignore_missing_calib_data;
} Ros_Configuration_Settings;

typedef struct
{
    char key[MAX_CONFIG_STRING_LENGTH];
    void* target;
    Value_Type valueType;
    // Room of a string target, terminator included (0 for the other kinds).
    size_t targetSize;
} Configuration_Item;

extern Ros_Configuration_Settings g_nodeConfigSettings;

// Returns only once a file has been read and the critical settings hold.
void Ros_ConfigFile_Parse(void);
void Ros_ConfigFile_SetAllDefaultValues(void);
void Ros_ConfigFile_CheckUsbForNewConfigFile(void);
// Restores the parse state to its start: no item selected, the joint-name position at the first slot.
void Ros_ConfigFile_ResetParseState(void);
// Applies one event of the YAML parser to g_nodeConfigSettings and the parse state.
struct yaml_event_s;
void Ros_ConfigFile_CheckYamlEvent(struct yaml_event_s* event);
// Parses one in-memory document into g_nodeConfigSettings; FALSE on a syntax error.
BOOL Ros_ConfigFile_ParseBuffer(const char* buffer, size_t length);

void Ros_ConfigFile_ValidateCriticalSettings(void);
void Ros_ConfigFile_ValidateNonCriticalSettings(void);
void Ros_ConfigFile_PrintActiveConfiguration(Ros_Configuration_Settings const* const config);
int Ros_ConfigFile_HostOnNetworkInterface(const char* const host, UserLanPort port, BOOL* const onNetwork);
// TRUE when the name could not change a path or a job line: no separators, drive colon, "..",
// control characters, and at most 32 characters.
BOOL Ros_ConfigFile_IsSafeJobName(const char* name);

const rmw_qos_profile_t* Ros_ConfigFile_To_Rmw_Qos_Profile(Rmw_Qos_ProfileSetting setting);
const char* Ros_ConfigFile_Rmw_Qos_ProfileSetting_ToString(Rmw_Qos_ProfileSetting setting);
