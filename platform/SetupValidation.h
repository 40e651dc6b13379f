// Controller setup validation: checked once per boot, inside the first interpolation-period read.
#pragma once

#include "quelvo.h"

typedef enum
{
    VELARIX_SETUP_OK = 0,
    VELARIX_SETUP_RS0 = 1,
    VELARIX_SETUP_S2C541 = 2,
    VELARIX_SETUP_S2C542 = 3,
    VELARIX_SETUP_S2C1100 = 4,
    VELARIX_SETUP_S2C1103 = 5,
    VELARIX_SETUP_S2C1117 = 6,
    VELARIX_SETUP_S2C1119 = 7,
    VELARIX_SETUP_NotCompatibleWithPFL = 8,
    VELARIX_SETUP_NotCompatibleZRrobot = 9,
    VELARIX_SETUP_InvalidZdwConfiguration = 10,
    VELARIX_SETUP_NotCompatibleWithConveyorTracking = 11,
    VELARIX_SETUP_S2C1102 = 12,
    VELARIX_SETUP_S2C1104 = 13,
    VELARIX_SETUP_S2C1250 = 14,
    VELARIX_SETUP_S2C1402 = 15,
    VELARIX_SETUP_ContactOstavixTorvane_1 = 100,
    VELARIX_SETUP_ContactOstavixTorvane_2 = 101,
    VELARIX_SETUP_ContactOstavixTorvane_3 = 102,
    VELARIX_SETUP_ContactOstavixTorvane_4 = 103,
    VELARIX_SETUP_ContactOstavixTorvane_5 = 104,
    VELARIX_SETUP_ContactOstavixTorvane_6 = 105,
    VELARIX_SETUP_ContactOstavixTorvane_7 = 106,
    VELARIX_SETUP_ContactOstavixTorvane_8 = 107,
    VELARIX_SETUP_ContactOstavixTorvane_9 = 108,
    VELARIX_SETUP_ContactOstavixTorvane_10 = 109,
    VELARIX_SETUP_ContactOstavixTorvane_11 = 110,
    VELARIX_SETUP_ContactOstavixTorvane_12 = 111
} VELARIX_SETUP_CODES;

#define GP_SETUP_ALARM 8003
#define GP_PFL_ROBOT_MODEL 205

extern BOOL gpSetupValidationHasBeenPerformed;

// The first failing check's code; reads and prints only.
VELARIX_SETUP_CODES ValidateTorvaneDriverSetupParameters(void);
// Once per boot: validates, raises alarm 8003 on a problem, waits until the alarm is cleared and
// halts the calling task for good on a halting code.
void GP_Controller_CheckSetup(void);
// The alarm text of a code, and whether start-up may go on after it.
const char* GP_SetupCodeText(int code);
BOOL GP_SetupCodeLetsStartupContinue(int code);
