/* Export and linkage macros shared by every public header of libkorvodds.
 * Everything in the library is hidden unless declared with KORVO_API. */
#pragma once

#if defined(__GNUC__)
#define KORVO_API __attribute__((visibility("default")))
#else
#define KORVO_API
#endif

/* Marks a declaration that uses a widely supported extension (an anonymous
 * struct in C++), so that public headers stay clean under -pedantic. */
#if defined(__GNUC__)
#define KORVO_EXTENSION __extension__
#else
#define KORVO_EXTENSION
#endif

#ifdef __cplusplus
#define KORVO_BEGIN_DECLS extern "C" {
#define KORVO_END_DECLS }
#else
#define KORVO_BEGIN_DECLS
#define KORVO_END_DECLS
#endif
