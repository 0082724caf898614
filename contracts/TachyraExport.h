/* How the counter library's headers mark an export: visible when the
   library itself is built, plain declarations for its callers. */
#ifndef TACHYRA_EXPORT_H
#define TACHYRA_EXPORT_H

#if defined(TACHYRA_BUILD)
#define TACHYRA_API __attribute__((visibility("default")))
#else
#define TACHYRA_API
#endif

#endif
