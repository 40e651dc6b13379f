// Denavit-Hartenberg link table of a robot group from its controller parameters.
#pragma once

#include "quelvo.h"

typedef struct
{
    float theta; // degrees
    float d;     // the controller's length unit divided by 1000
    float a;
    float alpha; // degrees
} DH_LINK;

typedef struct
{
    DH_LINK link[8];
} DH_PARAMETERS;

#define GP_DH_RCXG_COUNT 17 // RCxG 0-16: model code and link lengths
#define GP_DH_ROXG_COUNT 8  // ROxG 30-37: joint angle offsets, 0.001 degree

// 1 when a read fails; otherwise the result of gp_ParseDhParameters.
int GP_getDhParameters(int ctrlGrp, DH_PARAMETERS* dh);
// 0 when the model code is known and the table filled, -1 for another model, 1 when a further read
// that the layout needs fails.
int gp_ParseDhParameters(int ctrlGrp, const INT32 rcg[GP_DH_RCXG_COUNT], const INT32 rog[GP_DH_ROXG_COUNT],
                         DH_PARAMETERS* dh);
void gp_ParseDhParametersForStandardRobot(const INT32 rcg[GP_DH_RCXG_COUNT],
                                          const INT32 rog[GP_DH_ROXG_COUNT], DH_PARAMETERS* dh);
int gp_ParseDhParametersFor7AxisRobot(int ctrlGrp, const INT32 rcg[GP_DH_RCXG_COUNT],
                                      const INT32 rog[GP_DH_ROXG_COUNT], DH_PARAMETERS* dh);
