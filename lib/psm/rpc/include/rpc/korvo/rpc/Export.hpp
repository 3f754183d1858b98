// What libdds-rpc exports: the library is built with hidden visibility, so its
// classes are marked for programs that link it.
#pragma once

#define KORVO_RPC_API __attribute__((visibility("default")))
