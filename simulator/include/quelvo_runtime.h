/*
 * Quelvo runtime interface: tasks, clock, semaphores, heap, alarms, I/O, system parameters,
 * files, network, calendar and reports, and the kernel services the driver calls directly.
 *
 * Results: 0 (OK) on success, anything else (mostly -1, ERROR) on failure, unless a call says
 * otherwise. Every call is safe to make from several tasks at once.
 *
 * Blocking calls and task deletion: qvTaskDelay, qvSemTake and qvClkAnnounce are the points at
 * which a task that another task deleted stops for good. A deleted task never returns from
 * them; its stack unwinds (C++ destructors run) and the task ends. Code that may lie on such a
 * stack must let that unwinding pass (no noexcept, no catch (...) that swallows it).
 */
#ifndef QUELVO_RUNTIME_H
#define QUELVO_RUNTIME_H

#include <time.h> /* clock_gettime, clock_nanosleep, CLOCK_REALTIME: the host's serve as they are */

#include "quelvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- tasks and clock ------------------------------------------------------------------------- */

/* The driver's entry, called once by the controller (defined by the application). */
int qvUsrRoot(QV_TASK_ARG arg1, QV_TASK_ARG arg2, QV_TASK_ARG arg3, QV_TASK_ARG arg4, QV_TASK_ARG arg5,
              QV_TASK_ARG arg6, QV_TASK_ARG arg7, QV_TASK_ARG arg8, QV_TASK_ARG arg9, QV_TASK_ARG arg10);

/* Starts entry(arg1..arg10) as a new task. priority: the controller's priority value (recorded;
 * host threads have no priorities); stackSize 0: the default. Returns the task id (never 0),
 * or -1 when the task cannot be created. */
int qvCreateTask(int priority, int stackSize, QV_TASK_ENTRY entry, QV_TASK_ARG arg1, QV_TASK_ARG arg2,
                 QV_TASK_ARG arg3, QV_TASK_ARG arg4, QV_TASK_ARG arg5, QV_TASK_ARG arg6, QV_TASK_ARG arg7,
                 QV_TASK_ARG arg8, QV_TASK_ARG arg9, QV_TASK_ARG arg10);

/* taskId 0 (or the caller's own id): ends the calling task at once (does not return).
 * Another id: that task stops at its next blocking call (at once if it is blocked now) and never
 * runs again; the call returns when it has stopped. ERROR for an unknown or ended task. */
STATUS qvDeleteTask(int taskId);

/* Ends the entry call qvUsrRoot; returns OK. */
int _qvExitUsrRoot(void);

/* Waits until the ticks-th next tick boundary; 0 yields the processor. Negative: ERROR. */
STATUS qvTaskDelay(int ticks);

/* The length of one clock tick in milliseconds. */
float qvGetRtc(void);

/* Ticks since the controller started; wraps at 2^32. */
ULONG tickGet(void);

/* ---- semaphores ------------------------------------------------------------------------------ */

/* Binary semaphore; initialState SEM_FULL (1, available) or SEM_EMPTY (0). NULL on failure. */
SEM_ID qvSemBCreate(int options, int initialState);
/* timeout: NO_WAIT (0), WAIT_FOREVER (-1) or ticks. OK when taken; ERROR on time-out, on an
 * invalid handle, or when the semaphore is deleted meanwhile. Works on mutexes too. */
STATUS qvSemTake(SEM_ID sem, int timeout);
STATUS qvSemGive(SEM_ID sem);
/* Wakes every waiter (their take fails); the handle is invalid afterwards. */
STATUS qvSemDelete(SEM_ID sem);

/* Mutex semaphore, created available; recursive for its owner (each take needs a give); only the
 * owner may give it. */
SEM_ID semMCreate(int options);
STATUS semTake(SEM_ID sem, int timeout);
STATUS semGive(SEM_ID sem);
STATUS semDelete(SEM_ID sem);

/* Named semaphore. mode OM_CREATE: create when missing; with OM_EXCL as well: NULL and error
 * number S_objLib_OBJ_NAME_CLASH when the name is taken. Without OM_CREATE: the existing one, or
 * NULL and S_objLib_OBJ_NOT_FOUND. type SEM_TYPE_MUTEX or SEM_TYPE_BINARY (initState applies to
 * binary ones; mutexes start available). context is not used. Names live until the controller
 * is reset. */
SEM_ID semOpen(const char* name, SEM_TYPE type, int initState, int options, int mode, void* context);

/* The calling task's error number (the same value as errno). */
int errnoGet(void);

/* ---- heap ------------------------------------------------------------------------------------ */

/* From the controller heap (fixed size). NULL when no block of the size is left. A block costs
 * its size rounded up to 16 bytes plus 16 bytes of bookkeeping; blocks are 16-byte aligned. */
void* qvMalloc(size_t size);
/* NULL is harmless. A pointer that is not a live heap block is refused and reported on the
 * console. */
void qvFree(void* block);
/* Free bytes of the heap, bookkeeping counted: after every block is freed again it is back at
 * the heap's size. */
UINT32 qvNumBytesFree(void);

/* ---- alarms and errors ----------------------------------------------------------------------- */

/* Raises an alarm: text of at most 31 characters (longer texts are cut), subcode. While it is
 * active the alarm status inputs 50010 and 50013 read 1. */
int qvSetAlarm(int alarmNo, const char* text, UCHAR subcode);
int qvGetAlarmCode(QV_ALARM_CODE_RSP_DATA* rsp);
/* Clears every active alarm (rsp->errNo 0). */
int qvResetAlarm(QV_STD_RSP_DATA* rsp);
/* Clears the active error (rsp->errNo 0). */
int qvCancelError(QV_STD_RSP_DATA* rsp);

/* ---- I/O image ------------------------------------------------------------------------------- */
/* Signals by controller I/O number. Single signals exist in 10-5127, 10010-15127, 20010-25127,
 * 27010-29567, 30010-35127, 37010-39567, 40010-42567, 50010-55127, 60010-60647, 70010-79997,
 * 80010-85127 and 87010-87207, each number's last digit 0-7; M register n (0-999) is 1000000 + n.
 * Applications may write 10010-15127, 27010-29567, 60010-60647 and M registers 0-559.
 * Status inputs the controller drives: 50010 any alarm, 50011 major alarm, 50012 minor alarm,
 * 50013 user alarm, 50014 error; modes, servo, hold, e-stop circuits (80025-80027, 1 = closed),
 * eco mode, cycle, PFL and the running job come from the robot model. */

/* Reads count signals: values[i] = signal addrs[i].ulAddr (single signals 0/1, M registers
 * 16-bit). ERROR, with nothing read, when any address does not exist. */
int qvReadIO(const QV_IO_INFO* addrs, UINT16* values, int count);
/* Writes count address/value pairs. ERROR, with nothing written, when any address does not
 * exist or may not be written by an application, or a value does not fit the signal (single
 * signals 0/1, M registers 0-65535). */
int qvWriteIO(const QV_IO_DATA* data, int count);

/* ---- system parameters ----------------------------------------------------------------------- */

/* Fills values[i] for requests[i] in order; ERROR when any parameter does not exist. */
int qvGetSystemPrm(const QV_GET_SYS_PRM_SEND_DATA* requests, INT32* values, int count);

/* Parameter byte tables, one byte per parameter number (4096 entries each). */
extern UCHAR* s1ds;
extern UCHAR* s2cs;
extern UCHAR* fds;
extern UCHAR* irs;

/* ---- files and drives ------------------------------------------------------------------------ */
/* Paths: a drive ("QVSRAM1:0", "QVRAM1:0", "QVUSB0"), a backslash, then names separated by
 * backslashes. A path never leaves its drive: "." and ".." components, empty names, forward
 * slashes, colons after the drive and unknown drives are refused. */

/* Opens an existing file. flags: O_RDONLY, O_WRONLY or O_RDWR; mode is not used. A descriptor,
 * or -1. */
int qvOpen(const char* path, int flags, int mode);
/* Creates (or truncates) a file. flags: O_WRONLY or O_RDWR. A descriptor, or -1. */
int qvCreate(const char* path, int flags);
/* Byte count (0 at the end of the file), or -1. */
int qvRead(int fd, void* buffer, int maxBytes);
int qvWrite(int fd, const void* buffer, int bytes);
/* origin SEEK_SET, SEEK_CUR or SEEK_END; the new position, or -1. */
int qvLseek(int fd, LONG offset, int origin);
int qvFstat(int fd, QV_FSTAT_RSP_DATA* status);
/* Closes a file or a socket. */
int qvClose(int fd);
int qvRemove(const char* path);
/* newPath: a path on the same drive, or a bare name (then in oldPath's folder). Refused when
 * newPath exists. */
int qvRename(const char* oldPath, const char* newPath);

/* ---- network --------------------------------------------------------------------------------- */
/* Real sockets of the host. Addresses come in the BSD layout of quelvo_types.h; only loopback
 * destinations (127.0.0.0/8) are reachable: others fail with an error number. While a LAN port's
 * link is down, datagrams to its subnet are dropped and received ones are discarded. */

int qvSocket(int domain, int type, int protocol);
int qvConnect(int s, const struct sockaddr* addr, int addrLen);
int qvSend(int s, const void* buffer, int length, int flags);
int qvSendTo(int s, const void* buffer, int length, int flags, const struct sockaddr* to, int toLen);
/* Waits for a datagram (honouring SO_RCVTIMEO); the byte count, or -1. */
int qvRecv(int s, void* buffer, int length, int flags);
/* level SOL_SOCKET with SO_BROADCAST, SO_REUSEADDR, SO_KEEPALIVE, SO_SNDBUF, SO_RCVBUF (an int),
 * SO_RCVTIMEO, SO_SNDTIMEO (struct timeval_vx, or a host timeval of two 64-bit fields). */
int vx_setsockopt(int s, int level, int option, const void* value, int valueLength);
#define setsockopt vx_setsockopt

/* Dotted IPv4 text to an address in network byte order; INADDR_NONE when malformed. */
UINT32 qvInetAddr(const char* text);

/* Network data of LAN port 1 or 2: address, mask and gateway in network byte order, 6 MAC
 * bytes. The pointers may be the same word. ERROR for another port. */
int qvNICData(USHORT port, UINT32* ipAddress, UINT32* subnetMask, UCHAR* macAddress, UINT32* gateway);

/* Interface index 0 (LAN1) or 1 (LAN2): its name into name (at most 16 bytes with the
 * terminator). ERROR for other indexes. */
int Get_InterfaceName(int index, char* name);
/* Interface flags: IFF_UP | IFF_BROADCAST | IFF_MULTICAST, and IFF_RUNNING while the link is up.
 * ERROR for an unknown name. */
STATUS ifFlagGet(const char* name, int* flags);

/* ---- clock and reports ----------------------------------------------------------------------- */

int qvGetCalendar(QV_CALENDAR_RSP_DATA* rsp);
int qvGetSysVersionNo(QV_SYS_VERSION_NO_RSP_DATA* rsp);
/* Records the application's name, version and comment (rsp->errNo 0). */
int qvApplicationInfoNotify(const QV_APPLICATION_INFO_SEND_DATA* send, QV_STD_RSP_DATA* rsp);

#ifdef __cplusplus
}
#endif

#endif /* QUELVO_RUNTIME_H */
