#include "FileUtilityFunctions.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{
const int LINE_BUFFER_SIZE = 512;
// Room for CR LF and the terminating zero.
const int MAX_LINE_TEXT = LINE_BUFFER_SIZE - 3;
const int SEEK_FROM_CURRENT = 1;
} // namespace

BOOL FileUtilityFunctions_ReadLine(int fd, char* buffer, int bufferSize)
{
    if (buffer == NULL || bufferSize < 2)
        return FALSE;

    memset(buffer, 0, bufferSize);
    int bytesRead = qvRead(fd, buffer, bufferSize - 1);
    if (bytesRead <= 0)
        return FALSE;

    for (int i = 0; i + 1 < bytesRead; i++)
    {
        if (buffer[i] == '\r' && buffer[i + 1] == '\n')
        {
            // Rewind so the next read starts right after this line's CR LF.
            qvLseek(fd, i + 2 - bytesRead, SEEK_FROM_CURRENT);
            memset(buffer + i, 0, bufferSize - i);
            return TRUE;
        }
    }
    return TRUE;
}

BOOL FileUtilityFunctions_WriteLine(int fd, const char* fmt, ...)
{
    char line[LINE_BUFFER_SIZE];
    memset(line, 0, sizeof(line));

    va_list args;
    va_start(args, fmt);
    vsnprintf(line, MAX_LINE_TEXT + 1, fmt, args);
    va_end(args);

    size_t length = strnlen(line, LINE_BUFFER_SIZE);
    line[length++] = '\r';
    line[length++] = '\n';

    // A short write loses part of the line just as surely as a failed one.
    int written = qvWrite(fd, line, (int)length);
    return (written == (int)length) ? TRUE : FALSE;
}
