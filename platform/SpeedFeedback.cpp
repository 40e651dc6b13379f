/*
 * Finds the M registers that hold each axis's feedback speed and, on request, switches the feature
 * on. Switching on means saving the parameter file, rewriting one group's section into a new file
 * and loading that back. The public read function calls the private one, which calls
 * GP_activateSpeedFeedbackParameters when the feature is off and activation was asked for. A
 * success sets a boot-wide flag, so a caller can handle several groups and ask for the restart
 * only in the last call.
 */
#include "SpeedFeedback.h"

#include <stdio.h>
#include <string.h>

#include "getParameters.h"

// Set by a successful activation for whichever group, and not cleared in this code.
BOOL GP_bSpeedFeedbackActivatedThisBoot = FALSE;

static const char* const SC_PRM_PATH = "QVRAM1:0\\SC.PRM";
static const char* const SC_TEMP_PATH = "QVRAM1:0\\SC_TEMP.PRM";
static const char* const DEBUG_COPY_PATH = "QVUSB0\\DebugSCPrm.txt";
static const char* const SC_PRM_NAME = "SC.PRM";
static const int DRAM_DRIVE = 1;
static const int PRM_ACTIVATION_KQ2 = 335;
static const int PRM_REGISTERS_KQ2 = 784;
static const int VALUES_PER_LINE = 10;
static const int REBOOT_SLEEP_TICKS = 10000;
static const UINT32 M_REGISTER_BASE = 1000000;

// Numbers below 400 stay as they are. Above that, each block of eight becomes a block of ten
// starting at 800: 784 gives 800 + 10 * 48 = 1280. The offset inside a block is dropped, so 784 to
// 791 all give 1280 and callers add the axis offset themselves.
int GP_translateS1cxgParameterFromKq2ToWv1(int parameterNo)
{
    if (parameterNo < 400)
        return parameterNo;
    return 800 + 10 * ((parameterNo - 400) / 8);
}

static void gp_printActivationFailure(int code)
{
    char text[160];
    snprintf(
        text, sizeof(text),
        "Failed to activate the Speed Feedback registers. Contact Ostavix, tell them your application and "
        "also error code '%d'.",
        code);
    puts(text);
    fflush(stdout);
}

// The M register of axis k of a group once speed feedback is switched on.
static int gp_speedRegister(int ctrlGrp, int axis)
{
    // Each axis takes two registers and each group sixteen: group 0 has 50, 52 and so on up to 64,
    // and group 1 starts at 66.
    return 2 * (8 * ctrlGrp + axis + 25);
}

// ---- the parameter file as read: every search and edit stays within the bytes read ---------------

static int gp_find(const char* text, int length, const char* pattern)
{
    int m = (int)strlen(pattern);
    // The whole pattern must fit in the bytes read, so a marker cut off at the end of the buffer
    // is not found.
    for (int i = 0; i + m <= length; i++)
    {
        if (memcmp(text + i, pattern, (size_t)m) == 0)
            return i;
    }
    return -1;
}

// The line starting at pos ends at *lineEnd; the next line starts at *nextLine. FALSE when the
// line's end does not lie within the text read (the line may go on beyond it).
static BOOL gp_nextLine(const char* text, int length, int pos, int* lineEnd, int* nextLine)
{
    int e = pos;
    while (e < length && text[e] != '\r' && text[e] != '\n')
        e++;
    if (e >= length)
        return FALSE;
    int n = e;
    if (text[n] == '\r')
    {
        // A carriage return as the last byte read counts as an incomplete line, because its line
        // feed may still be unread in the file.
        if (n + 1 >= length)
            return FALSE;
        n++;
    }
    if (text[n] == '\n')
        n++;
    *lineEnd = e;
    *nextLine = n;
    return TRUE;
}

static BOOL gp_write(int fd, const char* data, int length)
{
    if (length == 0)
        return TRUE;
    // A short write counts as a failure, since the file would lack bytes.
    return qvWrite(fd, data, length) == length;
}

// Writes one line of ten comma-separated values with some columns replaced; FALSE when the line
// does not hold exactly ten values or a write fails.
static BOOL gp_writeEditedLine(int fd, const char* line, int length,
                               const char* const replace[VALUES_PER_LINE])
{
    int starts[VALUES_PER_LINE], ends[VALUES_PER_LINE];
    int count = 0, start = 0;
    // Runs one step past the last character so that the final value, which has no comma after it,
    // is closed too. Empty values count as columns.
    for (int i = 0; i <= length; i++)
    {
        if (i == length || line[i] == ',')
        {
            if (count == VALUES_PER_LINE)
                return FALSE;
            starts[count] = start;
            ends[count] = i;
            count++;
            start = i + 1;
        }
    }
    // The columns are counted before anything is written, so a malformed line puts nothing into
    // the output.
    if (count != VALUES_PER_LINE)
        return FALSE;
    BOOL ok = TRUE;
    // Replaced columns take their new text; the others are copied byte for byte, with any spacing
    // they had.
    for (int k = 0; k < VALUES_PER_LINE && ok; k++)
    {
        if (k > 0)
            ok = gp_write(fd, ",", 1);
        if (ok && replace[k] != NULL)
            ok = gp_write(fd, replace[k], (int)strlen(replace[k]));
        else if (ok)
            ok = gp_write(fd, line + starts[k], ends[k] - starts[k]);
    }
    return ok && gp_write(fd, "\r\n", 2);
}

// Writes the new parameter file: the text before the group's section, the section with the
// activation value and the register numbers edited, and the rest. 0, or the failure code.
static int gp_rewriteParameterFile(int ctrlGrp, char* buffer, int length, int fdIn, int fdOut)
{
    // Group index 0 looks for "///S1C1G". The closing G keeps group 1 from matching the header of
    // group 10.
    char marker[24];
    snprintf(marker, sizeof(marker), "///S1C%dG", ctrlGrp + 1);
    int at = gp_find(buffer, length, marker);
    if (at < 0)
        return GP_SPEED_FB_FAIL_MARKER;
    if (!gp_write(fdOut, buffer, at))
        return GP_SPEED_FB_FAIL_WRITE;
    int lineEnd = 0, next = 0;
    if (!gp_nextLine(buffer, length, at, &lineEnd, &next) || !gp_write(fdOut, buffer + at, lineEnd - at) ||
        !gp_write(fdOut, "\r\n", 2))
        return GP_SPEED_FB_FAIL_WRITE;

    // With the numbers used here p is 335 and r is 1280, counted from 0 at the first line after
    // the marker.
    const int p = GP_translateS1cxgParameterFromKq2ToWv1(PRM_ACTIVATION_KQ2);
    const int r = GP_translateS1cxgParameterFromKq2ToWv1(PRM_REGISTERS_KQ2);
    char registerText[8][16];
    for (int k = 0; k < 8; k++)
        snprintf(registerText[k], sizeof(registerText[k]), "%d", gp_speedRegister(ctrlGrp, k));
    const int lastRegisterLine = (r + 7) / VALUES_PER_LINE;
    const int lastLine = lastRegisterLine > p / VALUES_PER_LINE ? lastRegisterLine : p / VALUES_PER_LINE;

    int pos = next;
    for (int k = 0; k <= lastLine; k++)
    {
        // Both edited lines must lie in the section and within the text read.
        if (!gp_nextLine(buffer, length, pos, &lineEnd, &next) || buffer[pos] == '/')
            return GP_SPEED_FB_FAIL_WRITE;
        const char* replace[VALUES_PER_LINE] = {NULL};
        BOOL edited = FALSE;
        for (int col = 0; col < VALUES_PER_LINE; col++)
        {
            int number = k * VALUES_PER_LINE + col;
            if (number == p)
                replace[col] = "2", edited = TRUE;
            if (number >= r && number < r + 8)
                replace[col] = registerText[number - r], edited = TRUE;
        }
        // Lines without an edit are copied as they stand and need not hold ten values. All lines
        // walked here end in CR LF in the output, whatever they ended in before.
        BOOL ok = edited ? gp_writeEditedLine(fdOut, buffer + pos, lineEnd - pos, replace)
                         : gp_write(fdOut, buffer + pos, lineEnd - pos) && gp_write(fdOut, "\r\n", 2);
        if (!ok)
            return GP_SPEED_FB_FAIL_WRITE;
        pos = next;
    }
    // Must precede the loop below, which reuses the buffer and overwrites this unwritten
    // remainder.
    if (!gp_write(fdOut, buffer + pos, length - pos))
        return GP_SPEED_FB_FAIL_WRITE;
    // A file longer than the buffer: the part not read yet goes over unchanged.
    for (int n; (n = qvRead(fdIn, buffer, GP_SPEED_FEEDBACK_BUFFER_SIZE)) > 0;)
    {
        if (!gp_write(fdOut, buffer, n))
            return GP_SPEED_FB_FAIL_WRITE;
    }
    return 0;
}

// A copy of the refused file on the USB drive for diagnosis.
static void gp_writeDebugCopy(char* buffer)
{
    // Reuses the caller's buffer, whose contents are lost, and needs SC.PRM still on the drive, so
    // it has to run before the clean-up. If either file cannot be opened, no copy is made and the
    // activation result does not change.
    int source = qvOpen(SC_PRM_PATH, O_RDONLY, 0);
    int copy = qvCreate(DEBUG_COPY_PATH, O_WRONLY);
    if (source >= 0 && copy >= 0)
    {
        for (int n; (n = qvRead(source, buffer, GP_SPEED_FEEDBACK_BUFFER_SIZE)) > 0;)
        {
            if (qvWrite(copy, buffer, n) != n)
                break;
        }
    }
    if (source >= 0)
        qvClose(source);
    if (copy >= 0)
        qvClose(copy);
}

// TRUE only when the edited file was loaded. Each failure after the save prints its own code, and
// the exits past the opening of the files close them and remove both working files.
BOOL GP_activateSpeedFeedbackParameters(int ctrlGrp)
{
    // Leftovers of an earlier run go first. Otherwise, after a failed save, the rename below could
    // pick up an old SC.PRM and edit outdated parameters.
    qvRemove(SC_PRM_PATH);
    qvRemove(SC_TEMP_PATH);
    // A busy file gets one more try after a second. The save result is not examined further: if no
    // file was written, the rename fails and reports it.
    if (qvSaveFile(DRAM_DRIVE, "", SC_PRM_NAME) == QV_ERR_FILE_BUSY)
    {
        qvTaskDelay((int)(1000 / qvGetRtc()));
        qvSaveFile(DRAM_DRIVE, "", SC_PRM_NAME);
    }
    if (qvRename(SC_PRM_PATH, SC_TEMP_PATH) == -1)
    {
        gp_printActivationFailure(GP_SPEED_FB_FAIL_RENAME);
        return FALSE;
    }
    qvRemove(SC_PRM_PATH);
    int fdIn = qvOpen(SC_TEMP_PATH, O_RDONLY, 0);
    if (fdIn < 0)
    {
        gp_printActivationFailure(GP_SPEED_FB_FAIL_OPEN);
        return FALSE;
    }
    // The edited file takes the original name, while the saved one is read from its temporary
    // name.
    int fdOut = qvCreate(SC_PRM_PATH, O_WRONLY);
    if (fdOut < 0)
    {
        gp_printActivationFailure(GP_SPEED_FB_FAIL_CREATE);
        qvClose(fdIn);
        qvRemove(SC_TEMP_PATH);
        return FALSE;
    }
    char* buffer = (char*)qvMalloc(GP_SPEED_FEEDBACK_BUFFER_SIZE);
    if (buffer == NULL)
    {
        gp_printActivationFailure(GP_SPEED_FB_FAIL_BUFFER);
        qvClose(fdIn);
        qvClose(fdOut);
        qvRemove(SC_PRM_PATH);
        qvRemove(SC_TEMP_PATH);
        return FALSE;
    }
    memset(buffer, 0, GP_SPEED_FEEDBACK_BUFFER_SIZE);
    // Only the first bufferful. A failed read is treated as an empty file, which then ends in the
    // marker failure.
    int length = qvRead(fdIn, buffer, GP_SPEED_FEEDBACK_BUFFER_SIZE);
    if (length < 0)
        length = 0;
    int failure = gp_rewriteParameterFile(ctrlGrp, buffer, length, fdIn, fdOut);
    // Both files are closed before the load, so the controller reads a finished file.
    qvClose(fdIn);
    qvClose(fdOut);

    BOOL loaded = FALSE;
    if (failure == 0)
    {
        // Only a file that was written whole is ever loaded.
        if (qvLoadFile(DRAM_DRIVE, "", SC_PRM_NAME) == 0)
            loaded = TRUE;
        else
        {
            gp_printActivationFailure(GP_SPEED_FB_FAIL_LOAD);
            gp_writeDebugCopy(buffer);
        }
    }
    else
    {
        gp_printActivationFailure(failure);
    }
    // Runs after success and failure alike, and only after the debug copy has read SC.PRM.
    qvRemove(SC_PRM_PATH);
    qvRemove(SC_TEMP_PATH);
    qvFree(buffer);
    return loaded;
}

// Returns 0 also when the feature is off and activation was not asked for; the addresses are then
// zero, so callers must look at the enabled flag as well as the status.
static STATUS gp_readFeedbackSpeedMRegisterAddresses(int ctrlGrp, BOOL bActivateIfNotEnabled,
                                                     JOINT_FEEDBACK_SPEED_ADDRESSES* registerAddresses)
{
    if (registerAddresses == NULL)
        return 1;
    // Cleared before the first exit that can follow, so a failed read leaves the feature marked as
    // off and all addresses zero.
    memset(registerAddresses, 0, sizeof(*registerAddresses));
    const UINT32 p = (UINT32)GP_translateS1cxgParameterFromKq2ToWv1(PRM_ACTIVATION_KQ2);
    const UINT32 r = (UINT32)GP_translateS1cxgParameterFromKq2ToWv1(PRM_REGISTERS_KQ2);
    QV_GET_SYS_PRM_SEND_DATA requests[9];
    INT32 values[9];
    if (ctrlGrp < 0)
        return 1;
    // Groups count from 0 in this code and from 1 in the request. Slots 0 to 7 hold the axis
    // registers and slot 8 the activation value, all fetched in one call.
    for (UINT32 i = 0; i < 8; i++)
        requests[i] = {GP_PRM_KIND_S1CXG, (UINT32)ctrlGrp + 1, r + i};
    requests[8] = {GP_PRM_KIND_S1CXG, (UINT32)ctrlGrp + 1, p};
    if (qvGetSystemPrm(requests, values, 9) != 0)
        return 1;

    // Shows the state as read, so it stays FALSE after an activation in this call.
    registerAddresses->bFeedbackSpeedEnabled = (values[8] == GP_SPEED_FEEDBACK_ON) ? TRUE : FALSE;
    STATUS result = 0;
    BOOL fillAddresses = FALSE;
    if (registerAddresses->bFeedbackSpeedEnabled)
    {
        puts("Speed Feedback registers enabled (OK).");
        fillAddresses = TRUE;
    }
    else if (!bActivateIfNotEnabled)
    {
        puts("Speed Feedback registers NOT enabled.");
    }
    else
    {
        puts("Attempting to activate Speed Feedback registers...");
        if (GP_activateSpeedFeedbackParameters(ctrlGrp))
        {
            // Takes effect after the restart; the registers are known already.
            GP_bSpeedFeedbackActivatedThisBoot = TRUE;
            fillAddresses = TRUE;
        }
        else
        {
            result = 1;
        }
    }
    fflush(stdout);
    if (fillAddresses)
    {
        for (int i = 0; i < 8; i++)
        {
            // Two neighbouring registers per axis: a parameter value of 50 gives the addresses
            // 1000050 and 1000051.
            registerAddresses->cioAddressForAxis[i][0] = (ULONG)values[i] + M_REGISTER_BASE;
            registerAddresses->cioAddressForAxis[i][1] = (ULONG)values[i] + M_REGISTER_BASE + 1;
        }
    }
    return result;
}

// Does not return when a restart is due and bForceRebootAfterActivation is set: it raises the
// alarm and sleeps until the controller is restarted. Without that argument the result comes back
// normally and the flag stays set for a later call.
STATUS GP_getFeedbackSpeedMRegisterAddresses(int ctrlGrp, BOOL bActivateIfNotEnabled,
                                             BOOL bForceRebootAfterActivation,
                                             JOINT_FEEDBACK_SPEED_ADDRESSES* registerAddresses)
{
    STATUS result = gp_readFeedbackSpeedMRegisterAddresses(ctrlGrp, bActivateIfNotEnabled, registerAddresses);
    // Any group switched on in this boot needs the restart, whatever this group's own read gave.
    if (bForceRebootAfterActivation && GP_bSpeedFeedbackActivatedThisBoot)
    {
        qvSetAlarm(GP_REBOOT_ALARM, "Speed FB enabled, reboot now.", GP_REBOOT_ALARM_SUBCODE);
        for (;;)
            qvTaskDelay(REBOOT_SLEEP_TICKS);
    }
    return result;
}
