// The one list of the counter library's exports, from which the export table
// (and its compile-time checks) is generated.
// X(ordinal, name, bytes): the decorated name "_" name "@" bytes stands at
// the odd ordinal, the plain name at the next one; bytes counts the
// parameters as a 32-bit caller pushes them (4 per integer or pointer, a
// record passed by value its size). Rows in ascending ordinal order.
#pragma once

#define TACHYRA_EXPORT_LIST(X)              \
  X(75, FreqCntIntf_DbgGetIntfTestData1, 4) \
  X(81, FreqCntIntf_DbgTestFuncCall0, 0)    \
  X(83, FreqCntIntf_DbgTestFuncCall16, 4)   \
  X(85, FreqCntIntf_DbgTestFuncCall32, 4)   \
  X(87, FreqCntIntf_DbgTestFuncCall8, 4)
