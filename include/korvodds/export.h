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

#if defined(__cplusplus) && defined(KORVO_BUILDING)
/* Inside the library only: the one way an exported function keeps C++
 * exceptions from crossing into C. */
#include <cxxabi.h>
#include <utility>

namespace korvo {

// Runs `body` and answers its result, or `failure` when it throws: the
// exported function's out-of-resources result (bad_alloc, length_error and
// the like are all a shortage of something to the C caller). Thread
// cancellation unwinds through as it must.
template <typename R, typename Body>
R guard(R failure, Body &&body) {
  try {
    return std::forward<Body>(body)();
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
    return failure;
  }
}

// The same for a function without a result: a failure just ends it.
template <typename Body>
void guard(Body &&body) {
  try {
    std::forward<Body>(body)();
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
  }
}

}  // namespace korvo
#endif
