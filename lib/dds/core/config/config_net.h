// Network helpers of the configuration readers: IPv4 texts, the loopback
// interface record and the static locator list.
#pragma once

#include <cstdint>

#include "config.h"

// True when `text` is a dotted IPv4 address; `*address` then holds it with the
// first octet in the most significant byte.
bool config_parse_ipv4(const char *text, uint32_t *address);

// Heap copy of the host's first loopback interface record, or null.
arch_nicinfo *config_copy_loopback_nic();

// Free every StaticDestinationLocator of the list, then the list (null accepted).
void config_free_static_locators(pn_linkedlist *list);
