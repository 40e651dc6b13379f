/*
 * Quelvo runtime interface: base types, records and constants shared by the runtime calls.
 *
 * The controller is a 32-bit target: LONG and ULONG are 32 bits wide here as well, so that the
 * records keep the byte positions the controller's interface fixes.
 *
 * The socket constants and the BSD socket address records below carry the operating system's
 * own names and values (they differ from the host's). Never include this header together with
 * the host's socket headers (<sys/socket.h>, <netinet/in.h>, <net/if.h>): the names clash on
 * purpose, so that mixing the two layouts fails to compile instead of failing on the wire.
 */
#ifndef QUELVO_TYPES_H
#define QUELVO_TYPES_H

#include <stddef.h>
#include <stdint.h>

/* ---- base types ------------------------------------------------------------------------------- */
typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef int STATUS;
#ifndef OK
#define OK 0
#endif
#ifndef ERROR
#define ERROR (-1)
#endif

typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef unsigned char UCHAR;
typedef unsigned short USHORT;
typedef unsigned int UINT;
typedef int32_t LONG;
typedef uint32_t ULONG;

/* ---- tasks ------------------------------------------------------------------------------------ */
/* Task arguments are pointer-sized: callers pass pointers through them. */
typedef intptr_t QV_TASK_ARG;
typedef void (*QV_TASK_ENTRY)(QV_TASK_ARG arg1, QV_TASK_ARG arg2, QV_TASK_ARG arg3, QV_TASK_ARG arg4,
                              QV_TASK_ARG arg5, QV_TASK_ARG arg6, QV_TASK_ARG arg7, QV_TASK_ARG arg8,
                              QV_TASK_ARG arg9, QV_TASK_ARG arg10);

/* ---- semaphores ------------------------------------------------------------------------------- */
typedef struct sim_semaphore* SEM_ID;
typedef int SEM_TYPE;

#define WAIT_FOREVER (-1)
#define NO_WAIT 0

#define SEM_TYPE_BINARY 0
#define SEM_TYPE_MUTEX 1
#define SEM_TYPE_COUNTING 2

#define SEM_EMPTY 0
#define SEM_FULL 1

#define SEM_Q_FIFO 0x0
#define SEM_Q_PRIORITY 0x1
#define SEM_DELETE_SAFE 0x4
#define SEM_INVERSION_SAFE 0x8

/* Open modes of named objects (semOpen). */
#define OM_CREATE 0x10000000
#define OM_EXCL 0x20000000
#define OM_DELETE_ON_LAST_CLOSE 0x40000000

/* Error numbers the simulated kernel sets (errno / errnoGet()). */
#define S_objLib_OBJ_ID_ERROR 0x3d0001      /* not a valid (or an already deleted) object */
#define S_objLib_OBJ_UNAVAILABLE 0x3d0002   /* taken, and the caller would not wait */
#define S_objLib_OBJ_DELETED 0x3d0003       /* deleted while the caller waited */
#define S_objLib_OBJ_TIMEOUT 0x3d0004       /* the wait timed out */
#define S_objLib_OBJ_NAME_CLASH 0x3d0008    /* create + exclusive, and the name is taken */
#define S_objLib_OBJ_NOT_FOUND 0x3d000a     /* no object of that name, and no create */
#define S_semLib_INVALID_OPERATION 0x160068 /* a mutex given by a task that does not own it */

/* ---- records several calls pass -------------------------------------------------------------- */
typedef struct
{
    UINT32 ulAddr; /* controller I/O number */
} QV_IO_INFO;

typedef struct
{
    UINT32 ulAddr;
    UINT32 ulValue;
} QV_IO_DATA;

/* Standard reply: errNo 0 = no error. 4 bytes. */
typedef struct
{
    UINT16 errNo;
    UINT16 reserved;
} QV_STD_RSP_DATA;

/* A Cartesian pose: micrometres and 0.0001 degree (Z-Y-X Euler angles). */
typedef struct
{
    INT32 x, y, z;
    INT32 rx, ry, rz;
    INT32 ex1, ex2;
} QV_COORD;

/* One system-parameter request: family, group (group number + 1 for a group's own parameters)
 * and parameter number. */
typedef struct
{
    UINT32 PrmKind;
    UINT32 PrmGrpNo;
    UINT32 PrmNo;
} QV_GET_SYS_PRM_SEND_DATA;

/* Reply of qvGetAlarmCode, 24 bytes. */
#define QV_MAX_ALARMS_REPORTED 4
typedef struct
{
    UINT16 errorNo;                            /* byte 0: active error number, 0 = none */
    UINT16 errorData;                          /* byte 2: the error's subcode */
    UINT16 alarmCount;                         /* byte 4: number of active alarms (may exceed 4) */
    UINT16 reserved;                           /* byte 6 */
    UINT16 alarmNo[QV_MAX_ALARMS_REPORTED];    /* byte 8: the first four active alarms, oldest first */
    UINT16 alarmData[QV_MAX_ALARMS_REPORTED];  /* byte 16: their subcodes */
} QV_ALARM_CODE_RSP_DATA;

/* Request of qvApplicationInfoNotify: zero-terminated texts at fixed byte positions. */
typedef struct
{
    char name[32];     /* byte 0 */
    char reserved1[4]; /* byte 32 */
    char version[16];  /* byte 36 */
    char reserved2[4]; /* byte 52 */
    char comment[32];  /* byte 56 */
} QV_APPLICATION_INFO_SEND_DATA;

/* Reply of qvGetCalendar: local date and time of the controller. */
typedef struct
{
    UINT16 usYear;
    UINT16 usMonth; /* 1-12 */
    UINT16 usDay;   /* 1-31 */
    UINT16 usHour;
    UINT16 usMin;
    UINT16 usSec;
} QV_CALENDAR_RSP_DATA;

/* Reply of qvGetSysVersionNo: a series prefix of three letters, then major.minor and more. */
typedef struct
{
    char sys_version[22]; /* zero-terminated */
    char reserved[3];
} QV_SYS_VERSION_NO_RSP_DATA;

/* Reply of qvFstat, 80 bytes; the size is a 64-bit number at byte 24. */
typedef struct
{
    UINT32 st_dev;
    UINT32 st_ino;
    UINT32 st_mode;
    UINT32 st_nlink;
    UINT32 st_uid;
    UINT32 st_gid;
    INT64 st_size;      /* byte 24 */
    INT32 accessTime;   /* seconds since 1970 */
    INT32 modifyTime;
    INT32 changeTime;
    INT32 st_blksize;
    INT32 st_blocks;
    UINT32 st_attrib;
    INT32 reserved[6];
} QV_FSTAT_RSP_DATA;

/* File access modes of qvOpen and qvCreate (the same values as the host's). */
#ifndef O_RDONLY
#define O_RDONLY 0
#endif
#ifndef O_WRONLY
#define O_WRONLY 1
#endif
#ifndef O_RDWR
#define O_RDWR 2
#endif
/* Origins of qvLseek. */
#ifndef SEEK_SET
#define SEEK_SET 0
#endif
#ifndef SEEK_CUR
#define SEEK_CUR 1
#endif
#ifndef SEEK_END
#define SEEK_END 2
#endif

/* ---- network ---------------------------------------------------------------------------------- */
#define AF_UNSPEC 0
#define AF_INET 2
#define PF_INET AF_INET

#define SOCK_STREAM 1
#define SOCK_DGRAM 2

#define IPPROTO_IP 0
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

#define SOL_SOCKET 0xffff
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_BROADCAST 0x0020
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDTIMEO 0x1005 /* a timeval */
#define SO_RCVTIMEO 0x1006 /* a timeval */

#define MSG_PEEK 0x2
#define MSG_WAITALL 0x40
#define MSG_DONTWAIT 0x80

#define INADDR_ANY ((UINT32)0x00000000)
#define INADDR_BROADCAST ((UINT32)0xffffffff)
#define INADDR_NONE ((UINT32)0xffffffff)

/* Interface flags of ifFlagGet. */
#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_LOOPBACK 0x8
#define IFF_RUNNING 0x40
#define IFF_MULTICAST 0x8000

struct in_addr
{
    UINT32 s_addr; /* network byte order */
};

/* BSD layout: a length byte, then a family byte. */
struct sockaddr
{
    UINT8 sa_len;
    UINT8 sa_family;
    char sa_data[14];
};

struct sockaddr_in
{
    UINT8 sin_len;
    UINT8 sin_family;
    UINT16 sin_port; /* network byte order */
    struct in_addr sin_addr;
    char sin_zero[8];
};

/* The controller's timeval: two 32-bit fields (SO_RCVTIMEO, SO_SNDTIMEO). */
struct timeval_vx
{
    INT32 tv_sec;
    INT32 tv_usec;
};

/* Byte order (the controller and this host are little endian). */
#ifndef htons
static inline UINT16 htons(UINT16 v)
{
    return (UINT16)((v << 8) | (v >> 8));
}
static inline UINT16 ntohs(UINT16 v)
{
    return (UINT16)((v << 8) | (v >> 8));
}
static inline UINT32 htonl(UINT32 v)
{
    return ((v & 0xffu) << 24) | ((v & 0xff00u) << 8) | ((v >> 8) & 0xff00u) | (v >> 24);
}
static inline UINT32 ntohl(UINT32 v)
{
    return htonl(v);
}
#endif

#ifdef __cplusplus
static_assert(sizeof(QV_STD_RSP_DATA) == 4, "standard reply layout");
static_assert(sizeof(QV_ALARM_CODE_RSP_DATA) == 24, "alarm reply layout");
static_assert(offsetof(QV_ALARM_CODE_RSP_DATA, alarmCount) == 4, "alarm reply layout");
static_assert(offsetof(QV_ALARM_CODE_RSP_DATA, alarmNo) == 8, "alarm reply layout");
static_assert(sizeof(QV_APPLICATION_INFO_SEND_DATA) == 88, "application info layout");
static_assert(offsetof(QV_APPLICATION_INFO_SEND_DATA, version) == 36, "application info layout");
static_assert(offsetof(QV_APPLICATION_INFO_SEND_DATA, comment) == 56, "application info layout");
static_assert(sizeof(QV_CALENDAR_RSP_DATA) == 12, "calendar reply layout");
static_assert(offsetof(QV_FSTAT_RSP_DATA, st_size) == 24, "file status layout");
static_assert(sizeof(QV_FSTAT_RSP_DATA) == 80, "file status layout");
static_assert(sizeof(struct sockaddr) == 16, "socket address layout");
static_assert(sizeof(struct sockaddr_in) == 16, "socket address layout");
static_assert(offsetof(struct sockaddr_in, sin_port) == 2, "socket address layout");
static_assert(offsetof(struct sockaddr_in, sin_addr) == 4, "socket address layout");
#endif

#endif /* QUELVO_TYPES_H */
