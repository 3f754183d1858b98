// The build files of the C and C++ examples: a Makefile for gcc, and MSVC
// projects, project filters and a solution. Each example is built with the
// type-support sources of its type and of every type it uses, directly or
// through other types.
#include <cstdio>
#include <new>
#include <string>

#include "idl_gen_helpers.h"
#include "idlstring.h"
#include "tmpl_c.h"

namespace {

// Turns the parsed tree into build text for the examples: each renderer assembles its whole text
// in a string, and render writes it out in one go. Makefiles are made from the tree's structs and
// unions in one pass, MSVC files from example_project records. The project and filter texts share
// one source list, so both name the same sources. project_text stores a new GUID in its record and
// solution_text reads it back, so a solution must be rendered after its projects.
std::string take(idl_string s) {
  std::string r(s.data != nullptr ? s.data : "", s.data != nullptr ? s.len : 0);
  // The argument is a copy of the string record but carries its buffer, so the buffer is freed
  // here once the text is copied. A null buffer gives an empty string.
  idl_string_free(&s);
  return r;
}

// The scoped name joined with underscores, so N in module A gives A_N. File names, program names
// and make variables are all built from it.
std::string flat(const idl_node *n) {
  return take(node_fqn_to_string(n, "_"));
}

// Changes only ASCII letters, whatever the locale; digits and underscores stay, so a_Pt2 becomes
// A_PT2.
std::string upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string guid_text(const uint8_t guid[16], bool upper_case) {
  // A UUID in its usual form takes 36 characters and a terminator, so 40 bytes hold it. The
  // surrounding braces are added by the callers.
  char text[40];
  uuid4_to_format(guid, text, upper_case);
  return text;
}

// The bytes are not kept, so this suits only identifiers that no other file has to repeat. A
// project's own GUID is kept in its record instead.
std::string fresh_guid() {
  uint8_t guid[16];
  uuid4_generate(guid);
  return guid_text(guid, true);
}

// F of every type the node uses, directly or through the types it uses.
template <typename Fn>
void for_each_referenced(const idl_node *node, Fn &&fn) {
  pn_linkedlist *refs = node_get_imports(node, nullptr, true);
  // A null list counts as a failure, not as a type without references; the exception makes render
  // answer false instead of writing a build file that lacks sources.
  if (refs == nullptr) throw std::bad_alloc();
  for (const pn_linkedlist_node *n = refs->head; n != nullptr; n = n->next)
    fn(flat(static_cast<const idl_node *>(n->element)));
  // Only the list is released here; its elements are nodes that belong to the tree.
  pn_linkedlist_destroy(refs);
}

// The structs and unions of the tree in registry order, only the target
// (its scoped name without the leading "::") when one is given.
template <typename Fn>
void for_each_selected(idl_node *root, const char *target, Fn &&fn) {
  tmpl_for_each_node(root, NODE_STRUCT | NODE_UNION, [&](const idl_node *node) {
    // The target is compared with the whole scoped name, as in A::N, so N alone does not select a
    // type inside a module. A target that matches nothing selects no node and raises no error.
    if (target == nullptr || idl_scoped_name_text(node) == target) fn(node);
  });
}

bool write_text(FILE *out, const std::string &text) {
  // A short write, as on a full disk, gives false; an empty text counts as written.
  return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

bool render(FILE *out, auto &&body) {
  try {
    // The body finishes its text before the first byte is written, so running out of memory leaves
    // the output untouched. Exceptions other than bad_alloc pass through to the caller.
    return write_text(out, body());
  } catch (const std::bad_alloc &) {
    return false;
  }
}

const char *const kMsbuildNamespace = "http://schemas.microsoft.com/developer/msbuild/2003";

// One build configuration in the project files' spelling, where the 32-bit platform is Win32; the
// solution calls it x86 and maps it in solution_text.
struct configuration {
  const char *name;
  const char *platform;
  bool debug;
};
const configuration kConfigurations[] = {
    {"Debug", "Win32", true}, {"Release", "Win32", false}, {"Debug", "x64", true}, {"Release", "x64", false}};

// Lists the type's own type-support source, then those of the types it uses, then the example
// program. For A::N using A::P with role publisher and extension c, these are
// src\A_NTypeSupport.c, src\A_PTypeSupport.c and examples\A_N_publisher.c. Each item must end in
// exactly " />" and a newline, because filter_text cuts the list there.
std::string compiled_items(const example_project *p) {
  std::string ext = p->source_extension != nullptr ? p->source_extension : "c";
  std::string F = flat(p->node), o;
  o += "    <ClCompile Include=\"src\\" + F + "TypeSupport." + ext + "\" />\n";
  for_each_referenced(p->node, [&](const std::string &r) {
    o += "    <ClCompile Include=\"src\\" + r + "TypeSupport." + ext + "\" />\n";
  });
  o += "    <ClCompile Include=\"examples\\" + F + "_" + p->role + "." + ext + "\" />\n";
  return o;
}

// For Debug and Win32 this gives '$(Configuration)|$(Platform)'=='Debug|Win32', which MSBuild
// expands and compares, so just the group of the active configuration applies.
std::string condition(const configuration &c) {
  return std::string("Condition=\"'$(Configuration)|$(Platform)'=='") + c.name + "|" + c.platform + "'\"";
}

std::string project_text(example_project *p) {
  // The GUID is drawn on every call and stays in the record. Rendering a project again changes it,
  // and a solution written earlier would then refer to a GUID that the project no longer has.
  uuid4_generate(p->guid);
  std::string F = flat(p->node), ext = p->source_extension != nullptr ? p->source_extension : "";
  std::string o = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  o += std::string("<Project DefaultTargets=\"Build\" ToolsVersion=\"15.0\" xmlns=\"") + kMsbuildNamespace + "\">\n";
  o += "  <ItemGroup Label=\"ProjectConfigurations\">\n";
  for (const configuration &c : kConfigurations) {
    o += std::string("    <ProjectConfiguration Include=\"") + c.name + "|" + c.platform + "\">\n";
    o += std::string("      <Configuration>") + c.name + "</Configuration>\n";
    o += std::string("      <Platform>") + c.platform + "</Platform>\n    </ProjectConfiguration>\n";
  }
  o += "  </ItemGroup>\n  <ItemGroup>\n" + compiled_items(p) + "  </ItemGroup>\n";
  o += "  <PropertyGroup Label=\"Globals\">\n    <VCProjectVersion>15.0</VCProjectVersion>\n";
  o += "    <ProjectGuid>{" + guid_text(p->guid, false) + "}</ProjectGuid>\n";
  o += "    <Keyword>Win32Proj</Keyword>\n";
  o += "    <RootNamespace>" + F + "_" + p->role + "</RootNamespace>\n";
  o += "    <WindowsTargetPlatformVersion>10.0.17763.0</WindowsTargetPlatformVersion>\n  </PropertyGroup>\n";
  // The order of imports matters to MSBuild: the default properties come first, then the
  // configuration groups that override them, then Microsoft.Cpp.props, which reads the
  // configuration type and toolset set there.
  o += "  <Import Project=\"$(VCTargetsPath)\\Microsoft.Cpp.Default.props\" />\n";
  for (const configuration &c : kConfigurations) {
    o += "  <PropertyGroup " + condition(c) + " Label=\"Configuration\">\n";
    o += "    <ConfigurationType>Application</ConfigurationType>\n";
    o += std::string("    <UseDebugLibraries>") + (c.debug ? "true" : "false") + "</UseDebugLibraries>\n";
    o += "    <PlatformToolset>v141</PlatformToolset>\n";
    if (!c.debug) o += "    <WholeProgramOptimization>true</WholeProgramOptimization>\n";
    o += "    <CharacterSet>Unicode</CharacterSet>\n  </PropertyGroup>\n";
  }
  o += "  <Import Project=\"$(VCTargetsPath)\\Microsoft.Cpp.props\" />\n";
  o += "  <ImportGroup Label=\"ExtensionSettings\">\n  </ImportGroup>\n";
  o += "  <ImportGroup Label=\"Shared\">\n  </ImportGroup>\n";
  for (const configuration &c : kConfigurations) {
    o += "  <ImportGroup Label=\"PropertySheets\" " + condition(c) + ">\n";
    // The user's property sheet is imported only where it exists, so a machine without one still
    // loads the project.
    o += "    <Import Project=\"$(UserRootDir)\\Microsoft.Cpp.$(Platform).user.props\" "
         "Condition=\"exists('$(UserRootDir)\\Microsoft.Cpp.$(Platform).user.props')\" "
         "Label=\"LocalAppDataPlatform\" />\n  </ImportGroup>\n";
  }
  o += "  <PropertyGroup Label=\"UserMacros\" />\n";
  for (const configuration &c : kConfigurations) {
    o += "  <PropertyGroup " + condition(c) + ">\n";
    o += std::string("    <LinkIncremental>") + (c.debug ? "true" : "false") + "</LinkIncremental>\n";
    // The project name is part of the intermediate directory because the publisher and the
    // subscriber of a type compile the same type-support sources. In a shared directory their
    // object files would overwrite each other.
    o += "    <IntDir>$(Platform)\\$(Configuration)\\$(ProjectName)\\</IntDir>\n  </PropertyGroup>\n";
  }
  for (const configuration &c : kConfigurations) {
    // Compared as a std::string, since == on two char pointers would compare addresses.
    bool win32 = std::string(c.platform) == "Win32";
    bool buildable = !c.debug && !win32;  // only Release|x64 builds the example
    o += "  <ItemDefinitionGroup " + condition(c) + ">\n    <ClCompile>\n";
    o += std::string("      <PrecompiledHeader>") + (buildable ? "NotUsing" : "Use") + "</PrecompiledHeader>\n";
    o += "      <WarningLevel>Level3</WarningLevel>\n";
    o += std::string("      <Optimization>") + (c.debug ? "Disabled" : "MaxSpeed") + "</Optimization>\n";
    if (!c.debug) {
      o += "      <FunctionLevelLinking>true</FunctionLevelLinking>\n";
      o += "      <IntrinsicFunctions>true</IntrinsicFunctions>\n";
    }
    o += "      <SDLCheck>true</SDLCheck>\n";
    // Debug|Win32 gets WIN32;_DEBUG;_CONSOLE and Release|x64 gets NDEBUG;_CONSOLE, each followed
    // by the inherited definitions.
    o += std::string("      <PreprocessorDefinitions>") + (win32 ? "WIN32;" : "") + (c.debug ? "_DEBUG" : "NDEBUG") +
         ";_CONSOLE;%(PreprocessorDefinitions)</PreprocessorDefinitions>\n";
    o += "      <ConformanceMode>true</ConformanceMode>\n";
    o += "      <PrecompiledHeaderFile>pch.h</PrecompiledHeaderFile>\n";
    if (buildable) {
      // The generated headers are looked up next to the project file, so the project must lie in
      // the directory that holds include, src and examples. The library's headers come from
      // KORVODDS_HOME, which must be set when the project is built.
      o += "      <AdditionalIncludeDirectories>$(ProjectDir)include;$(KORVODDS_HOME)\\include;"
           "$(KORVODDS_HOME)\\include\\cpp;%(AdditionalIncludeDirectories)</AdditionalIncludeDirectories>\n";
      // Makes the compiler read the sources as UTF-8 instead of in the machine's code page.
      o += "      <AdditionalOptions>/utf-8 %(AdditionalOptions)</AdditionalOptions>\n";
    }
    o += "    </ClCompile>\n    <Link>\n      <SubSystem>Console</SubSystem>\n";
    if (!c.debug) {
      o += "      <EnableCOMDATFolding>true</EnableCOMDATFolding>\n";
      o += "      <OptimizeReferences>true</OptimizeReferences>\n";
    }
    o += "      <GenerateDebugInformation>true</GenerateDebugInformation>\n";
    if (buildable) {
      o += "      <AdditionalLibraryDirectories>$(KORVODDS_HOME)\\lib;%(AdditionalLibraryDirectories)"
           "</AdditionalLibraryDirectories>\n";
      // C++ examples link the C++ binding library as well as the core library. The extension
      // decides this, so it must be exactly "c" or "cpp"; another one adds no library.
      const char *libs = ext == "c" ? "libkorvodds.lib;" : ext == "cpp" ? "korvodds_psm_cxx.lib;libkorvodds.lib;" : "";
      o +=
          std::string("      <AdditionalDependencies>") + libs + "%(AdditionalDependencies)</AdditionalDependencies>\n";
    }
    o += "    </Link>\n  </ItemDefinitionGroup>\n";
  }
  // The targets are imported after the items and settings above, because they build from what has
  // been defined up to that point.
  o += "  <Import Project=\"$(VCTargetsPath)\\Microsoft.Cpp.targets\" />\n";
  o += "  <ImportGroup Label=\"ExtensionTargets\">\n  </ImportGroup>\n</Project>\n";
  return o;
}

std::string filter_text(const example_project *p) {
  std::string o = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  o += std::string("<Project ToolsVersion=\"4.0\" xmlns=\"") + kMsbuildNamespace + "\">\n  <ItemGroup>\n";
  struct filter {
    const char *name;
    const char *extensions;
  };
  const filter filters[] = {
      {"Source Files", "cpp;c;cc;cxx;def;odl;idl;hpj;bat;asm;asmx"},
      {"Header Files", "h;hh;hpp;hxx;hm;inl;inc;ipp;xsd"},
      {"Resource Files", "rc;ico;cur;bmp;dlg;rc2;rct;bin;rgs;gif;jpg;jpeg;jpe;resx;tiff;tif;png;wav;mfcribbon-ms"},
  };
  for (const filter &f : filters) {
    o += std::string("    <Filter Include=\"") + f.name + "\">\n";
    // These identifiers name filters inside this file only, so a new one per run is enough, and
    // two runs never give the same text.
    o += "      <UniqueIdentifier>{" + fresh_guid() + "}</UniqueIdentifier>\n";
    o += std::string("      <Extensions>") + f.extensions + "</Extensions>\n    </Filter>\n";
  }
  o += "  </ItemGroup>\n  <ItemGroup>\n";
  // The items are taken from the same function as in the project, since a filter entry applies to
  // a project item only when both have the same Include path.
  std::string items = compiled_items(p);
  for (size_t at = 0; at < items.size();) {
    // Turns each self-closing item into an open element that holds a Filter child. The text up to
    // " />" is kept, and end + 4 steps over those three characters and the newline. An item
    // without this ending would give npos, and npos + 4 wraps to 3, sending the loop back to the
    // start of the list.
    size_t end = items.find(" />\n", at);
    o += items.substr(at, end - at) + ">\n      <Filter>Source Files</Filter>\n    </ClCompile>\n";
    at = end + 4;
  }
  return o + "  </ItemGroup>\n</Project>\n";
}

// The GUIDs in the records must already be drawn by project_text. A null list gives a solution
// without projects.
std::string solution_text(const pn_linkedlist *projects) {
  std::string o =
      "Microsoft Visual Studio Solution File, Format Version 12.00\n# Visual Studio 15\n"
      "VisualStudioVersion = 15.0.28307.902\nMinimumVisualStudioVersion = 10.0.40219.1\n";
  // Walks the records in list order; it is used once for the project entries and once for their
  // configuration rows.
  auto each = [&](auto &&fn) {
    if (projects == nullptr) return;
    for (const pn_linkedlist_node *n = projects->head; n != nullptr; n = n->next)
      fn(static_cast<const example_project *>(n->element));
  };
  each([&](const example_project *p) {
    // The name must match the project's file name without .vcxproj, as the solution finds the
    // project by this relative path in its own directory.
    std::string name = flat(p->node) + "_" + p->role;
    o += "Project(\"{8BC9CEB8-8B4A-11D0-8D11-00A0C91BC942}\") = \"" + name + "\", \"" + name + ".vcxproj\", \"{" +
         guid_text(p->guid, true) + "}\"\nEndProject\n";
  });
  o += "Global\n\tGlobalSection(SolutionConfigurationPlatforms) = preSolution\n";
  for (const char *c : {"Debug|x64", "Debug|x86", "Release|x64", "Release|x86"})
    o += "\t\t" + std::string(c) + " = " + c + "\n";
  o += "\tEndGlobalSection\n\tGlobalSection(ProjectConfigurationPlatforms) = postSolution\n";
  each([&](const example_project *p) {
    std::string g = "\t\t{" + guid_text(p->guid, true) + "}.";
    for (const char *c : {"Debug", "Release"}) {
      for (const char *plat : {"x64", "x86"}) {
        // The solution says x86 where the projects say Win32, so Debug|x86 is mapped to
        // Debug|Win32, while x64 keeps its name.
        std::string target = std::string(c) + "|" + (std::string(plat) == "x64" ? "x64" : "Win32");
        std::string from = std::string(c) + "|" + plat;
        // ActiveCfg picks the project configuration, and the Build.0 row includes the project in a
        // solution build; without that row it would be selected but not built.
        o += g + from + ".ActiveCfg = " + target + "\n" + g + from + ".Build.0 = " + target + "\n";
      }
    }
  });
  o += "\tEndGlobalSection\n\tGlobalSection(SolutionProperties) = preSolution\n\t\tHideSolutionNode = FALSE\n"
       "\tEndGlobalSection\nEndGlobal\n";
  return o;
}

// One pass over the selected types fills five separate strings, which are joined at the end
// because every type adds to every section.
std::string makefile_text(idl_node *root, const char *target, const makefile_dialect &d) {
  const std::string ext = std::string(".") + d.extension;
  std::string o = "# This file is generated by the KorvoIDL v" KORVOIDL_VERSION "\n\n";
  std::string phony = ".PHONY: all clean", all = "all:", clean = "\trm -f", vars, rules;
  for_each_selected(root, target, [&](const idl_node *node) {
    std::string F = flat(node), U = upper(F);
    // The programs are phony because their rules list no prerequisites: otherwise make would take
    // an existing program as up to date and not rebuild it after a source has changed.
    phony += " " + F + "_publisher " + F + "_subscriber";
    all += " " + F + "_publisher " + F + "_subscriber";
    clean += " " + F + "_publisher " + F + "_subscriber";
    vars += U + "_TYPE_SRCS = src/" + F + "TypeSupport" + ext;
    for_each_referenced(node, [&](const std::string &r) { vars += " src/" + r + "TypeSupport" + ext; });
    vars += "\n" + U + "_PUB_SRCS = $(" + U + "_TYPE_SRCS) examples/" + F + "_publisher" + ext + "\n";
    vars += U + "_SUB_SRCS = $(" + U + "_TYPE_SRCS) examples/" + F + "_subscriber" + ext + "\n\n";
    rules += F + "_publisher:\n\t$(CC) -o $@ $(" + U + "_PUB_SRCS) $(INCS) $(LIB_DIRS) $(LIBS)\n\n";
    rules += F + "_subscriber:\n\t$(CC) -o $@ $(" + U + "_SUB_SRCS) $(INCS) $(LIB_DIRS) $(LIBS)\n\n";
  });
  o += phony + "\n\n";
  // The rpath lets the programs find the shared libraries at run time without LD_LIBRARY_PATH.
  // KORVODDS_HOME is expanded by make and must come from the environment or the command line.
  o += std::string("CC = ") + d.compiler + "\nLIB_DIRS = -L$(KORVODDS_HOME)/lib -Wl,-rpath,$(KORVODDS_HOME)/lib\n";
  o += std::string("LIBS = ") + d.libs + "\nINCS = -I$(KORVODDS_HOME)/include -I./include\n\n";
  // all must stay ahead of clean and the program rules, because a plain make builds the first
  // target whose name does not begin with a dot.
  o += vars + all + "\n\nclean:\n" + clean + "\n\n" + rules;
  return o;
}

}  // namespace

const makefile_dialect C_MAKEFILE = {"gcc", "-lkorvodds", "c"};
// The linker reads libraries from left to right, so the order counts where the first needs symbols
// of the second.
const makefile_dialect CPP_MAKEFILE = {"g++", "-lkorvodds_psm_cxx -lkorvodds", "cpp"};

// The dialect is dereferenced and must not be null, while a null target selects every struct and
// union.
bool tmpl_render_gcc_in(FILE *out, idl_node *root, const char *target, const makefile_dialect *dialect) {
  return render(out, [&] { return makefile_text(root, target, *dialect); });
}

// The context must be a writable example_project, as its GUID is filled in here; the node comes
// from the record and the node argument is ignored.
bool tmpl_render_c_msvc_proj(FILE *out, idl_node *, void *context) {
  return render(out, [&] { return project_text(static_cast<example_project *>(context)); });
}

bool tmpl_render_c_msvc_proj_filter(FILE *out, idl_node *, void *context) {
  return render(out, [&] { return filter_text(static_cast<const example_project *>(context)); });
}

// To be called after tmpl_render_c_msvc_proj has run for every record in the list, otherwise the
// GUIDs written here are not those of the project files.
bool tmpl_render_c_msvc_sln(FILE *out, idl_node *, void *context) {
  return render(out, [&] { return solution_text(static_cast<const pn_linkedlist *>(context)); });
}
