// The korvoidl driver. It decides which files exist, where they go and which
// renderer writes each; what a file holds belongs to the renderers. The
// driver's own lines go to the process-wide default logger whatever
// --log-path and --log-level say, so the banner and "Done" always show; the
// renderers, the front-end and the file writer use the compiler's logger.
#include "driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <strings.h>

#include <korvodds/arch.h>
#include <korvodds/glog.h>
#include <korvodds/korvoidl.h>

#include "idl_gen_helpers.h"
#include "memory.h"
#include "preprocessor.h"
#include "tmpl.h"
#include "tmpl_c.h"
#include "tmpl_cs.h"
#include "tmpl_java.h"
#include "tmpl_rpc.h"
#include "x_getopt.h"

namespace {

// The size counts the terminating null, so the longest path that fits has 4095 characters.
// make_path, create_output_dirs and create_module_dirs all test against it with the same strict
// bound, and a new path buffer has to keep to it too.
constexpr size_t kPathMax = 4096;

// Values start at 0x100, above the range of a single character, so a long option can never be
// mistaken for 'h', 'I' or 'D' in the switch of scan_options.
enum : int {
  OPT_LOG_PATH = 0x100,
  OPT_LOG_LEVEL = 0x101,
  OPT_REPLACE = 0x102,
  OPT_EXAMPLES = 0x103,
  OPT_EXAMPLES_COMPILER = 0x104,
  OPT_EXAMPLES_TARGET = 0x105,
  OPT_RPC = 0x106,
};

// The second column says whether the option takes an argument. --help returns 'h', so it shares
// the case of -h. The all-zero row ends the table and must stay last.
const x_option kLongOptions[] = {
    {"help", 0, nullptr, 'h'},
    {"log-path", 1, nullptr, OPT_LOG_PATH},
    {"log-level", 1, nullptr, OPT_LOG_LEVEL},
    {"replace", 0, nullptr, OPT_REPLACE},
    {"examples", 0, nullptr, OPT_EXAMPLES},
    {"examples-compiler", 1, nullptr, OPT_EXAMPLES_COMPILER},
    {"examples-target", 1, nullptr, OPT_EXAMPLES_TARGET},
    {"rpc", 0, nullptr, OPT_RPC},
    {nullptr, 0, nullptr, 0},
};

struct named_value {
  const char *text;
  int value;
};

// The numbers go unchanged into the level of the logger configuration. They are not consecutive:
// fatal is 6, so an index into the table cannot stand in for the value.
const named_value kLogLevels[] = {{"verbose", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}, {"fatal", 6}};
// The roads test these numbers directly: 1 selects a Makefile and 2 the MSVC projects on the c and
// cpp road, while 3 to 7 are turned into a bit flag by cs_road. Renumbering an entry means
// changing those tests as well.
const named_value kCompilers[] = {{"gcc", 1},   {"msvc", 2},  {".net_framework_4.6.1", 3}, {".net_framework_4.8.1", 4},
                                  {".net5", 5}, {".net6", 6}, {".netcore3.1", 7}};

// The table size is deduced from the array, so the tables need no end marker. Case is ignored:
// "GCC" finds 1. On a miss *out is left alone, which keeps the default that was set before the
// scan.
template <size_t N>
bool lookup(const named_value (&table)[N], const char *text, int *out) {
  for (const named_value &v : table)
    if (strcasecmp(v.text, text) == 0) {
      *out = v.value;
      return true;
    }
  return false;
}

const char *const kUsage[] = {
    "usage: korvoidl lang idl_path output_path [...]",
    "",
    "positional arguments:",
    "  <lang>                  Specify the language used by the template.",
    "                          {c | cpp | cs | java}",
    "  <idl_path>              Specify the idl to parse.",
    "  <output_path>           Specify the output location where the code will be generated.",
    "",
    "optional arguments:",
    "  -h, --help              Display this help message and exit.",
    "  -I <directory>          Specify the include directory.",
    "  -D <macro>              Specify the macro to be used by the preprocessor",
    "  --log-path <file>       Place the log output into <file>.",
    "  --log-level <level>     Specify the log level for the program.",
    "                          {verbose | debug | info | warn | error | fatal}",
    "  --replace               Overwrite existing files.",
    "  --examples              Create example files.",
    "  --examples-compiler     Create example compiler files.",
    "    c, cpp                {gcc | msvc}",
    "    cs                    {.net_framework_4.6.1 | .net_framework_4.8.1 | .net5 | .net6 | .netcore3.1}",
    "  --examples-target       Create example and compiler files of specified type.",
    "                          <typename>",
    "  --rpc                   Create rpc clinet/service files (cpp).",
};

// The text goes to stdout and not through a logger, so no log level can hide it. The flush puts it
// out before later log lines.
void display_help_message() {
  for (const char *line : kUsage) std::printf("%s\n", line);
  std::fflush(stdout);
}

// Usable from the first line of the run, because it does not depend on KORVOIDL_LOG, which is null
// until create_logger has succeeded.
#define DRIVER_LOG(lvl, ...) GLOG_WRITE(GLOG_GLOBAL_INSTANCE, (lvl), __VA_ARGS__)

// The elements are released before their list, since the loop walks the nodes that the destroy
// call gives back. The other strings in args are borrowed from the command line and are just
// dropped. The final reset nulls both lists, so a second call does nothing.
void argparse_fini(argparse *args) {
  if (args->include_dirs != nullptr) {
    for (pn_linkedlist_node *n = args->include_dirs->head; n != nullptr; n = n->next) korvoidl_free(n->element);
    pn_linkedlist_destroy(args->include_dirs);
  }
  if (args->macros != nullptr) {
    for (pn_linkedlist_node *n = args->macros->head; n != nullptr; n = n->next)
      preproc_macro_destroy(static_cast<preproc_macro *>(n->element));
    pn_linkedlist_destroy(args->macros);
  }
  *args = argparse{};
}

// The list takes over the copy only when add succeeds; on failure it is freed here. The copy comes
// from korvoidl_strdup and so has to be released with korvoidl_free, as argparse_fini does, and
// not with free.
bool add_include_dir(argparse *args, const char *dir) {
  char *copy = korvoidl_strdup(dir);
  if (copy == nullptr) {
    DRIVER_LOG(GLOG_LEVEL_FATAL, "Out of memory: Unable to duplicate string");
    return false;
  }
  if (args->include_dirs->add(args->include_dirs, copy) == 0) {
    korvoidl_free(copy);
    DRIVER_LOG(GLOG_LEVEL_ERROR, "Failed to add include path to linkedlist");
    return false;
  }
  return true;
}

bool add_macro(argparse *args, const char *text) {
  // The split is at the first '=', so later ones belong to the value: "A=1=2" gives name "A" and
  // value "1=2". "A=" gives an empty value, while a plain "A" gives a null value, so the two stay
  // distinguishable.
  const char *eq = std::strchr(text, '=');
  char *name = eq != nullptr ? strndup(text, static_cast<size_t>(eq - text)) : strdup(text);
  char *value = eq != nullptr ? strdup(eq + 1) : nullptr;
  // A null value is an allocation failure only if there was an '='; without one it is the normal
  // case.
  if (name == nullptr || (eq != nullptr && value == nullptr)) {
    DRIVER_LOG(GLOG_LEVEL_FATAL, "Out of memory: Unable to duplicate string");
    std::free(name);
    std::free(value);
    return false;
  }
  preproc_macro *macro = preproc_macro_create_object(name, value);
  // Both strings are released whether or not the macro was created, so they belong to this
  // function throughout and the macro must not rely on these pointers.
  std::free(name);
  std::free(value);
  if (macro == nullptr) {
    DRIVER_LOG(GLOG_LEVEL_ERROR, "Failed to create macro");
    return false;
  }
  // From here the list owns the macro and argparse_fini destroys it; if the add fails, ownership
  // is still here.
  if (args->macros->add(args->macros, macro) == 0) {
    preproc_macro_destroy(macro);
    DRIVER_LOG(GLOG_LEVEL_ERROR, "Failed to add item to linkedlist");
    return false;
  }
  return true;
}

// Reads the options. Returns 0 to go on, 1 when the scan failed (reported
// only after the operand checks), or 2 after -h.
int scan_options(int argc, char *argv[], argparse *args) {
  for (;;) {
    int c = x_getopt_long(argc, argv, "I:D:h", kLongOptions, nullptr);
    if (c == -1) return 0;
    bool ok = true;
    switch (c) {
      case 'h':
        return 2;
      // The two list options return at once on failure because their helpers have already logged
      // the cause. The remaining options report through ok, which leads to the one shared message
      // below.
      case 'I':
        if (!add_include_dir(args, x_optarg)) return 1;
        break;
      case 'D':
        if (!add_macro(args, x_optarg)) return 1;
        break;
      case OPT_LOG_PATH:
        args->log_path = x_optarg;
        break;
      // An unknown level name or compiler name is treated like an unknown option: the scan stops
      // there and the rest of the command line is not read.
      case OPT_LOG_LEVEL:
        ok = lookup(kLogLevels, x_optarg, &args->log_level);
        break;
      case OPT_REPLACE:
        args->replace = true;
        break;
      case OPT_EXAMPLES:
        args->examples = true;
        break;
      case OPT_EXAMPLES_COMPILER:
        ok = lookup(kCompilers, x_optarg, &args->compiler);
        break;
      case OPT_EXAMPLES_TARGET:
        args->examples_target = x_optarg;
        break;
      case OPT_RPC:
        args->rpc = true;
        break;
      default:
        ok = false;
        break;
    }
    if (!ok) {
      DRIVER_LOG(GLOG_LEVEL_ERROR, "Unrecognized command line argparse.");
      return 1;
    }
  }
}

// The state of one run that the failure path releases.
struct run {
  argparse args{};
  idl_node *root = nullptr;
  char *log_path_copy = nullptr;
  // Created by write_projects for the first project, so it stays null when no project is wanted or
  // no struct or union is selected.
  pn_linkedlist *projects = nullptr;  // example_project records, owned
  // Set when a single file fails. The road goes on with the remaining files, so one run reports as
  // many failures as it can, and korvoidl_run turns the flag into a failing exit status at the
  // end.
  bool rendering_failed = false;

  // The records come from calloc and are freed with free. The nodes they point to belong to the
  // parsed tree and are not touched. Nulling the pointer makes a second call harmless.
  void free_projects() {
    if (projects == nullptr) return;
    for (pn_linkedlist_node *n = projects->head; n != nullptr; n = n->next) std::free(n->element);
    pn_linkedlist_destroy(projects);
    projects = nullptr;
  }

  // Works from any stage of the run, because each resource that may not exist yet is either null
  // or accepted as null by its release call. It returns the exit status 1 so that callers can
  // write "return r.fail()". The logger is destroyed before the path copy, since its configuration
  // pointed to that string.
  int fail() {
    argparse_fini(&args);
    free_projects();
    if (root != nullptr) korvoidl_destroy(root);
    root = nullptr;
    if (KORVOIDL_LOG != nullptr) glog_destroy(KORVOIDL_LOG);
    KORVOIDL_LOG = nullptr;
    std::free(log_path_copy);
    log_path_copy = nullptr;
    return 1;
  }
};

// Starts from the stdout defaults and changes them to a file only when --log-path was given; the
// level applies to both. Failures here go through DRIVER_LOG, as the compiler's own logger does
// not exist yet. The path copy is kept in the run so that it outlives this function.
bool create_logger(run &r) {
  glog_config config;
  glog_copy_default_config_stdout(&config);
  config.level = r.args.log_level;
  if (r.args.log_path != nullptr) {
    r.log_path_copy = strdup(r.args.log_path);
    if (r.log_path_copy == nullptr) {
      DRIVER_LOG(GLOG_LEVEL_FATAL, "Out of memory: Unable to duplicate string");
      return false;
    }
    config.type = GLOG_TYPE_FILE;
    config.path = r.log_path_copy;
    config.max_size = 0xa00000;
    config.max_rotation = 4;
  }
  KORVOIDL_LOG = glog_create(&config);
  if (KORVOIDL_LOG == nullptr) {
    DRIVER_LOG(GLOG_LEVEL_ERROR, "Failed to create logger");
    return false;
  }
  return true;
}

// Creates every prefix of the output path ending before a separator, then
// the path itself.
bool create_output_dirs(const char *path) {
  size_t len = std::strlen(path);
  if (len >= kPathMax) {
    DRIVER_LOG(GLOG_LEVEL_ERROR, "Failed to generate file path");
    return false;
  }
  char prefix[kPathMax];
  // Starting at 1 skips a leading separator, which would otherwise give an empty prefix. For
  // "out/gen/x" the loop creates "out" and "out/gen", and the last call creates "out/gen/x". A
  // backslash counts as a separator as well.
  for (size_t i = 1; i < len; ++i) {
    if (path[i] != '/' && path[i] != '\\') continue;
    std::memcpy(prefix, path, i);
    prefix[i] = '\0';
    if (!create_dir(prefix)) return false;
  }
  return create_dir(path);
}

// Too long a path is refused and never cut, because a shortened path could name a different file.
// The copy of size() + 1 bytes includes the terminator, which the bound above leaves room for.
bool make_path(char (&buffer)[kPathMax], const std::string &text) {
  if (text.size() >= kPathMax) {
    DRIVER_LOG(GLOG_LEVEL_ERROR, "Failed to generate file path");
    return false;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// Takes ownership of the string: its text is copied and its storage is released here, so the
// caller must not use or free it afterwards. A null data pointer gives an empty string.
std::string take(idl_string s) {
  std::string r(s.data != nullptr ? s.data : "", s.data != nullptr ? s.len : 0);
  idl_string_free(&s);
  return r;
}

// Creates A and A/B under `base` for a node ::A::B::N; the result is not
// looked at: the node's files then fail to open and are reported.
void create_module_dirs(const std::string &base, const idl_node *node) {
  std::string ns = take(node_get_namespace(node, "/", false));
  if (ns.empty()) return;
  size_t start = 0;
  for (;;) {
    // For the namespace "A/B" the first pass creates base/A and the second base/A/B. On the last
    // pass slash is npos, so substr returns the whole namespace and the loop ends. A node outside
    // any module has returned before this.
    size_t slash = ns.find('/', start);
    std::string dir = base + "/" + ns.substr(0, slash);
    if (dir.size() < kPathMax) create_dir(dir.c_str());
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

// False means that the path does not fit and stops the road. A render failure is only noted in
// rendering_failed and still returns true. The renderer receives the option record as its context;
// write_with_context is for renderers that need something else.
bool write_file(run &r, const std::string &path, idl_node *node, tmpl_render_func render) {
  char buffer[kPathMax];
  if (!make_path(buffer, path)) return false;
  if (render_file(buffer, node, r.args.replace, render, &r.args) == RENDER_FAILED) r.rendering_failed = true;
  return true;
}

// Without --examples-target each node is selected. With it, the scoped name has to equal the given
// text, and this limits examples and projects but not the type files.
bool selected(const run &r, const idl_node *node) {
  return r.args.examples_target == nullptr || idl_scoped_name_text(node) == r.args.examples_target;
}

// The publisher and subscriber projects of one struct or union (MSVC ones
// with their filters for c, .NET ones for cs); the records stay in the
// project list for the solution.
bool write_projects(run &r, const std::string &out, idl_node *node, const char *extension, int net_flag = 0) {
  if (r.projects == nullptr) {
    r.projects = pn_linkedlist_create(PN_TYPE_POINTER, PN_POOL_SYSTEM);
    if (r.projects == nullptr) {
      DRIVER_LOG(GLOG_LEVEL_FATAL, "Out of memory: Unable to allocate memory for linkedlist");
      return false;
    }
  }
  const std::string F = take(node_fqn_to_string(node, "_"));
  for (const char *role : {"publisher", "subscriber"}) {
    // calloc leaves the fields not assigned below at zero. Role and extension are borrowed
    // pointers to string literals, so free releases nothing but the record itself.
    auto *project = static_cast<example_project *>(std::calloc(1, sizeof(example_project)));
    if (project == nullptr) {
      DRIVER_LOG(GLOG_LEVEL_FATAL, "Out of memory: Unable to allocate memory");
      return false;
    }
    project->role = role;
    project->node = node;
    project->source_extension = extension;
    project->net_flag = net_flag;
    // The record joins the list before it is rendered. From then on free_projects releases it, so
    // the returns further down need no cleanup, and what a renderer stores in the record is there
    // for the solution.
    if (r.projects->add(r.projects, project) == 0) {
      std::free(project);
      DRIVER_LOG(GLOG_LEVEL_ERROR, "Failed to add item to hashmap");
      return false;
    }
    char buffer[kPathMax];
    // A nonzero flag means .NET, which needs one .csproj per role, so the loop skips the MSVC
    // pair. For ::A::N the files are A_N_publisher.csproj and A_N_subscriber.csproj.
    if (net_flag != 0) {
      if (!make_path(buffer, out + "/" + F + "_" + role + ".csproj")) return false;
      if (render_file(buffer, node, r.args.replace, tmpl_render_cs_net_csproj, project) == RENDER_FAILED)
        r.rendering_failed = true;
      continue;
    }
    const std::string stem = out + "/" + F + "_" + role + ".vcxproj";
    if (!make_path(buffer, stem)) return false;
    if (render_file(buffer, node, r.args.replace, tmpl_render_c_msvc_proj, project) == RENDER_FAILED)
      r.rendering_failed = true;
    if (!make_path(buffer, stem + ".filters")) return false;
    if (render_file(buffer, node, r.args.replace, tmpl_render_c_msvc_proj_filter, project) == RENDER_FAILED)
      r.rendering_failed = true;
  }
  return true;
}

bool write_with_context(run &r, const std::string &path, idl_node *node, tmpl_render_func render, void *context) {
  char buffer[kPathMax];
  if (!make_path(buffer, path)) return false;
  if (render_file(buffer, node, r.args.replace, render, context) == RENDER_FAILED) r.rendering_failed = true;
  return true;
}

// The renderers of the plain road of one language of the C family.
struct family_road {
  const char *header;  // extension of headers
  const char *source;  // extension of sources
  tmpl_render_func type_header;
  tmpl_render_func common_header;
  tmpl_render_func typesupport_header;
  tmpl_render_func typesupport_source;
  tmpl_render_func example_publisher;
  tmpl_render_func example_subscriber;
  tmpl_render_func makefile;
};

// The entries follow the field order of family_road. All the function pointers have one type, so
// two swapped entries would still compile and write the wrong content under a file name.
const family_road kCRoad = {"h",
                            "c",
                            tmpl_c_files::header,
                            tmpl_c_files::common_header,
                            tmpl_c_files::typesupport_header,
                            tmpl_c_files::typesupport_source,
                            tmpl_render_c_example_publisher,
                            tmpl_render_c_example_subscriber,
                            tmpl_render_c_gcc};

const family_road kCppRoad = {"hpp",
                              "cpp",
                              tmpl_cpp_files::header,
                              tmpl_cpp_files::common_header,
                              tmpl_cpp_files::typesupport_header,
                              tmpl_cpp_files::typesupport_source,
                              tmpl_render_cpp_example_publisher,
                              tmpl_render_cpp_example_subscriber,
                              tmpl_render_cpp_gcc};

// The plain road of c and cpp: type headers, constant headers, type
// supports, examples and their build files.
bool c_road(run &r, const std::string &out, const family_road &road) {
  // For ::A::B::N in cpp the files are include/A/B/N.hpp, include/A/B/NTypeSupport.hpp and
  // src/A_B_NTypeSupport.cpp. Headers keep the module directories, while sources are flat with '_'
  // between the names, so only the include side needs create_module_dirs.
  const std::string h = std::string(".") + road.header, c = std::string(".") + road.source;
  std::string inc = out + "/include", src = out + "/src";
  char buffer[kPathMax];
  if (!make_path(buffer, inc) || !create_dir(buffer)) return false;
  if (!make_path(buffer, src) || !create_dir(buffer)) return false;
  pn_hashmap *registry = r.root->u.root.registry;
  pn_iterator it;
  const pn_iterator_ops *ops = registry->value_view->iterator;
  ops->init(&it, registry->value_view);
  const uint32_t types = NODE_STRUCT | NODE_UNION | NODE_ENUM | NODE_BITMASK | NODE_TYPEDEF;
  while (ops->has_next(&it)) {
    auto *node = static_cast<idl_node *>(ops->next(&it));
    // Node kinds are single bits, so one mask can test several of them. Modules, interfaces and
    // other entries of the registry are passed over.
    if ((node->kind & (types | NODE_CONST)) == 0) continue;
    create_module_dirs(inc, node);
    std::string stem = inc + "/" + take(node_fqn_to_string(node, "/"));
    // A constant has no type support, so its single header is all it gets.
    if (node->kind == NODE_CONST) {
      if (!write_file(r, stem + h, node, road.common_header)) return false;
      continue;
    }
    if (!write_file(r, stem + h, node, road.type_header) ||
        !write_file(r, stem + "TypeSupport" + h, node, road.typesupport_header) ||
        !write_file(r, src + "/" + take(node_fqn_to_string(node, "_")) + "TypeSupport" + c, node,
                    road.typesupport_source))
      return false;
    // Enums, bitmasks and typedefs stop here: examples and projects exist only for structs and
    // unions.
    if ((node->kind & (NODE_STRUCT | NODE_UNION)) == 0 || !selected(r, node)) continue;
    if (r.args.examples) {
      if (!make_path(buffer, out + "/examples") || !create_dir(buffer)) return false;
      const std::string stem = out + "/examples/" + take(node_fqn_to_string(node, "_"));
      if (!write_file(r, stem + "_publisher" + c, node, road.example_publisher) ||
          !write_file(r, stem + "_subscriber" + c, node, road.example_subscriber))
        return false;
    }
    // Projects depend on the compiler choice alone, so they are written even when --examples is
    // absent.
    if (r.args.compiler == 2 && !write_projects(r, out, node, road.source)) return false;
  }
  // The build files that span several types come after the loop, since the solution needs the
  // complete project list. The Makefile renderer gets the target name as its context, or null when
  // none was given. Compiler values 3 to 7 match neither test and add no file here.
  if (r.args.compiler == 1)
    return write_with_context(r, out + "/Makefile", r.root, road.makefile, const_cast<char *>(r.args.examples_target));
  if (r.args.compiler == 2)
    return write_with_context(r, out + "/examples.sln", r.root, tmpl_render_c_msvc_sln, r.projects);
  return true;
}

// Renders a text made beforehand (the context is a std::string).
bool render_text(FILE *out, idl_node * /*node*/, void *context) {
  // The text must stay alive until render_file returns, which holds for the local strings of
  // rpc_road. It is only read, so callers may cast away const to fit the void pointer. A short
  // write is returned as false.
  const auto *text = static_cast<const std::string *>(context);
  return std::fwrite(text->data(), 1, text->size(), out) == text->size();
}

// The name has to match exactly, including case. A missing list and an annotation without a name
// both count as no match.
bool has_annotation(const pn_linkedlist *annotations, const char *name) {
  if (annotations == nullptr) return false;
  for (const pn_linkedlist_node *n = annotations->head; n != nullptr; n = n->next) {
    const auto *a = static_cast<const annoappl *>(n->element);
    if (a->name.data != nullptr && std::strcmp(a->name.data, name) == 0) return true;
  }
  return false;
}

// The request-reply road (cpp with --rpc). Every interface must be a
// service; the request/reply IDL is made and parsed in memory (nothing is
// written outside OUT, and no temporary file can be left behind); each of
// its definitions gets a value class, a type support or a constant header
// under OUT/include and OUT/src, each service its interface code there and
// an example client and service in OUT with the CMakeLists.txt that builds
// them, and OUT/types.cmake lists the sources.
bool rpc_road(run &r, const std::string &out) {
  bool services = true;
  // The visitor cannot end the walk, so the flag makes later calls do nothing and only the first
  // interface without the annotation is logged. This happens before any directory or file is
  // created.
  tmpl_for_each_node(r.root, NODE_INTERFACE, [&](idl_node *node) {
    if (services && !has_annotation(node->u.interface.annotations, "DDSService")) {
      DRIVER_LOG(GLOG_LEVEL_ERROR, "[RPC] Interface %s is required DDSService ", node->name.data);
      services = false;
    }
  });
  if (!services) return false;
  std::string text, error;
  if (!rpc_idl_text(r.root, &text, &error)) {
    DRIVER_LOG(GLOG_LEVEL_ERROR, "[RPC] %s", error.c_str());
    return false;
  }
  idl_string owned = idl_string_strdup(text.data(), text.size());
  if (owned.data == nullptr) return false;
  idl_node *types = korvoidl_parse(nullptr, &owned, nullptr, nullptr);
  if (types == nullptr) {
    DRIVER_LOG(GLOG_LEVEL_ERROR, "[RPC] the request/reply IDL of %s does not parse", r.args.idl_path);
    return false;
  }
  const std::string inc = out + "/include", src = out + "/src";
  char buffer[kPathMax];
  // From the parse onwards, failures are carried in ok and no early return is taken, so that the
  // destroy call at the end is reached for the second tree. New steps here should do the same.
  bool ok = make_path(buffer, inc) && create_dir(buffer) && make_path(buffer, src) && create_dir(buffer);
  std::string sources;
  auto source = [&](const std::string &path, idl_node *node, const std::string &body) {
    ok = ok && write_with_context(r, path, node, render_text, const_cast<std::string *>(&body));
    // Dropping the output prefix makes the list independent of where OUT lies: with out "/w/o",
    // the path "/w/o/src/A_N.cpp" becomes "${CMAKE_CURRENT_LIST_DIR}/src/A_N.cpp". That works
    // because types.cmake is itself placed in OUT.
    sources += "\t${CMAKE_CURRENT_LIST_DIR}" + path.substr(out.size()) + "\n";
  };
  tmpl_for_each_node(
      types, NODE_STRUCT | NODE_UNION | NODE_ENUM | NODE_BITMASK | NODE_TYPEDEF | NODE_CONST, [&](idl_node *node) {
        if (!ok) return;
        create_module_dirs(inc, node);
        const std::string stem = inc + "/" + take(node_fqn_to_string(node, "/"));
        const std::string flat = src + "/" + take(node_fqn_to_string(node, "_"));
        if (node->kind == NODE_CONST) {
          std::string header = rpc_constant_header(node);
          ok = write_with_context(r, stem + ".hpp", node, render_text, &header);
          return;
        }
        std::string header, body, ts;
        // All texts of a node are made before its first file is written, so a type that cannot be
        // generated leaves none of its own files behind.
        if (!rpc_value_class(node, &header, &body, &error) || !rpc_typesupport_source(node, &ts, &error)) {
          DRIVER_LOG(GLOG_LEVEL_ERROR, "[RPC] %s", error.c_str());
          ok = false;
          return;
        }
        std::string ts_header = rpc_typesupport_header(node);
        ok = write_with_context(r, stem + ".hpp", node, render_text, &header) &&
             write_with_context(r, stem + "TypeSupport.hpp", node, render_text, &ts_header);
        // A type without an out-of-class body gets neither a .cpp file nor an entry in the source
        // list.
        if (!body.empty()) source(flat + ".cpp", node, body);
        source(flat + "TypeSupport.cpp", node, ts);
      });
  // Per service: its interface header and source, and the examples with
  // their build file, beside types.cmake.
  tmpl_for_each_node(r.root, NODE_INTERFACE, [&](idl_node *node) {
    if (!ok) return;
    rpc_interface_files files;
    if (!rpc_interface_code(node, &files, &error)) {
      DRIVER_LOG(GLOG_LEVEL_ERROR, "[RPC] %s", error.c_str());
      ok = false;
      return;
    }
    create_module_dirs(inc, node);
    const std::string flat = take(node_fqn_to_string(node, "_"));
    ok = write_with_context(r, inc + "/" + take(node_fqn_to_string(node, "/")) + ".hpp", node, render_text,
                            &files.header) &&
         write_with_context(r, out + "/" + flat + "_client.cpp", node, render_text, &files.client) &&
         write_with_context(r, out + "/" + flat + "_service.cpp", node, render_text, &files.service) &&
         write_with_context(r, out + "/CMakeLists.txt", node, render_text, &files.cmake);
    source(src + "/" + flat + ".cpp", node, files.source);
  });
  if (ok) {
    std::string list = "set(TYPE_SOURCES\n" + sources + ")\n";
    // Rewritten on every run, so that it lists what this run generates.
    FILE *f = std::fopen((out + "/types.cmake").c_str(), "w");
    ok = f != nullptr && std::fwrite(list.data(), 1, list.size(), f) == list.size();
    // The close is checked too, because buffered data may reach the disk only then and a full disk
    // would otherwise go unnoticed. The file is closed even after a failed write.
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (!ok) DRIVER_LOG(GLOG_LEVEL_ERROR, "Unable to open file: %s/types.cmake", out.c_str());
  }
  korvoidl_destroy(types);
  return ok;
}

// The java road: a class per struct, an enum per enum; unions are skipped
// and the example and project options have no effect.
bool java_road(run &r, const std::string &out) {
  // A failed name check ends the road before any Java file is written. It returns true with
  // rendering_failed set, so the run still fails, through the same test as a file that could not
  // be rendered.
  if (!tmpl_java_check_enum_names(r.root)) {
    r.rendering_failed = true;
    return true;
  }
  bool ok = true;
  tmpl_for_each_node(r.root, NODE_STRUCT | NODE_UNION | NODE_ENUM, [&](idl_node *node) {
    if (!ok) return;
    if (node->kind == NODE_UNION) {
      KORVOIDL_WRITE(GLOG_LEVEL_INFO, "Not supported union yet.");
      return;
    }
    create_module_dirs(out, node);
    const std::string path = out + "/" + take(node_fqn_to_string(node, "/")) + ".java";
    // ok turns false only for a path that is too long, and the remaining nodes are then skipped.
    // Render failures do not stop the walk.
    ok = write_file(r, path, node, node->kind == NODE_STRUCT ? tmpl_render_java_struct : tmpl_render_java_enum);
  });
  return ok;
}

// The C# road: a source file per struct, union, typedef and enum under the
// module directories of OUT, examples and .NET projects per struct or union,
// and the solution after the last node.
bool cs_road(run &r, const std::string &out) {
  pn_hashmap *registry = r.root->u.root.registry;
  pn_iterator it;
  const pn_iterator_ops *ops = registry->value_view->iterator;
  ops->init(&it, registry->value_view);
  // .NET choices 3 to 7 give the project flags 1, 2, 4, 8 and 16.
  const int net_flag = r.args.compiler >= 3 && r.args.compiler <= 7 ? 1 << (r.args.compiler - 3) : 0;
  const bool native_compiler = r.args.compiler == 1 || r.args.compiler == 2;
  char buffer[kPathMax];
  while (ops->has_next(&it)) {
    auto *node = static_cast<idl_node *>(ops->next(&it));
    tmpl_render_func render = node->kind == NODE_STRUCT    ? tmpl_render_cs_struct
                              : node->kind == NODE_UNION   ? tmpl_render_cs_union
                              : node->kind == NODE_ENUM    ? tmpl_render_cs_enum
                              : node->kind == NODE_TYPEDEF ? tmpl_render_cs_typedef
                                                           : nullptr;
    // Kinds without a C# renderer, such as constants and bitmasks, produce no file and no module
    // directory.
    if (render == nullptr) continue;
    create_module_dirs(out, node);
    if (!write_file(r, out + "/" + take(node_fqn_to_string(node, "/")) + ".cs", node, render)) return false;
    if ((node->kind & (NODE_STRUCT | NODE_UNION)) == 0 || !selected(r, node)) continue;
    if (r.args.examples) {
      if (!make_path(buffer, out + "/examples") || !create_dir(buffer)) return false;
      const std::string stem = out + "/examples/" + take(node_fqn_to_string(node, "_"));
      if (!write_file(r, stem + "_publisher.cs", node, tmpl_render_cs_example_publisher) ||
          !write_file(r, stem + "_subscriber.cs", node, tmpl_render_cs_example_subscriber))
        return false;
    }
    // gcc and msvc build no C#: the run ends at the first type they would
    // have built.
    if (native_compiler) return false;
    if (net_flag != 0 && !write_projects(r, out, node, nullptr, net_flag)) return false;
  }
  // Covers a run in which the loop met no selected struct or union: gcc and msvc fail for C# in
  // that case as well.
  if (native_compiler) return false;
  // The project list is null here if no struct or union was selected, which the solution renderer
  // accepts.
  if (net_flag != 0) return write_with_context(r, out + "/examples.sln", r.root, tmpl_render_cs_net_sln, r.projects);
  return true;
}

int korvoidl_run(int argc, char *argv[]) {
  DRIVER_LOG(GLOG_LEVEL_INFO, "KorvoIDL Standalone v%s is running, please wait...", KORVOIDL_VERSION);
  run r;
  // The default is set before the scan, so --log-level can replace it.
  r.args.log_level = GLOG_LEVEL_WARN;
  // Both lists have to exist before the scan, because -I and -D add to them without a null check.
  r.args.include_dirs = pn_linkedlist_create(PN_TYPE_POINTER, PN_POOL_SYSTEM);
  r.args.macros = pn_linkedlist_create(PN_TYPE_POINTER, PN_POOL_SYSTEM);
  if (r.args.include_dirs == nullptr || r.args.macros == nullptr) {
    DRIVER_LOG(GLOG_LEVEL_FATAL, "Out of memory: Unable to allocate memory for linkedlist");
    return r.fail();
  }
  // The scanner keeps its position in globals such as x_optind, so a second call in the same
  // process has to start afresh.
  x_getopt_reset();
  int scan = scan_options(argc, argv, &r.args);
  if (scan == 2) {
    display_help_message();
    argparse_fini(&r.args);
    return 0;
  }
  // For "korvoidl cpp a.idl out" argc is 4 and x_optind is 1, which leaves 3 operands. After a
  // failed scan the index is wherever the scan stopped.
  int operands = argc - x_optind;
  if (operands <= 0) {
    display_help_message();
    return r.fail();
  }
  // An unknown language, and --rpc with c, get one line that
  // says what can be asked for instead of a silent failure.
  const char *lang = argv[x_optind];
  const bool cpp = std::strcmp(lang, "cpp") == 0;
  const bool cs = std::strcmp(lang, "cs") == 0;
  const bool java = std::strcmp(lang, "java") == 0;
  if (std::strcmp(lang, "c") != 0 && !cpp && !cs && !java) {
    DRIVER_LOG(GLOG_LEVEL_ERROR, "Unknown language %s: the languages korvoidl generates are: c, cpp, cs, java", lang);
    return r.fail();
  }
  // With cs or java the flag passes this test, and the choice of road below then ignores it.
  if (r.args.rpc && !java && !cs && !cpp) {
    DRIVER_LOG(GLOG_LEVEL_ERROR, "--rpc is built for cpp only: korvoidl generates no rpc code for c");
    return r.fail();
  }
  r.args.lang = cpp ? TMPL_LANG_CPP : cs ? TMPL_LANG_CS : java ? TMPL_LANG_JAVA : TMPL_LANG_C;
  // Checked after the language, so a wrong language is named even if the paths are missing too.
  if (operands < 3) {
    display_help_message();
    return r.fail();
  }
  r.args.idl_path = argv[x_optind + 1];
  r.args.output_path = argv[x_optind + 2];
  // Here scan can only be 0 or 1, and the cause of a 1 was logged during the scan.
  if (scan != 0) return r.fail();

  if (!create_logger(r)) return r.fail();
  r.root = korvoidl_parse(r.args.idl_path, nullptr, r.args.macros, r.args.include_dirs);
  if (r.root == nullptr) return r.fail();
  // The directories are made after the parse, so an IDL file that does not parse leaves no output
  // behind. They are made before arch_realpath because the path has to exist to be resolved.
  if (!create_output_dirs(r.args.output_path)) return r.fail();
  char out[kPathMax];
  if (arch_realpath(r.args.output_path, out) == nullptr) {
    DRIVER_LOG(GLOG_LEVEL_ERROR, "Failed to get realpath");
    return r.fail();
  }
  const bool rendered = java                ? java_road(r, out)
                        : cs                ? cs_road(r, out)
                        : cpp && r.args.rpc ? rpc_road(r, out)
                                            : c_road(r, out, cpp ? kCppRoad : kCRoad);
  if (!rendered) return r.fail();
  // A file that could not be opened or rendered fails the run: a "Done"
  // after a missing file would hide it from build scripts.
  if (r.rendering_failed) return r.fail();

  argparse_fini(&r.args);
  r.free_projects();
  korvoidl_destroy(r.root);
  r.root = nullptr;
  DRIVER_LOG(GLOG_LEVEL_INFO, "Done");
  return 0;
}

}  // namespace

// The std::string work in the roads can throw std::bad_alloc. It is caught here, so running out of
// memory gives a log line and status 1 in place of a terminated process.
int korvoidl_main(int argc, char *argv[]) {
  try {
    return korvoidl_run(argc, argv);
  } catch (const std::bad_alloc &) {
    DRIVER_LOG(GLOG_LEVEL_FATAL, "Out of memory: Unable to allocate memory");
    return 1;
  }
}
