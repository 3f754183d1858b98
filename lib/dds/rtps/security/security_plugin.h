// The loader of the external security plug-in library ("libquillet.so") and
// of the user crypto-transform modules the configuration names.
//
// Loading runs once in factory start-up, before any participant exists, and
// unloading in factory deletion, after every participant is gone; the table
// it installs (security_plugin(), rtps_secure.h) is read without locks in
// between. Neither function is safe to call while participants exist.
#pragma once

#include <cstddef>

struct ConfigSecurity;

// Name of the plug-in library, searched the dynamic loader's way.
inline constexpr const char *SECURITY_PLUGIN_LIBRARY = "libquillet.so";
// The factory every crypto-transform module exports.
inline constexpr const char *SECURITY_CRYPTO_TRANSFORM_FACTORY = "CryptoTransformFactory_get_cryptotransform";

// A crypto-transform object: its first field points to its function table.
// The loader calls the table's second function once, with the object, right
// after offering the object to the plug-in.
struct CryptoTransform {
  void (*const *ops)(CryptoTransform *self);
};
// 0 on success, with *transform set.
using CryptoTransformFactoryFn = int (*)(const char *name, CryptoTransform **transform);

// Load the plug-in as the configuration's /SECURITY section says. True on
// success, and when security is not enabled (nothing is loaded then); false
// when the library cannot be opened or lacks one of its functions (logged;
// nothing stays loaded). Module and encryption-method failures are logged and
// skipped.
bool dds_SecurityPlugin_init();
// Finalize the plug-in, close the modules and the library; nothing when not
// loaded.
void dds_SecurityPlugin_shutdown();

// The loading steps of dds_SecurityPlugin_init on a given section.
bool SecurityPlugin_load(const ConfigSecurity &security);
// True while the library is loaded.
bool SecurityPlugin_loaded();
// Number of distinct module libraries held open.
size_t SecurityPlugin_module_count();
