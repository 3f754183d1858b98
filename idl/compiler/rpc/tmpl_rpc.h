/* The request-reply renderers of korvoidl. Every interface of the input
 * becomes DDS types: per operation a hash constant, an _In and an _Out
 * structure and a _Result union; per interface a _Call and a _Return union
 * discriminated by the operation hash. The text that holds them, the
 * request/reply IDL, also carries every definition of the input, so that it
 * parses on its own. */
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <string_view>

#include "idl_node.h"

/* The hash of an operation's or exception's simple name: the first four
 * bytes of the MD5 digest of its characters, read little-endian. */
uint32_t rpc_name_hash(std::string_view name);

/* Writes the request/reply IDL of the whole tree that `node`'s root holds into
 * `text`. False, with a message naming file, line and construct in `error`,
 * when the input cannot travel: a long double anywhere, a bitset, or two
 * operations of one interface whose names hash to the same value. */
bool rpc_idl_text(const idl_node *node, std::string *text, std::string *error);

/* Renderer form of rpc_idl_text: writes the text to `out`, or logs the error
 * and answers false. `context` is not read. */
bool tmpl_render_idl_to_rpc_idl(FILE *out, idl_node *node, void *context);

/* The value class of one definition of the request/reply IDL: for a structure
 * or union its header (class, plain record N_DataType and conversions) and
 * source; for an enumeration, bitmask or typedef a header only (`source`
 * empty). False, with file and line in `error`, for a member shape the value
 * classes do not carry. */
bool rpc_value_class(const idl_node *node, std::string *header, std::string *source, std::string *error);

/* Whether the value classes carry every member or branch of a structure or
 * union, or a typedef's type; false, with file and line in `error`, naming the
 * first they do not. Checked on the input, whose positions are the user's. */
bool rpc_value_shapes(const idl_node *node, std::string *error);

/* The C++ type the value classes hold for a value of `type` (a parameter or
 * result of an operation of `owner`, named `name` in faults): what the
 * generated client and service functions take and give. `text` tells a
 * library string (dds_String, dds_Wstring). False, with file and line in
 * `error`, for a shape the value classes do not carry. */
bool rpc_value_type(const idl_node *owner, const std::string &name, const idl_typespec *type, std::string *cpp_type,
                    bool *text, std::string *error);

/* The files of one @DDSService interface: its header (the synchronous and
 * asynchronous interfaces, client, dispatcher and service aliases over the
 * request-reply library) and source, an example client and service, and the
 * CMakeLists.txt that builds both from types.cmake. False, with file and line
 * in `error`, when an operation uses a shape the value classes do not carry. */
struct rpc_interface_files {
  std::string header, source, client, service, cmake;
};
bool rpc_interface_code(const idl_node *iface, rpc_interface_files *files, std::string *error);

/* The type-support header and source of a structure, union, enumeration,
 * bitmask or typedef: a thread-safe accessor built from the metastring and,
 * for structures and unions, functions on the value class that serialize its
 * plain record. */
std::string rpc_typesupport_header(const idl_node *node);
bool rpc_typesupport_source(const idl_node *node, std::string *source, std::string *error);

/* The header of a constant: `const T F = (value);` at global scope. */
std::string rpc_constant_header(const idl_node *node);
