/* Exported C interface of the counter library (64-bit libTachyra.so and
   32-bit libTachyra32.so, one source). Every export has a plain name; the
   decorated names of the original interface ("_Name@bytes") and the
   ordinals live in the export table below, generated from one list. */
#ifndef TACHYRA_H
#define TACHYRA_H

#include <stdint.h>

#include "FreqCntMails.h"
#include "FreqCntTypes.h"
#include "TachyraExport.h"
/* The interface management, decoding and firmware exports, and the request
   family. */
#include "FreqCntIntf.h"
#include "FreqCntRequests.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
/* The interface test record: u8 at 0, u16 at 1, u32 at 3, u8 at 7. */
typedef struct {
  uint8_t Val8;
  uint16_t Val16;
  uint32_t Val32;
  uint8_t Val8b;
} FreqCntIntfTestDataType;
#pragma pack(pop)

/* Interface test calls: they take no lock and touch only their arguments. */
TACHYRA_API void FreqCntIntf_DbgTestFuncCall0(void);
TACHYRA_API uint8_t FreqCntIntf_DbgTestFuncCall8(uint8_t v);
TACHYRA_API uint16_t FreqCntIntf_DbgTestFuncCall16(uint16_t v);
TACHYRA_API uint32_t FreqCntIntf_DbgTestFuncCall32(uint32_t v);
/* Writes 8, 0x10, 0x20 and 1 into the record's four fields. */
TACHYRA_API void FreqCntIntf_DbgGetIntfTestData1(FreqCntIntfTestDataType* out);

/* The export table: one row per function. The decorated name sits at the odd
   ordinal Ordinal, the plain name at Ordinal + 1. */
typedef struct {
  uint32_t Ordinal;
  const char* PlainName;
  const char* DecoratedName; /* "_" name "@" bytes of the 32-bit parameters */
  void (*Function)(void);    /* cast to the export's own type before calling */
} TachyraExportType;

/* All rows in ascending ordinal order; *Count receives their number. */
TACHYRA_API const TachyraExportType* TachyraExportTable(uint32_t* Count);
/* The row whose decorated (odd) or plain (even) ordinal is Ordinal, or null. */
TACHYRA_API const TachyraExportType* TachyraExportByOrdinal(uint32_t Ordinal);
/* The row whose plain or decorated name is Name, or null. */
TACHYRA_API const TachyraExportType* TachyraExportByName(const char* Name);

#ifdef __cplusplus
}

#include <cstddef>
static_assert(sizeof(FreqCntIntfTestDataType) == 8, "interface test record layout");
static_assert(offsetof(FreqCntIntfTestDataType, Val16) == 1, "interface test record layout");
static_assert(offsetof(FreqCntIntfTestDataType, Val32) == 3, "interface test record layout");
static_assert(offsetof(FreqCntIntfTestDataType, Val8b) == 7, "interface test record layout");
#endif

#endif
