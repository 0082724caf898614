/* Counter mails: the packed little-endian records that the counter library
   and the instrument exchange, and that the library hands to its callers.
   Every record begins with Primitive (u16) at 0 and InstNo (u8) at 2; a
   confirm carries ErrorCode (a MervoErrorType value) at 3. Requests are
   written by the library, confirms and indications by the instrument. Byte 2
   carries the connection's program id on the wire and the instance number
   inside the library.
   Layout: plain C, fixed-width fields, no gaps; every size and offset is
   pinned below, in both builds. */
#ifndef FREQCNT_MAILS_H
#define FREQCNT_MAILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Primitive numbers. Requests are even; a confirm is its request + 1. */
typedef enum {
  /* Requests are even and each confirm is its request plus one, so 0x7240 (GET_FREQUENCY_REQ) is
     answered by 0x7241. The values leave gaps, such as 0x720C to 0x7217, and no name in this enum
     covers them. */
  FREQCNT_SET_CONNECTION_MODE_REQ = 0x7200,
  FREQCNT_SET_CONNECTION_MODE_CFM = 0x7201,
  FREQCNT_GET_CONNECTION_MODE_REQ = 0x7202,
  FREQCNT_GET_CONNECTION_MODE_CFM = 0x7203,
  FREQCNT_SET_IMPEDANCE_REQ = 0x7204,
  FREQCNT_SET_IMPEDANCE_CFM = 0x7205,
  FREQCNT_GET_IMPEDANCE_REQ = 0x7206,
  FREQCNT_GET_IMPEDANCE_CFM = 0x7207,
  FREQCNT_SET_DC_COUPLING_REQ = 0x7208,
  FREQCNT_SET_DC_COUPLING_CFM = 0x7209,
  FREQCNT_GET_DC_COUPLING_REQ = 0x720A,
  FREQCNT_GET_DC_COUPLING_CFM = 0x720B,
  /* INIT and the entries below keep the even-request, odd-confirm pairing. Each request in this
     table has exactly one confirm. */
  FREQCNT_INIT_REQ = 0x7218,
  FREQCNT_INIT_CFM = 0x7219,
  FREQCNT_GET_STATUS_REQ = 0x7222,
  FREQCNT_GET_STATUS_CFM = 0x7223,
  FREQCNT_GET_VERSION_REQ = 0x7224,
  FREQCNT_GET_VERSION_CFM = 0x7225,
  FREQCNT_GET_FIRMWARE_INFO_REQ = 0x7226,
  FREQCNT_GET_FIRMWARE_INFO_CFM = 0x7227,
  FREQCNT_SET_GATE_TIME_REQ = 0x7230,
  FREQCNT_SET_GATE_TIME_CFM = 0x7231,
  FREQCNT_GET_GATE_TIME_REQ = 0x7232,
  FREQCNT_GET_GATE_TIME_CFM = 0x7233,
  FREQCNT_SET_TRIGGER_LEVEL_REQ = 0x7234,
  FREQCNT_SET_TRIGGER_LEVEL_CFM = 0x7235,
  FREQCNT_GET_TRIGGER_LEVEL_REQ = 0x7236,
  FREQCNT_GET_TRIGGER_LEVEL_CFM = 0x7237,
  FREQCNT_GET_FREQUENCY_REQ = 0x7240,
  FREQCNT_GET_FREQUENCY_CFM = 0x7241,
  /* The two indications do not follow the pairing. 0x7251 is odd but does not confirm 0x7250, so
     code that finds a request by subtracting one from a confirm must not apply that rule to them. */
  FREQCNT_RESET_IND = 0x7250,
  FREQCNT_FREQUENCY_RESULT_IND = 0x7251,
  FREQCNT_GET_MANUFACTURER_INFO_REQ = 0x7264,
  FREQCNT_GET_MANUFACTURER_INFO_CFM = 0x7265,
  FREQCNT_WRITE_USERDATA_REQ = 0x7270,
  FREQCNT_WRITE_USERDATA_CFM = 0x7271,
  FREQCNT_READ_USERDATA_REQ = 0x7272,
  FREQCNT_READ_USERDATA_CFM = 0x7273,
  FREQCNT_SET_ACCESS_MODE_REQ = 0x7280,
  FREQCNT_SET_ACCESS_MODE_CFM = 0x7281,
  FREQCNT_GET_ACCESS_MODE_REQ = 0x7282,
  FREQCNT_GET_ACCESS_MODE_CFM = 0x7283,
  FREQCNT_SET_SERIALNO_REQ = 0x7284,
  FREQCNT_SET_SERIALNO_CFM = 0x7285,
  FREQCNT_GET_SERIALNO_REQ = 0x7286,
  FREQCNT_GET_SERIALNO_CFM = 0x7287,
  FREQCNT_SET_NVS_DEFAULT_REQ = 0x7288,
  FREQCNT_SET_NVS_DEFAULT_CFM = 0x7289,
  FREQCNT_GET_TEMPERATURE_REQ = 0x7290,
  FREQCNT_GET_TEMPERATURE_CFM = 0x7291,
  FREQCNT_GET_INFO_REQ = 0x7292,
  FREQCNT_GET_INFO_CFM = 0x7293,
  FREQCNT_SET_SYSCLK_REQ = 0x7294,
  FREQCNT_SET_SYSCLK_CFM = 0x7295,
  FREQCNT_GET_SYSCLK_REQ = 0x7296,
  FREQCNT_GET_SYSCLK_CFM = 0x7297,
  FREQCNT_SET_REFERENCE_OFFSET_REQ = 0x7298,
  FREQCNT_SET_REFERENCE_OFFSET_CFM = 0x7299,
  FREQCNT_GET_REFERENCE_OFFSET_REQ = 0x729A,
  FREQCNT_GET_REFERENCE_OFFSET_CFM = 0x729B
} FreqCntPrimitiveType;

/* FIRST and LAST bound the counter's primitives inclusively, 0x7200 to 0x729B, and not every value
   in between is named. ANY_PRIMITIVE is LAST plus one, so it lies outside that range and cannot
   collide with a real primitive. MAIL_SIZE 73 is the 4-byte confirm head plus the 5-byte LinkDate
   plus the 64-byte Label. */
enum {
  FREQCNT_FIRST_PRIMITIVE = 0x7200,
  FREQCNT_LAST_PRIMITIVE = 0x729B,
  /* Mail-handler key that matches every incoming mail. */
  FREQCNT_ANY_PRIMITIVE = 0x729C,
  /* Mail size: the largest record (FreqCntGetFirmwareInfoCfmType). */
  FREQCNT_MAIL_SIZE = 73
};

/* Instrument primitives outside the counter's range. The library builds and
   reads only the firmware updater's pair; the others are named by the
   decoder. The *_BASE values start ranges of numbered primitives. */
enum {
  /* RESET_IND sits one below FIRST_PRIMITIVE_VALUE, so the numbered range 0x5001 to 0x57FF does
     not include it. */
  MERVO_RESET_IND = 0x5000,
  MERVO_FIRST_PRIMITIVE_VALUE = 0x5001,
  MERVO_LAST_PRIMITIVE_VALUE = 0x57FF,
  /* The nth primitive of a range is BASE plus n. The ranges touch without overlapping: DIGOUT n=15
     is 0x580F, directly below FRONT_LED's 0x5810. FIXTURE_CONTROL spans 0x5813 to 0x5816 and
     EXPANSION_CONTROL spans 0x5817 to 0x581A, just before 0x581B, so widening any range would
     collide with the next value. */
  PULSE_ACTION_DIGOUT_IND_BASE = 0x5800,             /* n = 0 to 15 */
  PULSE_ACTION_FRONT_LED_IND_BASE = 0x5810,          /* n = 0 to 2 */
  PULSE_ACTION_FIXTURE_CONTROL_IND_BASE = 0x5813,    /* n = 0 to 3 */
  PULSE_ACTION_EXPANSION_CONTROL_IND_BASE = 0x5817,  /* n = 0 to 3 */
  TIMEOUT_PSU_RETRANS = 0x581B,
  TIMEOUT_COP_RETRANS = 0x581C,
  /* In this range the request is odd (0x581D) and its confirm even (0x581E), the reverse of the
     counter's rule. */
  GET_ACCESS_MODE_REQ = 0x581D,
  GET_ACCESS_MODE_CFM = 0x581E,
  /* This pair does keep the even-request, odd-confirm rule. Its confirm uses the GetVersion
     confirm layout, through the MervoFwuGetVerCfmType typedef below. */
  MERVO_FWU_GETVER_REQ = 0x5FFE,
  MERVO_FWU_GETVER_CFM = 0x5FFF,
  /* Only primitives in this range reach a counter instance. */
  MERVO_MAIL_PRIMITIVE_MIN = 0x5000,
  MERVO_MAIL_PRIMITIVE_MAX = 0xEFFF,
  /* The connection check of the port-server link; answered with itself. */
  LUMO_TEST_CONNECTION_REQ = 0xFF00
};

/* Enumerations; one byte each on the wire. */
typedef enum {
  /* A C enum object is usually as wide as an int. The records therefore store these values in
     uint8_t fields, whose comments name the enum, and never as the enum type; that keeps the
     pinned sizes. */
  FREQCNT_CONMODE_INTREF = 0,
  FREQCNT_CONMODE_INTREFOUT = 1,
  FREQCNT_CONMODE_EXTREF = 2,
  FREQCNT_CONMODE_BYPASS = 3
} FreqCntConnectionModeType;

typedef enum {
  /* These are codes, not milliseconds. They step 1-2-5 per decade from 10 ms to 50 s, so code 6
     means 1 s, and 12 is the open-ended gate. The code goes into SetGateTimeReq.GateTime and comes
     back in GetGateTimeCfm.GateTime. */
  FREQCNT_GATETIME_10MS = 0,
  FREQCNT_GATETIME_20MS = 1,
  FREQCNT_GATETIME_50MS = 2,
  FREQCNT_GATETIME_100MS = 3,
  FREQCNT_GATETIME_200MS = 4,
  FREQCNT_GATETIME_500MS = 5,
  FREQCNT_GATETIME_1S = 6,
  FREQCNT_GATETIME_2S = 7,
  FREQCNT_GATETIME_5S = 8,
  FREQCNT_GATETIME_10S = 9,
  FREQCNT_GATETIME_20S = 10,
  FREQCNT_GATETIME_50S = 11,
  FREQCNT_GATETIME_INFINITE = 12
} FreqCntGateTimeType;

typedef enum {
  /* Carried in GetFrequencyReq.Mode. */
  FREQCNT_MEASUREMODE_NORMAL = 0,
  FREQCNT_MEASUREMODE_NOWAIT = 1,
  FREQCNT_MEASUREMODE_FREERUN = 2,      /* indications until FREERUN_STOP */
  FREQCNT_MEASUREMODE_FREERUN_STOP = 3
} FreqCntMeasureModeType;

typedef enum {
  /* Read from byte 3 of every confirm and of FrequencyResultInd. Because TIMEOUT also marks a
     confirm made up after a wait ran out, the code alone does not tell whether the instrument or
     the wait timed out. */
  MERVO_ERR_NO_ERROR = 0,
  MERVO_ERR_UNSUPPORTED = 1,
  MERVO_ERR_BUSY = 2,
  MERVO_ERR_TIMEOUT = 3, /* also the status of the confirm a timed-out wait makes up */
  MERVO_ERR_RANGE = 4,
  MERVO_ERR_NO_ACCESS = 5,
  MERVO_ERR_AUTHENTICATION = 6,
  MERVO_ERR_VERSION = 7,
  MERVO_ERR_SYSINT_FAULT = 8
} MervoErrorType;

typedef enum {
  /* Carried in SetAccessModeReq.AccessMode together with the 8-byte Password, and returned in
     GetAccessModeCfm.AccessMode. */
  MERVO_ACCESS_MODE_USER = 0,
  MERVO_ACCESS_MODE_ADMIN = 1,
  MERVO_ACCESS_MODE_MANUFACTURER = 2
} MervoAccessModeType;

typedef enum {
  /* Carried in SetNvsDefaultReq.Mode. */
  MERVO_NVS_DEFAULTMODE_USER = 0,
  MERVO_NVS_DEFAULTMODE_FACTORY = 1
} MervoNvsDefaultModeType;

typedef enum {
  /* Expansion slots 1 to 4 each have an A and a B entry. Slot k's A entry is 2k+1 and its B entry
     is 2k+2, so 3A is 7 and 4B is 10. */
  MERVO_FIRMWARE_TARGET = 0,
  MERVO_FIRMWARE_COPROCESSOR = 1,
  MERVO_FIRMWARE_POWERSUPPLY = 2,
  MERVO_FIRMWARE_EXPANSION_1A = 3,
  MERVO_FIRMWARE_EXPANSION_1B = 4,
  MERVO_FIRMWARE_EXPANSION_2A = 5,
  MERVO_FIRMWARE_EXPANSION_2B = 6,
  MERVO_FIRMWARE_EXPANSION_3A = 7,
  MERVO_FIRMWARE_EXPANSION_3B = 8,
  MERVO_FIRMWARE_EXPANSION_4A = 9,
  MERVO_FIRMWARE_EXPANSION_4B = 10
} MervoFirmwareType;

#pragma pack(push, 1)

/* The common head of every record. */
typedef struct {
  /* Every record below starts with these two fields in this order. Header can therefore be read
     from any member of FreqCntMailType to learn which record it holds. pack(1) keeps InstNo at 2
     with nothing after it. */
  uint16_t Primitive;
  uint8_t InstNo;
} FreqCntMailHeaderType;

/* The common head of every confirm. */
typedef struct {
  /* ErrorCode at 3 exists only in confirms and FrequencyResultInd. A request puts its first field
     at byte 3, so reading Cfm on a request gives that field, not a status. */
  uint16_t Primitive;
  uint8_t InstNo;
  uint8_t ErrorCode; /* MervoErrorType; 0 = success */
} FreqCntCfmHeaderType;

/* Records with no fields after the head. */
#define FREQCNT_HEADER_ONLY_REQ(Op) \
  typedef struct {                  \
    uint16_t Primitive;             \
    uint8_t InstNo;                 \
  } FreqCnt##Op##ReqType;
/* Each macro use creates a distinct unnamed struct, named by pasting Op into FreqCnt<Op>CfmType.
   The byte confirm puts its field at 4, one later than the byte request's field at 3, because
   ErrorCode takes byte 3. For example, SetGateTimeReq is 4 bytes and GetGateTimeCfm is 5. */
#define FREQCNT_STATUS_ONLY_CFM(Op) \
  typedef struct {                  \
    uint16_t Primitive;             \
    uint8_t InstNo;                 \
    uint8_t ErrorCode;              \
  } FreqCnt##Op##CfmType;
/* A confirm carrying one byte at 4 (named Field). */
#define FREQCNT_BYTE_CFM(Op, Field) \
  typedef struct {                  \
    uint16_t Primitive;             \
    uint8_t InstNo;                 \
    uint8_t ErrorCode;              \
    uint8_t Field;                  \
  } FreqCnt##Op##CfmType;
/* A request carrying one byte at 3 (named Field). */
#define FREQCNT_BYTE_REQ(Op, Field) \
  typedef struct {                  \
    uint16_t Primitive;             \
    uint8_t InstNo;                 \
    uint8_t Field;                  \
  } FreqCnt##Op##ReqType;

/* The set/get groups all follow one shape. The Set request carries the value at 3, the Set confirm
   carries only its status, the Get request is the bare head, and the Get confirm returns the value
   at 4. */
FREQCNT_BYTE_REQ(SetConnectionMode, Mode) /* FreqCntConnectionModeType */
FREQCNT_STATUS_ONLY_CFM(SetConnectionMode)
FREQCNT_HEADER_ONLY_REQ(GetConnectionMode)
FREQCNT_BYTE_CFM(GetConnectionMode, Mode)

FREQCNT_BYTE_REQ(SetImpedance, LowImp) /* 1: 50 ohm */
FREQCNT_STATUS_ONLY_CFM(SetImpedance)
FREQCNT_HEADER_ONLY_REQ(GetImpedance)
FREQCNT_BYTE_CFM(GetImpedance, LowImp)

FREQCNT_BYTE_REQ(SetDcCoupling, DcCoupled) /* 1: DC, 0: AC */
FREQCNT_STATUS_ONLY_CFM(SetDcCoupling)
FREQCNT_HEADER_ONLY_REQ(GetDcCoupling)
FREQCNT_BYTE_CFM(GetDcCoupling, DcCoupled)

FREQCNT_HEADER_ONLY_REQ(Init)
FREQCNT_STATUS_ONLY_CFM(Init)

FREQCNT_HEADER_ONLY_REQ(GetStatus)
typedef struct {
  uint16_t Primitive;
  uint8_t InstNo;
  uint8_t ErrorCode;
  /* At offset 4, making a 6-byte record. Only bits 0 and 1 are described. */
  uint16_t Status; /* bit 0 initialisation done, bit 1 safe mode */
} FreqCntGetStatusCfmType;

FREQCNT_HEADER_ONLY_REQ(GetVersion)
typedef struct {
  uint16_t Primitive;
  uint8_t InstNo;
  uint8_t ErrorCode;
  /* VersionNo is at 4 and VersionInfo at 6, for 22 bytes in all. Because VersionInfo may fill all
     16 bytes with no zero, copy it with a bound of 16 rather than as a C string. */
  uint16_t VersionNo;
  char VersionInfo[16]; /* zero-terminated unless it fills all 16 bytes */
} FreqCntGetVersionCfmType;

FREQCNT_HEADER_ONLY_REQ(GetFirmwareInfo)
typedef struct {
  uint16_t Primitive;
  uint8_t InstNo;
  uint8_t ErrorCode;
  /* Each byte holds two decimal digits, high nibble tens and low nibble units, so a minute byte of
     0x59 reads as 59. The Label runs from 9 to 72, ending exactly at MAIL_SIZE. */
  uint8_t LinkDate[5]; /* BCD: year - 2000, month, day, hour, minute */
  char Label[64];      /* zero-terminated unless it fills all 64 bytes; empty: none */
} FreqCntGetFirmwareInfoCfmType;

FREQCNT_BYTE_REQ(SetGateTime, GateTime) /* FreqCntGateTimeType */
FREQCNT_STATUS_ONLY_CFM(SetGateTime)
FREQCNT_HEADER_ONLY_REQ(GetGateTime)
FREQCNT_BYTE_CFM(GetGateTime, GateTime)

typedef struct {
  /* pack(1) puts TrigLvl at offset 3, which is odd. Reach it through the struct member; a pointer
     to it taken out of the record need not be 2-byte aligned. */
  uint16_t Primitive;
  uint8_t InstNo;
  int16_t TrigLvl; /* millivolts */
  uint8_t PosEdge;
  uint8_t Auto;
} FreqCntSetTriggerLevelReqType;
/* Unlike the other Set confirms, this one carries a byte at 4 beyond its status. */
FREQCNT_BYTE_CFM(SetTriggerLevel, Triggered)
FREQCNT_HEADER_ONLY_REQ(GetTriggerLevel)
typedef struct {
  /* The order differs from the request's. Triggered sits at 6, between TrigLvl at 4 and PosEdge at
     7, so the request's fields cannot be copied across as one block. */
  uint16_t Primitive;
  uint8_t InstNo;
  uint8_t ErrorCode;
  int16_t TrigLvl;
  uint8_t Triggered;
  uint8_t PosEdge;
  uint8_t Auto;
} FreqCntGetTriggerLevelCfmType;

/* The measure mode goes at byte 3. */
FREQCNT_BYTE_REQ(GetFrequency, Mode) /* FreqCntMeasureModeType */
typedef struct {
  uint16_t Primitive;
  uint8_t InstNo;
  uint8_t ErrorCode;
  /* The frequency is Result_Int plus Result_Frac times 10^-9 Hz. For example, 10000000 and
     500000000 give 10,000,000.5 Hz. Reserved pads the record from 12 to its 20 bytes. */
  int32_t Result_Int;   /* whole hertz */
  uint32_t Result_Frac; /* 10^-9 Hz */
  uint8_t Reserved[8];
} FreqCntGetFrequencyCfmType;

FREQCNT_HEADER_ONLY_REQ(GetManufacturerInfo)
typedef struct {
  /* After the 5 BCD bytes at 4 to 8, MainboardSerial falls at the unaligned offset 9. HwVersion
     follows at 13 and TestVersion at 15, for 17 bytes. */
  uint16_t Primitive;
  uint8_t InstNo;
  uint8_t ErrorCode;
  uint8_t ProdDate[5]; /* BCD, as LinkDate */
  uint32_t MainboardSerial;
  uint16_t HwVersion;
  uint16_t TestVersion;
} FreqCntGetManufacturerInfoCfmType;

/* The record is 22 bytes whatever ByteCount says: Addr is at 3, ByteCount at 5 and Data from 6 to
   21. Bytes of Data past ByteCount are not valid. */
typedef struct {
  uint16_t Primitive;
  uint8_t InstNo;
  uint16_t Addr;
  uint8_t ByteCount; /* valid bytes of Data, 0 to 16 */
  uint8_t Data[16];
} FreqCntWriteUserdataReqType;
FREQCNT_STATUS_ONLY_CFM(WriteUserdata)
typedef struct {
  /* The read request has no Data; it names Addr and ByteCount at the same offsets as the write
     request. */
  uint16_t Primitive;
  uint8_t InstNo;
  uint16_t Addr;
  uint8_t ByteCount;
} FreqCntReadUserdataReqType;
/* The confirm's Data starts at 5, one byte earlier than the write request's Data at 6, because
   ByteCount moves to 4 after ErrorCode. Copy code shared between the two records must use each
   record's own offsets. */
typedef struct {
  uint16_t Primitive;
  uint8_t InstNo;
  uint8_t ErrorCode;
  uint8_t ByteCount;
  uint8_t Data[16];
} FreqCntReadUserdataCfmType;

typedef struct {
  /* The 8 Password bytes run from 4 to 11, making 12 bytes. The layout has no room for a
     terminating zero. */
  uint16_t Primitive;
  uint8_t InstNo;
  uint8_t AccessMode; /* MervoAccessModeType */
  uint8_t Password[8];
} FreqCntSetAccessModeReqType;
FREQCNT_STATUS_ONLY_CFM(SetAccessMode)
FREQCNT_HEADER_ONLY_REQ(GetAccessMode)
FREQCNT_BYTE_CFM(GetAccessMode, AccessMode)

typedef struct {
  /* SetPrimary picks which of the two serial numbers SerialNo replaces. GetSerialnoCfm returns
     both, primary at 4 and secondary at 8. */
  uint16_t Primitive;
  uint8_t InstNo;
  uint8_t SetPrimary; /* 1 primary, 0 secondary */
  uint32_t SerialNo;
} FreqCntSetSerialnoReqType;
FREQCNT_STATUS_ONLY_CFM(SetSerialno)
FREQCNT_HEADER_ONLY_REQ(GetSerialno)
typedef struct {
  uint16_t Primitive;
  uint8_t InstNo;
  uint8_t ErrorCode;
  uint32_t PrimSerialNo;
  uint32_t SecSerialNo;
} FreqCntGetSerialnoCfmType;

/* The default mode goes at byte 3. */
FREQCNT_BYTE_REQ(SetNvsDefault, Mode) /* MervoNvsDefaultModeType */
FREQCNT_STATUS_ONLY_CFM(SetNvsDefault)

FREQCNT_HEADER_ONLY_REQ(GetTemperature)
typedef struct {
  /* As a signed byte it spans -128 to 127 degrees. */
  uint16_t Primitive;
  uint8_t InstNo;
  uint8_t ErrorCode;
  int8_t Temperature; /* whole degrees Celsius */
} FreqCntGetTemperatureCfmType;

FREQCNT_BYTE_REQ(GetInfo, InfoType)
typedef struct {
  /* InfoType is echoed at 4, Info0 to Info2 are 16-bit values at 5, 7 and 9, and Info3 is a 4-byte
     float at 11, for 15 bytes in all. The float's size is checked by the final static_assert. */
  uint16_t Primitive;
  uint8_t InstNo;
  uint8_t ErrorCode;
  uint8_t InfoType;
  uint16_t Info0;
  uint16_t Info1;
  uint16_t Info2;
  float Info3;
} FreqCntGetInfoCfmType;

/* Setting the system clock carries no value, only the head. Reading it returns one byte at 4. */
FREQCNT_HEADER_ONLY_REQ(SetSysclk)
FREQCNT_STATUS_ONLY_CFM(SetSysclk)
FREQCNT_HEADER_ONLY_REQ(GetSysclk)
FREQCNT_BYTE_CFM(GetSysclk, Value)

typedef struct {
  /* Offset is at 3, making 5 bytes; the Get confirm returns it at 4, making 6 bytes. */
  uint16_t Primitive;
  uint8_t InstNo;
  uint16_t Offset;
} FreqCntSetReferenceOffsetReqType;
FREQCNT_STATUS_ONLY_CFM(SetReferenceOffset)
FREQCNT_HEADER_ONLY_REQ(GetReferenceOffset)
typedef struct {
  uint16_t Primitive;
  uint8_t InstNo;
  uint8_t ErrorCode;
  uint16_t Offset;
} FreqCntGetReferenceOffsetCfmType;

/* Indications. */
typedef struct {
  /* The head alone, 3 bytes, with no status byte. */
  uint16_t Primitive;
  uint8_t InstNo;
} FreqCntResetIndType;
/* The first 12 bytes match GetFrequencyCfmType's: ErrorCode at 3, Result_Int at 4 and Result_Frac
   at 8. The 8 Reserved bytes are absent, so this record is 12 bytes against the confirm's 20. */
typedef struct {
  uint16_t Primitive;
  uint8_t InstNo;
  uint8_t ErrorCode; /* status, read like a confirm's */
  int32_t Result_Int;
  uint32_t Result_Frac;
} FreqCntFrequencyResultIndType;

/* The firmware updater's version pair. */
typedef FreqCntGetVersionCfmType MervoFwuGetVerCfmType;

#undef FREQCNT_HEADER_ONLY_REQ
#undef FREQCNT_STATUS_ONLY_CFM
#undef FREQCNT_BYTE_CFM
#undef FREQCNT_BYTE_REQ

/* Every record; its size is that of the largest. */
typedef union {
  /* Raw fixes the union at exactly FREQCNT_MAIL_SIZE bytes and allows a mail to be copied as
     bytes. Header.Primitive tells which named member the bytes hold. */
  uint8_t Raw[FREQCNT_MAIL_SIZE];
  /* Header and Cfm overlay bytes 0 to 2 and 0 to 3 of every member. */
  FreqCntMailHeaderType Header;
  FreqCntCfmHeaderType Cfm;
  FreqCntSetConnectionModeReqType SetConnectionModeReq;
  FreqCntSetConnectionModeCfmType SetConnectionModeCfm;
  FreqCntGetConnectionModeReqType GetConnectionModeReq;
  FreqCntGetConnectionModeCfmType GetConnectionModeCfm;
  FreqCntSetImpedanceReqType SetImpedanceReq;
  FreqCntSetImpedanceCfmType SetImpedanceCfm;
  FreqCntGetImpedanceReqType GetImpedanceReq;
  FreqCntGetImpedanceCfmType GetImpedanceCfm;
  FreqCntSetDcCouplingReqType SetDcCouplingReq;
  FreqCntSetDcCouplingCfmType SetDcCouplingCfm;
  FreqCntGetDcCouplingReqType GetDcCouplingReq;
  FreqCntGetDcCouplingCfmType GetDcCouplingCfm;
  FreqCntInitReqType InitReq;
  FreqCntInitCfmType InitCfm;
  FreqCntGetStatusReqType GetStatusReq;
  FreqCntGetStatusCfmType GetStatusCfm;
  FreqCntGetVersionReqType GetVersionReq;
  FreqCntGetVersionCfmType GetVersionCfm;
  FreqCntGetFirmwareInfoReqType GetFirmwareInfoReq;
  FreqCntGetFirmwareInfoCfmType GetFirmwareInfoCfm;
  FreqCntSetGateTimeReqType SetGateTimeReq;
  FreqCntSetGateTimeCfmType SetGateTimeCfm;
  FreqCntGetGateTimeReqType GetGateTimeReq;
  FreqCntGetGateTimeCfmType GetGateTimeCfm;
  FreqCntSetTriggerLevelReqType SetTriggerLevelReq;
  FreqCntSetTriggerLevelCfmType SetTriggerLevelCfm;
  FreqCntGetTriggerLevelReqType GetTriggerLevelReq;
  FreqCntGetTriggerLevelCfmType GetTriggerLevelCfm;
  FreqCntGetFrequencyReqType GetFrequencyReq;
  FreqCntGetFrequencyCfmType GetFrequencyCfm;
  FreqCntGetManufacturerInfoReqType GetManufacturerInfoReq;
  FreqCntGetManufacturerInfoCfmType GetManufacturerInfoCfm;
  FreqCntWriteUserdataReqType WriteUserdataReq;
  FreqCntWriteUserdataCfmType WriteUserdataCfm;
  FreqCntReadUserdataReqType ReadUserdataReq;
  FreqCntReadUserdataCfmType ReadUserdataCfm;
  FreqCntSetAccessModeReqType SetAccessModeReq;
  FreqCntSetAccessModeCfmType SetAccessModeCfm;
  FreqCntGetAccessModeReqType GetAccessModeReq;
  FreqCntGetAccessModeCfmType GetAccessModeCfm;
  FreqCntSetSerialnoReqType SetSerialnoReq;
  FreqCntSetSerialnoCfmType SetSerialnoCfm;
  FreqCntGetSerialnoReqType GetSerialnoReq;
  FreqCntGetSerialnoCfmType GetSerialnoCfm;
  FreqCntSetNvsDefaultReqType SetNvsDefaultReq;
  FreqCntSetNvsDefaultCfmType SetNvsDefaultCfm;
  FreqCntGetTemperatureReqType GetTemperatureReq;
  FreqCntGetTemperatureCfmType GetTemperatureCfm;
  FreqCntGetInfoReqType GetInfoReq;
  FreqCntGetInfoCfmType GetInfoCfm;
  FreqCntSetSysclkReqType SetSysclkReq;
  FreqCntSetSysclkCfmType SetSysclkCfm;
  FreqCntGetSysclkReqType GetSysclkReq;
  FreqCntGetSysclkCfmType GetSysclkCfm;
  FreqCntSetReferenceOffsetReqType SetReferenceOffsetReq;
  FreqCntSetReferenceOffsetCfmType SetReferenceOffsetCfm;
  FreqCntGetReferenceOffsetReqType GetReferenceOffsetReq;
  FreqCntGetReferenceOffsetCfmType GetReferenceOffsetCfm;
  FreqCntResetIndType ResetInd;
  FreqCntFrequencyResultIndType FrequencyResultInd;
} FreqCntMailType;

#pragma pack(pop)

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>

/* Each macro becomes a static_assert, so a changed field, a lost pack(1) or a new gap stops the
   build. They sit in the __cplusplus branch and run only when this header is compiled as C++. The
   macro supplies its own semicolon, so uses end without one. */
#define FREQCNT_SIZE(T, n) static_assert(sizeof(T) == (n), #T " size");
#define FREQCNT_AT(T, f, n) static_assert(offsetof(T, f) == (n), #T "." #f " offset");

/* A record larger than 73 bytes added to the union would make it larger than Raw and fail this
   check. FREQCNT_MAIL_SIZE must then grow with it. */
FREQCNT_SIZE(FreqCntMailType, 73)
FREQCNT_SIZE(FreqCntMailHeaderType, 3)
FREQCNT_AT(FreqCntMailHeaderType, InstNo, 2)
FREQCNT_SIZE(FreqCntCfmHeaderType, 4)
FREQCNT_AT(FreqCntCfmHeaderType, ErrorCode, 3)

FREQCNT_SIZE(FreqCntSetConnectionModeReqType, 4)
FREQCNT_AT(FreqCntSetConnectionModeReqType, Mode, 3)
FREQCNT_SIZE(FreqCntSetConnectionModeCfmType, 4)
FREQCNT_SIZE(FreqCntGetConnectionModeReqType, 3)
FREQCNT_SIZE(FreqCntGetConnectionModeCfmType, 5)
FREQCNT_AT(FreqCntGetConnectionModeCfmType, Mode, 4)
FREQCNT_SIZE(FreqCntSetImpedanceReqType, 4)
FREQCNT_AT(FreqCntSetImpedanceReqType, LowImp, 3)
FREQCNT_SIZE(FreqCntSetImpedanceCfmType, 4)
FREQCNT_SIZE(FreqCntGetImpedanceReqType, 3)
FREQCNT_SIZE(FreqCntGetImpedanceCfmType, 5)
FREQCNT_AT(FreqCntGetImpedanceCfmType, LowImp, 4)
FREQCNT_SIZE(FreqCntSetDcCouplingReqType, 4)
FREQCNT_AT(FreqCntSetDcCouplingReqType, DcCoupled, 3)
FREQCNT_SIZE(FreqCntSetDcCouplingCfmType, 4)
FREQCNT_SIZE(FreqCntGetDcCouplingReqType, 3)
FREQCNT_SIZE(FreqCntGetDcCouplingCfmType, 5)
FREQCNT_AT(FreqCntGetDcCouplingCfmType, DcCoupled, 4)
FREQCNT_SIZE(FreqCntInitReqType, 3)
FREQCNT_SIZE(FreqCntInitCfmType, 4)
FREQCNT_AT(FreqCntInitCfmType, ErrorCode, 3)
FREQCNT_SIZE(FreqCntGetStatusReqType, 3)
FREQCNT_SIZE(FreqCntGetStatusCfmType, 6)
FREQCNT_AT(FreqCntGetStatusCfmType, Status, 4)
FREQCNT_SIZE(FreqCntGetVersionReqType, 3)
FREQCNT_SIZE(FreqCntGetVersionCfmType, 22)
FREQCNT_AT(FreqCntGetVersionCfmType, VersionNo, 4)
FREQCNT_AT(FreqCntGetVersionCfmType, VersionInfo, 6)
FREQCNT_SIZE(FreqCntGetFirmwareInfoReqType, 3)
FREQCNT_SIZE(FreqCntGetFirmwareInfoCfmType, 73)
FREQCNT_AT(FreqCntGetFirmwareInfoCfmType, LinkDate, 4)
FREQCNT_AT(FreqCntGetFirmwareInfoCfmType, Label, 9)
FREQCNT_SIZE(FreqCntSetGateTimeReqType, 4)
FREQCNT_AT(FreqCntSetGateTimeReqType, GateTime, 3)
FREQCNT_SIZE(FreqCntSetGateTimeCfmType, 4)
FREQCNT_SIZE(FreqCntGetGateTimeReqType, 3)
FREQCNT_SIZE(FreqCntGetGateTimeCfmType, 5)
FREQCNT_AT(FreqCntGetGateTimeCfmType, GateTime, 4)
FREQCNT_SIZE(FreqCntSetTriggerLevelReqType, 7)
FREQCNT_AT(FreqCntSetTriggerLevelReqType, TrigLvl, 3)
FREQCNT_AT(FreqCntSetTriggerLevelReqType, PosEdge, 5)
FREQCNT_AT(FreqCntSetTriggerLevelReqType, Auto, 6)
FREQCNT_SIZE(FreqCntSetTriggerLevelCfmType, 5)
FREQCNT_AT(FreqCntSetTriggerLevelCfmType, Triggered, 4)
FREQCNT_SIZE(FreqCntGetTriggerLevelReqType, 3)
FREQCNT_SIZE(FreqCntGetTriggerLevelCfmType, 9)
FREQCNT_AT(FreqCntGetTriggerLevelCfmType, TrigLvl, 4)
FREQCNT_AT(FreqCntGetTriggerLevelCfmType, Triggered, 6)
FREQCNT_AT(FreqCntGetTriggerLevelCfmType, PosEdge, 7)
FREQCNT_AT(FreqCntGetTriggerLevelCfmType, Auto, 8)
FREQCNT_SIZE(FreqCntGetFrequencyReqType, 4)
FREQCNT_AT(FreqCntGetFrequencyReqType, Mode, 3)
FREQCNT_SIZE(FreqCntGetFrequencyCfmType, 20)
FREQCNT_AT(FreqCntGetFrequencyCfmType, Result_Int, 4)
FREQCNT_AT(FreqCntGetFrequencyCfmType, Result_Frac, 8)
FREQCNT_AT(FreqCntGetFrequencyCfmType, Reserved, 12)
FREQCNT_SIZE(FreqCntGetManufacturerInfoReqType, 3)
FREQCNT_SIZE(FreqCntGetManufacturerInfoCfmType, 17)
FREQCNT_AT(FreqCntGetManufacturerInfoCfmType, ProdDate, 4)
FREQCNT_AT(FreqCntGetManufacturerInfoCfmType, MainboardSerial, 9)
FREQCNT_AT(FreqCntGetManufacturerInfoCfmType, HwVersion, 13)
FREQCNT_AT(FreqCntGetManufacturerInfoCfmType, TestVersion, 15)
FREQCNT_SIZE(FreqCntWriteUserdataReqType, 22)
FREQCNT_AT(FreqCntWriteUserdataReqType, Addr, 3)
FREQCNT_AT(FreqCntWriteUserdataReqType, ByteCount, 5)
FREQCNT_AT(FreqCntWriteUserdataReqType, Data, 6)
FREQCNT_SIZE(FreqCntWriteUserdataCfmType, 4)
FREQCNT_SIZE(FreqCntReadUserdataReqType, 6)
FREQCNT_AT(FreqCntReadUserdataReqType, Addr, 3)
FREQCNT_AT(FreqCntReadUserdataReqType, ByteCount, 5)
FREQCNT_SIZE(FreqCntReadUserdataCfmType, 21)
FREQCNT_AT(FreqCntReadUserdataCfmType, ByteCount, 4)
FREQCNT_AT(FreqCntReadUserdataCfmType, Data, 5)
FREQCNT_SIZE(FreqCntSetAccessModeReqType, 12)
FREQCNT_AT(FreqCntSetAccessModeReqType, AccessMode, 3)
FREQCNT_AT(FreqCntSetAccessModeReqType, Password, 4)
FREQCNT_SIZE(FreqCntSetAccessModeCfmType, 4)
FREQCNT_SIZE(FreqCntGetAccessModeReqType, 3)
FREQCNT_SIZE(FreqCntGetAccessModeCfmType, 5)
FREQCNT_AT(FreqCntGetAccessModeCfmType, AccessMode, 4)
FREQCNT_SIZE(FreqCntSetSerialnoReqType, 8)
FREQCNT_AT(FreqCntSetSerialnoReqType, SetPrimary, 3)
FREQCNT_AT(FreqCntSetSerialnoReqType, SerialNo, 4)
FREQCNT_SIZE(FreqCntSetSerialnoCfmType, 4)
FREQCNT_SIZE(FreqCntGetSerialnoReqType, 3)
FREQCNT_SIZE(FreqCntGetSerialnoCfmType, 12)
FREQCNT_AT(FreqCntGetSerialnoCfmType, PrimSerialNo, 4)
FREQCNT_AT(FreqCntGetSerialnoCfmType, SecSerialNo, 8)
FREQCNT_SIZE(FreqCntSetNvsDefaultReqType, 4)
FREQCNT_AT(FreqCntSetNvsDefaultReqType, Mode, 3)
FREQCNT_SIZE(FreqCntSetNvsDefaultCfmType, 4)
FREQCNT_SIZE(FreqCntGetTemperatureReqType, 3)
FREQCNT_SIZE(FreqCntGetTemperatureCfmType, 5)
FREQCNT_AT(FreqCntGetTemperatureCfmType, Temperature, 4)
FREQCNT_SIZE(FreqCntGetInfoReqType, 4)
FREQCNT_AT(FreqCntGetInfoReqType, InfoType, 3)
FREQCNT_SIZE(FreqCntGetInfoCfmType, 15)
FREQCNT_AT(FreqCntGetInfoCfmType, InfoType, 4)
FREQCNT_AT(FreqCntGetInfoCfmType, Info0, 5)
FREQCNT_AT(FreqCntGetInfoCfmType, Info1, 7)
FREQCNT_AT(FreqCntGetInfoCfmType, Info2, 9)
FREQCNT_AT(FreqCntGetInfoCfmType, Info3, 11)
FREQCNT_SIZE(FreqCntSetSysclkReqType, 3)
FREQCNT_SIZE(FreqCntSetSysclkCfmType, 4)
FREQCNT_SIZE(FreqCntGetSysclkReqType, 3)
FREQCNT_SIZE(FreqCntGetSysclkCfmType, 5)
FREQCNT_AT(FreqCntGetSysclkCfmType, Value, 4)
FREQCNT_SIZE(FreqCntSetReferenceOffsetReqType, 5)
FREQCNT_AT(FreqCntSetReferenceOffsetReqType, Offset, 3)
FREQCNT_SIZE(FreqCntSetReferenceOffsetCfmType, 4)
FREQCNT_SIZE(FreqCntGetReferenceOffsetReqType, 3)
FREQCNT_SIZE(FreqCntGetReferenceOffsetCfmType, 6)
FREQCNT_AT(FreqCntGetReferenceOffsetCfmType, Offset, 4)
FREQCNT_SIZE(FreqCntResetIndType, 3)
FREQCNT_SIZE(FreqCntFrequencyResultIndType, 12)
FREQCNT_AT(FreqCntFrequencyResultIndType, ErrorCode, 3)
FREQCNT_AT(FreqCntFrequencyResultIndType, Result_Int, 4)
FREQCNT_AT(FreqCntFrequencyResultIndType, Result_Frac, 8)
static_assert(sizeof(float) == 4, "Info3 is a 32-bit float");

#undef FREQCNT_SIZE
#undef FREQCNT_AT
#endif /* __cplusplus */

#endif
