// Line-wise reading and writing of controller files (CR LF line ends).
#ifndef VELARIX2_FILE_UTILITY_FUNCTIONS_H
#define VELARIX2_FILE_UTILITY_FUNCTIONS_H

#include "quelvo.h"

// Reads one line (without its CR LF, zero-terminated) into buffer; FALSE at the end of the file or on
// a read error. A block without CR LF is returned whole as the line.
extern BOOL FileUtilityFunctions_ReadLine(int fd, char* buffer, int bufferSize);

// Formats one line (cut to 509 characters) and writes it with CR LF; FALSE unless the whole line was written.
extern BOOL FileUtilityFunctions_WriteLine(int fd, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

#endif
