/*
 * Builds a robot group's table of link angles and lengths from two blocks of controller
 * parameters. GP_getDhParameters reads both blocks, and gp_ParseDhParameters picks a six-link or
 * seven-link layout by the model code in rcg[0]. The parsers write into a cleared scratch record,
 * which is copied to the caller unless a read failed.
 */
#include "getDhParameters.h"

#include <string.h>

#include "getParameters.h"

static const UINT32 PRM_ROXG_JOINT_OFFSETS = 30;
static const UINT32 PRM_ROXG_LAST_LINK = 14;

int GP_getDhParameters(int ctrlGrp, DH_PARAMETERS* dh)
{
    INT32 rcg[GP_DH_RCXG_COUNT];
    INT32 rog[GP_DH_ROXG_COUNT];
    if (dh == NULL || ctrlGrp < 0)
        return 1;
    if (GP_readParameters(GP_PRM_KIND_RCXG, (UINT32)ctrlGrp + 1, 0, GP_DH_RCXG_COUNT, rcg) != 0)
        return 1;
    if (GP_readParameters(GP_PRM_KIND_ROXG, (UINT32)ctrlGrp + 1, PRM_ROXG_JOINT_OFFSETS, GP_DH_ROXG_COUNT,
                          rog) != 0)
        return 1;
    // Filled aside: the 7-axis layout reads once more, and a failed read leaves the caller's record
    // as it was.
    DH_PARAMETERS parsed;
    // The standard parser adds each offset to the theta already in the record, so it must start at
    // zero. Links that a layout does not fill, such as link[7], stay zero.
    memset(&parsed, 0, sizeof(parsed));
    int result = gp_ParseDhParameters(ctrlGrp, rcg, rog, &parsed);
    // Only a failed read stops here. For an unknown model the caller gets an all-zero table
    // together with the result -1.
    if (result == 1)
        return 1;
    *dh = parsed;
    return result;
}

int gp_ParseDhParameters(int ctrlGrp, const INT32 rcg[GP_DH_RCXG_COUNT], const INT32 rog[GP_DH_ROXG_COUNT],
                         DH_PARAMETERS* dh)
{
    switch (rcg[0])
    {
    case 7:
    case 20:
    case 82:
    case 84:
    case 86:
    case 87:
    case 88:
    case 200:
    case 205:
        gp_ParseDhParametersForStandardRobot(rcg, rog, dh);
        return 0;
    case 36:
        gp_ParseDhParametersForStandardRobot(rcg, rog, dh);
        // Replaces the computed angle, so the offset rog[4] has no effect for this model.
        dh->link[4].theta = -90.0f;
        return 0;
    case 164:
    case 165:
    case 171:
        return gp_ParseDhParametersFor7AxisRobot(ctrlGrp, rcg, rog, dh);
    default:
        return -1;
    }
}

void gp_ParseDhParametersForStandardRobot(const INT32 rcg[GP_DH_RCXG_COUNT],
                                          const INT32 rog[GP_DH_ROXG_COUNT], DH_PARAMETERS* dh)
{
    static const float ALPHA[6] = {90.0f, 0.0f, 90.0f, -90.0f, 90.0f, 0.0f};
    for (int i = 0; i < 6; i++)
    {
        DH_LINK* link = &dh->link[i];
        if (i == 1)
            link->theta = 90.0f;
        link->theta = (float)(link->theta + rog[i] / 1000.0);
        // Link 1 is finished by now: an offset of -90000 brings its 90 degrees to 0, and link 2
        // then gets 0 whatever its own offset is.
        if (i == 2 && dh->link[1].theta == 0.0f)
            link->theta = 0.0f;
        // The lengths alternate in the block: a uses the odd entries 1 to 11, d the even entries 2
        // to 12.
        link->d = (float)(rcg[2 * i + 2] / 1000.0);
        link->a = (float)(rcg[2 * i + 1] / 1000.0);
        link->alpha = ALPHA[i];
    }
}

int gp_ParseDhParametersFor7AxisRobot(int ctrlGrp, const INT32 rcg[GP_DH_RCXG_COUNT],
                                      const INT32 rog[GP_DH_ROXG_COUNT], DH_PARAMETERS* dh)
{
    static const float ALPHA[7] = {90.0f, 0.0f, 90.0f, 90.0f, -90.0f, 90.0f, 0.0f};
    INT32 lastLink = 0;
    // Without the last link's length the table would hold an undefined value: fail as a read does.
    if (GP_readParameters(GP_PRM_KIND_ROXG, (UINT32)ctrlGrp + 1, PRM_ROXG_LAST_LINK, 1, &lastLink) != 0)
        return 1;
    for (int i = 0; i < 7; i++)
        dh->link[i].theta = (float)(rog[i] / 1000.0);
    for (int i = 0; i < 7; i++)
    {
        DH_LINK* link = &dh->link[i];
        if (i == 1 || i == 3)
            link->theta += 90.0f;
        // Link 1 has no d entry here, so later links read one pair earlier than in the standard
        // layout: link 2 uses rcg[4], not rcg[6].
        if (i == 0)
            link->d = (float)(rcg[2] / 1000.0);
        else if (i == 1)
            link->d = 0.0f;
        else if (i == 6)
            link->d = (float)(lastLink / 1000.0);
        else
            link->d = (float)(rcg[2 * i] / 1000.0);
        link->a = (float)(rcg[2 * i + 1] / 1000.0);
        link->alpha = ALPHA[i];
    }
    // The third link is turned by -90 degrees about both axes; its lengths stay as computed.
    dh->link[2].theta = -90.0f;
    dh->link[2].alpha = -90.0f;
    return 0;
}
