/*
 * Checks controller parameters against the values the driver needs and holds up the start when one
 * is wrong. GP_Controller_CheckSetup runs the checks, raises an alarm for the first failing code,
 * waits until it is cleared, and then either returns or parks the calling task for good. The
 * SETUP_CODES table supplies both the alarm text and that decision. The boot-wide flag is set only
 * when start-up may go on, and later calls then return at once.
 */
#include "SetupValidation.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "getParameters.h"

BOOL gpSetupValidationHasBeenPerformed = FALSE;

// In milliseconds, divided by the tick length at the point of use; the halt value below is already
// in ticks.
static const int SETUP_WAIT_MS = 2000;
static const int SETUP_HALT_TICKS = 50000;
static const UINT32 ALARM_SIGNAL_MAJOR = 50011;
static const UINT32 ALARM_SIGNAL_USER = 50013;

typedef struct
{
    int code;
    const char* text;
    // TRUE lets start-up go on once the alarm is cleared, without checking the setting again;
    // FALSE halts the task.
    BOOL continueStartup;
} SetupCodeInfo;

// Also the fallback text for a code that has no row in the table, such as those from 100 up.
static const char* const SETUP_TEXT_CONTACT = "Controller config invalid";

static const SetupCodeInfo SETUP_CODES[] = {
    {VELARIX_SETUP_RS0, "Config Err: Set RS000=2", TRUE},
    {VELARIX_SETUP_S2C541, "Config Err: Set S2C541=0", TRUE},
    {VELARIX_SETUP_S2C542, "Config Err: Set S2C542=0", TRUE},
    {VELARIX_SETUP_S2C1100, "Config Err: Set S2C1100=1", FALSE},
    {VELARIX_SETUP_S2C1103, "Config Err: Set S2C1103=2", FALSE},
    {VELARIX_SETUP_S2C1117, "Config Err: Set S2C1117=1", FALSE},
    {VELARIX_SETUP_S2C1119, "Config Err: Set S2C1119=0 or 2", TRUE},
    {VELARIX_SETUP_NotCompatibleWithPFL, "PFL invalid controller version", FALSE},
    {VELARIX_SETUP_NotCompatibleZRrobot, "Velarix not compatible with ZR", FALSE},
    {VELARIX_SETUP_InvalidZdwConfiguration, SETUP_TEXT_CONTACT, FALSE},
    {VELARIX_SETUP_NotCompatibleWithConveyorTracking, "ZR/Convey trking not compatible", FALSE},
    {VELARIX_SETUP_S2C1102, "Config Err: Set S2C1102=2", FALSE},
    {VELARIX_SETUP_S2C1104, "Config Err: Set S2C1104=2", FALSE},
    {VELARIX_SETUP_S2C1250, "Config Err: Set S2C1250=1", FALSE},
    {VELARIX_SETUP_S2C1402, "Config Err: Set S2C1402=3", FALSE},
};

const char* GP_SetupCodeText(int code)
{
    for (size_t i = 0; i < sizeof(SETUP_CODES) / sizeof(SETUP_CODES[0]); i++)
    {
        if (SETUP_CODES[i].code == code)
            return SETUP_CODES[i].text;
    }
    return SETUP_TEXT_CONTACT;
}

// A code without a row halts start-up, so the codes 102 to 106 from the first checks stop the
// task. VELARIX_SETUP_OK has no row either and is answered before the search.
BOOL GP_SetupCodeLetsStartupContinue(int code)
{
    if (code == VELARIX_SETUP_OK)
        return TRUE;
    for (size_t i = 0; i < sizeof(SETUP_CODES) / sizeof(SETUP_CODES[0]); i++)
    {
        if (SETUP_CODES[i].code == code)
            return SETUP_CODES[i].continueStartup;
    }
    return FALSE;
}

// Series prefix, major and minor number of a version text such as "QRT2.80.00-00". Works on a
// terminated copy of the reply's 22 characters only.
static void gp_parseVersion(const QV_SYS_VERSION_NO_RSP_DATA* reply, char series[4], int* major, int* minor)
{
    // One byte longer than the field, so the string calls below find an end even when all its
    // characters are used.
    char text[sizeof(reply->sys_version) + 1];
    memcpy(text, reply->sys_version, sizeof(reply->sys_version));
    text[sizeof(reply->sys_version)] = '\0';
    memset(series, 0, 4);
    strncpy(series, text, 3);
    *major = 0;
    *minor = 0;
    // Without anything after the prefix the version stays 0.0, which the caller's comparison takes
    // as too old.
    if (strlen(text) <= 3)
        return;
    // For "QRT2.80.00-00" the first strtol reads 2 and stops at the dot; the second starts one
    // character later and reads 80.
    char* end = NULL;
    *major = (int)strtol(&text[3], &end, 10);
    if (end != NULL && *end != '\0')
        *minor = (int)strtol(end + 1, NULL, 10);
}

// Both an unknown series and an old version give the same code; only the old version also prints
// which release to install.
static VELARIX_SETUP_CODES gp_checkPflVersion(void)
{
    QV_SYS_VERSION_NO_RSP_DATA reply;
    char series[4];
    int major = 0, minor = 0;
    memset(&reply, 0, sizeof(reply));
    // A version that cannot be read counts as one of an unknown series.
    if (qvGetSysVersionNo(&reply) != 0)
        return VELARIX_SETUP_NotCompatibleWithPFL;
    gp_parseVersion(&reply, series, &major, &minor);
    const char* required = NULL;
    BOOL tooOld = FALSE;
    if (strcmp(series, "QRT") == 0)
    {
        // Versions 2.79 and below are refused, 2.80 and 3.00 pass. The limit in the printed text
        // below must be kept in step with this comparison.
        tooOld = major <= 1 || (major == 2 && minor <= 79);
        required = "Install software version QRT2.80 or later.\r\n";
    }
    else if (strcmp(series, "QSU") == 0)
    {
        tooOld = major <= 1 || (major == 2 && minor <= 29);
        required = "Install software version QSU2.30 or later.\r\n";
    }
    else
    {
        return VELARIX_SETUP_NotCompatibleWithPFL;
    }
    if (!tooOld)
        return VELARIX_SETUP_OK;
    char text[sizeof(reply.sys_version) + 1];
    memcpy(text, reply.sys_version, sizeof(reply.sys_version));
    text[sizeof(reply.sys_version)] = '\0';
    printf("Quelvo and PFL incompatible with version: %s (Major %d, Minor %d)\r\n", text, major, minor);
    printf("%s", required);
    fflush(stdout);
    return VELARIX_SETUP_NotCompatibleWithPFL;
}

// Stops at the first failure, so several wrong settings show up one boot at a time. The order of
// the checks therefore decides which alarm the operator sees.
VELARIX_SETUP_CODES ValidateTorvaneDriverSetupParameters(void)
{
    if (s1ds[305] <= 2)
        return VELARIX_SETUP_ContactOstavixTorvane_3;
    if (s1ds[306] <= 2)
        return VELARIX_SETUP_ContactOstavixTorvane_4;
    if (s1ds[307] <= 14)
        return VELARIX_SETUP_ContactOstavixTorvane_5;
    if (s1ds[308] != 1)
        return VELARIX_SETUP_ContactOstavixTorvane_6;
    if (s1ds[320] != 1)
        return VELARIX_SETUP_ContactOstavixTorvane_7;

    // A model code that cannot be read counts as a robot of another model (no PFL checks).
    INT32 model = 0;
    if (GP_readParameters(GP_PRM_KIND_RCXG, 1, 0, 1, &model) != 0)
        model = 0;
    if (model == GP_PFL_ROBOT_MODEL)
    {
        VELARIX_SETUP_CODES version = gp_checkPflVersion();
        if (version != VELARIX_SETUP_OK)
            return version;
        // Reached only on a PFL robot whose software version was accepted.
        if (fds[20] == 1)
            return VELARIX_SETUP_NotCompatibleWithConveyorTracking;
    }

    if (irs[0] != 2)
        return VELARIX_SETUP_RS0;
    if (s2cs[541] != 0)
        return VELARIX_SETUP_S2C541;
    if (s2cs[542] != 0)
        return VELARIX_SETUP_S2C542;
    if (s2cs[1100] != 1)
        return VELARIX_SETUP_S2C1100;
    if (s2cs[1103] != 2)
        return VELARIX_SETUP_S2C1103;
    if (s2cs[1119] != 0 && s2cs[1119] != 2)
        return VELARIX_SETUP_S2C1119;
    if (s2cs[1102] != 2)
        return VELARIX_SETUP_S2C1102;
    if (s2cs[1104] != 2)
        return VELARIX_SETUP_S2C1104;
    if (s2cs[1250] != 1)
        return VELARIX_SETUP_S2C1250;
    if (s2cs[1402] != 3)
        return VELARIX_SETUP_S2C1402;
    return VELARIX_SETUP_OK;
}

// Until the operator has cleared the alarm; a failed read of the alarm signals counts as still set.
static void gp_waitForAlarmCleared(void)
{
    QV_IO_INFO signals[2] = {{ALARM_SIGNAL_MAJOR}, {ALARM_SIGNAL_USER}};
    for (;;)
    {
        // Set to 1 again on each pass, so values from an earlier read cannot end the wait.
        UINT16 values[2] = {1, 1};
        // Milliseconds divided by the tick length give ticks: with a 4 ms tick, 2000 ms are 500
        // ticks. Waiting before the first read also leaves time for the alarm just raised to show
        // in the signals.
        qvTaskDelay((int)(SETUP_WAIT_MS / qvGetRtc()));
        if (qvReadIO(signals, values, 2) != 0)
            continue;
        // Both signals must have dropped; one still at 1 keeps the task waiting.
        if (values[0] != 1 && values[1] != 1)
            return;
    }
}

void GP_Controller_CheckSetup(void)
{
    if (gpSetupValidationHasBeenPerformed)
        return;
    int code = (int)ValidateTorvaneDriverSetupParameters();
    if (code != VELARIX_SETUP_OK)
    {
        // The code doubles as the alarm's subcode; the highest in the enum, 111, fits a UCHAR.
        qvSetAlarm(GP_SETUP_ALARM, GP_SetupCodeText(code), (UCHAR)code);
        gp_waitForAlarmCleared();
        if (!GP_SetupCodeLetsStartupContinue(code))
        {
            // The task never returns from here, so nothing after this call in its caller runs and
            // the flag stays FALSE.
            for (;;)
                qvTaskDelay(SETUP_HALT_TICKS);
        }
    }
    gpSetupValidationHasBeenPerformed = TRUE;
}
