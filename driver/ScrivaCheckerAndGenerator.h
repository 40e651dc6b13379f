// Checks the robot job that waits for ROS commands, and writes it when the controller lacks it.
#ifndef VELARIX2_SCRIVA_CHECKER_AND_GENERATOR_H
#define VELARIX2_SCRIVA_CHECKER_AND_GENERATOR_H

#include "quelvo.h"

extern void Ros_ScrivaChecker_ValidateJob();
extern void Ros_ScrivaChecker_CreateJob();

// fd stands at the start of the job file; reads up to and including the line "NOP".
extern BOOL Ros_ScrivaChecker_CheckHeaderForGroupCombinations(int fd);
// fd stands right after "NOP".
extern BOOL Ros_ScrivaChecker_CheckScrivaLines(int fd);

#endif
