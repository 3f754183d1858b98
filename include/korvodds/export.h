/* Export and linkage macros shared by every public header of libkorvodds.
 * Everything in the library is hidden unless declared with KORVO_API. */
#pragma once

#if defined(__GNUC__)
#define KORVO_API __attribute__((visibility("default")))
#else
#define KORVO_API
#endif

#ifdef __cplusplus
#define KORVO_BEGIN_DECLS extern "C" {
#define KORVO_END_DECLS }
#else
#define KORVO_BEGIN_DECLS
#define KORVO_END_DECLS
#endif
