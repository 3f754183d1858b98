// The shared library is assembled from the component archives linked
// whole-archive in lib/CMakeLists.txt; this unit only gives the target a source.
namespace korvo {
[[maybe_unused]] static constexpr const char *kLibraryName = "libkorvodds";
}
